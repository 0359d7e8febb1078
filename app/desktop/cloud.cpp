/*
 * Sends HTTP requests to the cloud service, using one libcurl easy handle per call. request builds
 * the header list (credential, content type, the caller's headers) and posts a JSON or raw body.
 * It collects the response in memory and turns a status of 400 or more into a CloudError, taking
 * the service's "detail" when the answer is JSON. call narrows request to JSON answers, and upload
 * wraps a multipart body around it. fetch_plain GETs a handed-over address with no Authorization
 * header. request and fetch_plain first call db::forbid_while_writer_held.
 */
#include "app/desktop/cloud.h"

#include <curl/curl.h>

#include <memory>

#include "app/core/ids.h"
#include "app/core/settings.h"
#include "app/core/store.h"
#include "app/desktop/state_file.h"
#include "app/desktop/version.h"

namespace vc::desktop::cloud {

namespace json = boost::json;

namespace {

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void global_init_once() {
  // A function-local static is initialized once even when threads race, so curl_global_init runs a
  // single time.
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  // Returning the full size tells libcurl every byte was taken; any other value would abort the
  // transfer.
  return size * n;
}

std::string base_url() {
  auto url = core::settings()->cloud_url;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

const char* reason_phrase(long status) {
  // The detail of an error when the service sends no JSON "detail"; unlisted codes read "Error".
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Payload Too Large";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "Error";
  }
}

bool contains_json(std::string_view content_type) {
  std::string lower(content_type);
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A case-insensitive substring test, so "application/json; charset=utf-8" and
  // "application/problem+json" both count.
  return lower.find("json") != std::string::npos;
}

std::string random_hex(std::size_t digits) {
  static constexpr char HEX[] = "0123456789abcdef";
  // Bytes are rounded up, two digits each, then cut: 5 digits take 3 bytes, make 6 digits and keep
  // 5.
  const auto bytes = core::random_bytes((digits + 1) / 2);
  std::string out;
  for (unsigned char b : bytes) {
    out += HEX[b >> 4];
    out += HEX[b & 15];
  }
  out.resize(digits);
  return out;
}

}  // namespace

Answer request(const std::string& method, const std::string& path, const Options& options) {
  db::forbid_while_writer_held("a call to the cloud service");
  global_init_once();

  std::unique_ptr<curl_slist, SlistDeleter> headers;
  const auto add_header = [&](const std::string& line) {
    // curl_slist_append returns the new list head, so ownership is released and taken back around
    // each append.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  };
  switch (options.auth) {
    case Auth::Device: {
      const auto token = state::get("device_token");
      // A missing or empty token fails with 401 before any network traffic.
      if (!token.is_string() || token.as_string().empty()) throw CloudError(401, NOT_SIGNED_IN);
      add_header("Authorization: Device " + std::string(token.as_string()));
      break;
    }
    case Auth::Bearer:
      add_header("Authorization: Bearer " + options.bearer);
      break;
    case Auth::None:
      break;
  }
  std::string payload;
  bool has_payload = false;
  // When both are set, the JSON body wins and raw is ignored.
  if (options.body) {
    payload = json::serialize(*options.body);
    has_payload = true;
    add_header("Content-Type: application/json");
  } else if (options.raw) {
    payload = *options.raw;
    has_payload = true;
  }
  for (const auto& [name, value] : options.headers) add_header(name + ": " + value);
  // libcurl would otherwise send "Expect: 100-continue" and wait on large bodies.
  add_header("Expect:");

  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  // A handle that cannot be created is reported like a network failure, status 0.
  if (!curl) throw CloudError(0, UNREACHABLE);
  const auto url = base_url() + path;
  std::string agent = "VellumcrestClinic/";
  agent += APP_VERSION;
  std::string body, content_type;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers.get());
  // Keeps libcurl from using signals for timeouts, which a threaded program needs.
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, options.timeout);
  // Connecting gives up after at most 10 seconds, e.g. a 300-second upload still fails fast when
  // offline.
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, std::min(options.timeout, 10L));
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  if (options.follow_redirects) {
    // The device credential stays with the service: libcurl drops the
    // Authorization header when a redirect leads to another host.
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
  }
  if (has_payload) {
    // libcurl reads this buffer during perform without copying it, so payload must stay alive
    // until then, as it does here.
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, payload.data());
    curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(payload.size()));
  }
  if (method == "HEAD") curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);

  const auto rc = curl_easy_perform(curl.get());
  // Any transport failure, timeouts included, becomes status 0 with UNREACHABLE.
  if (rc != CURLE_OK) throw CloudError(0, UNREACHABLE);
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  const char* ct = nullptr;
  curl_easy_getinfo(curl.get(), CURLINFO_CONTENT_TYPE, &ct);
  if (ct) content_type = ct;

  const bool is_json = contains_json(content_type);
  json::value parsed;
  bool parsed_ok = false;
  if (is_json) {
    // An empty JSON body, e.g. from a 204, reads as an empty object.
    if (body.empty()) {
      parsed = json::object();
      parsed_ok = true;
    } else {
      boost::system::error_code ec;
      parsed = json::parse(body, ec);
      parsed_ok = !ec;
    }
  }
  // Checked before the parse result, so an error with an unreadable body still throws with its
  // status and reason phrase.
  if (status >= 400) {
    std::string detail = reason_phrase(status);
    if (parsed_ok && parsed.is_object())
      if (const auto* d = parsed.as_object().if_contains("detail"); d && d->is_string())
        detail = std::string(d->as_string());
    throw CloudError(static_cast<int>(status), detail);
  }
  if (is_json && !parsed_ok) throw CloudError(502, "Vellumcrest answered something unreadable.");
  Answer a;
  a.status = static_cast<int>(status);
  // libcurl gives the Location of a redirect it did not follow; download relies on this.
  if (const char* loc = nullptr;
      curl_easy_getinfo(curl.get(), CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc)
    a.location = loc;
  a.is_json = is_json;
  if (is_json)
    a.json = std::move(parsed);
  else
    a.bytes = std::move(body);
  return a;
}

