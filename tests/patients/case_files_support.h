// Shared by the case-file and erasure tests: multipart uploads and small
// images whose first bytes say what they are.
#pragma once

#include <string>
#include <vector>

#include "tests/support/test_server.h"

namespace vc::test {

// The byte count is passed explicitly, so each signature string holds exactly that many bytes
// whatever its escapes contain.
inline const std::string PNG_HEAD("\x89PNG\r\n\x1A\n", 8);
inline const std::string JPEG_HEAD("\xFF\xD8\xFF\xE0", 4);

// An image of `size` bytes: its signature, then filler that differs by `seed`.
inline std::string image_bytes(const std::string& head, std::size_t size, char seed = 'a') {
  // Pads with seed up to size and then cuts to size. A PNG head with size 300 gives the 8
  // signature bytes plus 292 seed bytes. A size below the head length, such as 4, keeps only the
  // first 4 signature bytes, and 0 gives an empty string.
  std::string out = head;
  out.resize(std::max(size, head.size()), seed);
  return out.substr(0, size);
}

struct FormField {
  std::string name, value;
};

inline constexpr const char* BOUNDARY = "----vc-test-boundary-7MA4YWxk";

// Builds a multipart/form-data body: one part per field in the given order, then a part named file
// (only when file is non-null) carrying the filename and declared type, then the closing
// delimiter. Values are inserted as given, unescaped.
inline std::string form_body(const std::vector<FormField>& fields, const std::string* file,
                             const std::string& filename = "film.jpg",
                             const std::string& declared = "image/jpeg") {
  std::string body;
  for (const auto& f : fields)
    body += std::string("--") + BOUNDARY + "\r\nContent-Disposition: form-data; name=\"" + f.name +
            "\"\r\n\r\n" + f.value + "\r\n";
  if (file)
    body += std::string("--") + BOUNDARY +
            "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename +
            "\"\r\nContent-Type: " + declared + "\r\n\r\n" + *file + "\r\n";
  return body + "--" + BOUNDARY + "--\r\n";
}

// Adds a Content-Type header naming the same BOUNDARY that form_body writes, so the parts can be
// split. The caller's auth list is copied and left unchanged.
inline HttpResult upload(TestServer& server, const std::string& patient_id, const HeaderList& auth,
                         const std::string& bytes,
                         std::vector<FormField> fields = {{"stage", "preop"}},
                         const std::string& filename = "film.jpg",
                         const std::string& declared = "image/jpeg") {
  auto headers = auth;
  headers.emplace_back("Content-Type", std::string("multipart/form-data; boundary=") + BOUNDARY);
  return server.request("POST", "/patients/" + patient_id + "/case-files",
                        form_body(fields, &bytes, filename, declared), headers);
}

}  // namespace vc::test
