// multipart/form-data bodies (case-file and logo uploads).
//
// Input: the Content-Type up to the first newline, then the body.
#include "app/http/multipart.h"
#include "fuzz/fuzz_support.h"

using namespace vc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const auto content_type = in.text();
  const auto body = in.rest();
  try {
    const auto boundary = http::form_boundary(content_type);
    if (!boundary) return 0;
    VC_FUZZ_CHECK(!boundary->empty() && boundary->size() <= 70);
    const auto parts = http::parse_form(body, *boundary);
    VC_FUZZ_CHECK(parts.size() <= http::MAX_FORM_PARTS);
    const char* const begin = body.data();
    const char* const end = body.data() + body.size();
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const auto& p = parts[i];
      VC_FUZZ_CHECK(!p.name.empty());
      // A part's bytes lie inside the body and never hold its delimiter.
      if (!p.data.empty())
        VC_FUZZ_CHECK(p.data.data() >= begin && p.data.data() + p.data.size() <= end);
      VC_FUZZ_CHECK(p.data.find("\r\n--" + *boundary) == std::string_view::npos);
      for (std::size_t j = 0; j < i; ++j) VC_FUZZ_CHECK(parts[j].name != p.name);
      VC_FUZZ_CHECK(http::find_part(parts, p.name) == &p);
    }
  } catch (const http::MultipartError&) {
  }
  return 0;
}
