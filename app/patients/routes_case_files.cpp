/*
 * Serves case files over HTTP: the list of stages, multipart image uploads, a patient's file list,
 * the stored image itself and purging an image with a reason. Each handler finds its patient or
 * case file with find_or_404 (a 404 when it is missing), hands the work to the case-file
 * functions, and answers with case_file_object. Writing handlers commit only after that call
 * returns, so a throw leaves nothing committed. is_case_file_upload recognises the upload path
 * from method and path alone, so the transport can allow its larger body.
 */
#include "app/http/multipart.h"
#include "app/http/router.h"
#include "app/patients/case_files.h"
#include "app/patients/routes.h"

namespace vc::patients {

namespace json = boost::json;
using http::Field;

namespace {

// Function-local statics: each schema is built once, and the router is given its address, so it
// must outlive registration.
const http::Schema& list_query() {
  static const http::Schema s{"CaseFileListQuery", {Field::boolean("include_removed").def(false)}};
  return s;
}

const http::Schema& image_query() {
  static const http::Schema s{"CaseFileImageQuery", {Field::boolean("download").def(false)}};
  return s;
}

const http::Schema& remove_body() {
  static const http::Schema s{"CaseFileRemove",
                              {Field::string("reason").required().min_length(3).max_length(300)}};
  return s;
}

CaseFile case_file_or_404(http::Context& ctx) {
  return ctx.find_or_404<CaseFile>(case_files_table(), ctx.param("case_file_id"), "No such image");
}

json::value stages(http::Context&) { return json::object{{"stages", stages_json()}}; }

json::value upload(http::Context& ctx) {
  const auto patient =
      ctx.find_or_404<Patient>(patients_table(), ctx.param("patient_id"), "Patient not found");
  // Without a multipart boundary in the content type the request is refused with 415 before the
  // body is read.
  const auto boundary = http::form_boundary(ctx.req.header("content-type").value_or(""));
  if (!boundary) throw http::HttpError(415, "Send the image as a multipart/form-data upload.");
  std::vector<http::FormPart> parts;
  // A malformed body surfaces as a 422 asking for a retry, not as the parser's own exception.
  try {
    parts = http::parse_form(ctx.req.body, *boundary);
  } catch (const http::MultipartError&) {
    throw http::HttpError(422, "The upload could not be read. Please try again.");
  }
  Upload in;
  const http::FormPart* file = nullptr;
  // Parts are matched by name. A repeated name overwrites the earlier one, so the last wins, and
  // unknown names are ignored. `file` points into `parts`, which is not touched again, so the
  // pointer stays valid.
  for (const auto& part : parts) {
    const std::string value(part.data);
    if (part.name == "file") file = &part;
    if (part.name == "stage") in.stage = value;
    if (part.name == "description") in.description = value;
    if (part.name == "appointment_id") in.appointment_id = value;
    if (part.name == "taken_on") in.taken_on = value;
    if (part.name == "tooth_numbers") in.tooth_numbers = value;
    if (part.name == "notes") in.notes = value;
  }
  // No file part is reported as a field error on body.file, not as an HTTP status.
  if (!file) throw http::ValidationError("body", "file", "Field required", "missing");
  in.bytes = file->data;
  in.original_name = file->filename.value_or("");
  const auto filed = file_case(ctx.db(), ctx.caller(), ctx.settings(), patient, in, ctx.client_ip);
  // file_case only stages its writes; this commit makes them stick.
  ctx.db().commit();
  return case_file_object(filed.file);
}

json::value list(http::Context& ctx) {
  const auto patient =
      ctx.find_or_404<Patient>(patients_table(), ctx.param("patient_id"), "Patient not found");
  json::array items;
  for (const auto& f :
       list_case_files(ctx.db(), ctx.scope(), patient.id, ctx.query.flag("include_removed")))
    items.push_back(case_file_object(f));
  return json::object{{"items", std::move(items)}, {"stages", stages_json()}};
}

json::value image(http::Context& ctx) {
  const auto file = case_file_or_404(ctx);
  auto img = read_image(ctx.settings(), file);
  // The image is answered through ctx.response with its own MIME type, and the handler returns
  // null instead of a JSON body. With download=true the header reads `attachment; filename="..."`;
  // otherwise `inline`.
  auto res = http::Response::text(std::move(img.bytes), img.mime);
  res.set_header("Content-Disposition",
                 std::string(ctx.query.flag("download") ? "attachment" : "inline") +
                     "; filename=\"" + img.filename + "\"");
  ctx.response = std::move(res);
  return nullptr;
}

json::value remove_route(http::Context& ctx) {
  auto file = case_file_or_404(ctx);
  // The schema has already held the reason to 3–300 characters.
  auto done = remove_case_file(ctx.db(), ctx.caller(), ctx.settings(), std::move(file),
                               ctx.body.str("reason"), ctx.client_ip);
  ctx.db().commit();
  return case_file_object(done);
}

}  // namespace

void add_case_file_routes(http::Router& router) {
  router.add({.method = "GET",
              .path = "/case-files/stages",
              .access = http::Access::Public,
              .summary = "The stages a case file can be filed under",
              .tag = "case-files",
              .handler = stages});
  router.add({.method = "POST",
              .path = "/patients/{patient_id}/case-files",
              .access = http::Access::Staff,
              .writes = true,
              .status = 201,
              .summary = "File a radiograph or photograph (multipart form: file, stage, "
                         "description, appointment_id, taken_on, tooth_numbers, notes)",
              .tag = "case-files",
              .handler = upload});
  router.add({.method = "GET",
              .path = "/patients/{patient_id}/case-files",
              .access = http::Access::Staff,
              .query = &list_query(),
              .summary = "A patient's case files",
              .tag = "case-files",
              .handler = list});
  router.add({.method = "GET",
              .path = "/case-files/{case_file_id}/image",
              .access = http::Access::Staff,
              .query = &image_query(),
              .summary = "The image of a case file",
              .tag = "case-files",
              .handler = image});
  router.add({.method = "POST",
              .path = "/case-files/{case_file_id}/remove",
              .access = http::Access::Staff,
              .writes = true,
              .body = &remove_body(),
              .summary = "Purge a case file's image with a reason; the row stays",
              .tag = "case-files",
              .handler = remove_route});
}

// Only POST counts, after any API prefix is stripped. For example, "/patients/abc/case-files"
// gives the id "abc" and is true. "/patients/a/b/case-files" gives "a/b", which holds a slash, and
// is false. The size check requires a non-empty id, so "/patients//case-files" is false. GET on
// the same path is the list and is false.
bool is_case_file_upload(std::string_view method, std::string_view path) {
  if (method != "POST") return false;
  path = http::without_api_prefix(path);
  constexpr std::string_view head = "/patients/", tail = "/case-files";
  if (path.size() <= head.size() + tail.size() || !path.starts_with(head) || !path.ends_with(tail))
    return false;
  const auto id = path.substr(head.size(), path.size() - head.size() - tail.size());
  return id.find('/') == std::string_view::npos;
}

}  // namespace vc::patients