Answer fetch_plain(const std::string& url, long timeout) {
  db::forbid_while_writer_held("a download from the cloud service");
  global_init_once();
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) throw CloudError(0, UNREACHABLE);
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  // No redirect following and no headers are set, so nothing but the URL is sent onward.
  curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, timeout);
  curl_easy_setopt(curl.get(), CURLOPT_CONNECTTIMEOUT, std::min(timeout, 10L));
  curl_easy_setopt(curl.get(), CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  if (curl_easy_perform(curl.get()) != CURLE_OK) throw CloudError(0, UNREACHABLE);
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  // Unlike request, only the reason phrase is used; the body is not parsed.
  if (status >= 400) throw CloudError(static_cast<int>(status), reason_phrase(status));
  Answer a;
  a.status = static_cast<int>(status);
  a.bytes = std::move(body);
  return a;
}

json::value call(const std::string& method, const std::string& path, const Options& options) {
  auto a = request(method, path, options);
  // A non-JSON success, e.g. raw bytes, is treated like a bad gateway.
  if (!a.is_json) throw CloudError(502, "Vellumcrest answered something unreadable.");
  return std::move(a.json);
}

std::pair<std::string, std::string> multipart_body(
    const std::string& filename, const std::string& data,
    const std::vector<std::pair<std::string, std::string>>& fields) {
  const auto boundary = "----VC" + random_hex(32);
  std::string body;
  for (const auto& [name, value] : fields) {
    // Each field is a part with the field name; the file part comes last, and the closing boundary
    // ends with two hyphens.
    body += "--" + boundary + "\r\n";
    body += "Content-Disposition: form-data; name=\"" + name + "\"\r\n\r\n";
    body += value + "\r\n";
  }
  body += "--" + boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"file\"; filename=\"" + filename + "\"\r\n";
  body += "Content-Type: application/octet-stream\r\n\r\n";
  body += data + "\r\n";
  body += "--" + boundary + "--\r\n";
  return {boundary, body};
}

Answer upload(const std::string& path, const std::string& filename, const std::string& data,
              const std::vector<std::pair<std::string, std::string>>& fields) {
  // The header's boundary must be the one inside the body, so both come from one call.
  auto [boundary, body] = multipart_body(filename, data, fields);
  Options o;
  o.raw = std::move(body);
  o.headers = {{"Content-Type", "multipart/form-data; boundary=" + boundary}};
  o.timeout = UPLOAD_TIMEOUT;
  return request("POST", path, o);
}

}  // namespace vc::desktop::cloud
