// multipart/form-data parsing: well-formed forms split into their parts with
// binary data intact; malformed ones are refused, never half-read.
#include "app/http/multipart.h"

#include <gtest/gtest.h>

namespace vc::http {
namespace {

// form_boundary gives an optional: a value only for a multipart/form-data type, matched whatever
// its letter case, whose boundary parameter may sit after other parameters and may be quoted, with
// the quotes removed. An empty boundary, one of 71 characters, a quoted boundary holding CR LF,
// another multipart subtype or a missing parameter all give nothing.
TEST(Multipart, BoundaryComesOnlyFromAFormDataType) {
  EXPECT_EQ(form_boundary("multipart/form-data; boundary=abc123"), "abc123");
  EXPECT_EQ(form_boundary("Multipart/Form-Data; charset=utf-8; boundary=\"a b:c\""), "a b:c");
  EXPECT_FALSE(form_boundary("application/json"));
  EXPECT_FALSE(form_boundary("multipart/mixed; boundary=abc"));
  EXPECT_FALSE(form_boundary("multipart/form-data"));
  EXPECT_FALSE(form_boundary("multipart/form-data; boundary="));
  EXPECT_FALSE(form_boundary("multipart/form-data; boundary=" + std::string(71, 'a')));
  EXPECT_FALSE(form_boundary("multipart/form-data; boundary=\"a\r\nb\""));
}

TEST(Multipart, SplitsFieldsAndFilesKeepingBinaryBytes) {
  // The length 14 is passed explicitly so that the embedded zero byte is kept rather than ending
  // the string. The bytes also hold CR LF pairs and a run of dashes, so the parser must split only
  // at the full "\r\n--XyZ" delimiter and return the file data byte for byte.
  const std::string png("\x89PNG\r\n\x1A\n\0\r\n--x", 14);
  // Text before the first delimiter and after the closing "--XyZ--" must be skipped. The filename
  // carries backslash-escaped quotes. The last part has a lower-case header name, an unquoted name
  // and empty data.
  const std::string body =
      "preamble\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"stage\"\r\n\r\n"
      "preop\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=\"file\"; filename=\"a \\\"b\\\".jpg\"\r\n"
      "Content-Type: image/jpeg\r\n\r\n" +
      png +
      "\r\n--XyZ\r\ncontent-disposition: form-data; name=empty\r\n\r\n\r\n--XyZ--\r\nepilogue";
  const auto parts = parse_form(body, "XyZ");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].name, "stage");
  EXPECT_EQ(parts[0].data, "preop");
  EXPECT_FALSE(parts[0].filename);
  EXPECT_EQ(parts[1].name, "file");
  EXPECT_EQ(parts[1].filename, "a \"b\".jpg");
  EXPECT_EQ(parts[1].content_type, "image/jpeg");
  EXPECT_EQ(parts[1].data, png);
  EXPECT_EQ(parts[2].name, "empty");
  EXPECT_EQ(parts[2].data, "");
}

// Each case must throw MultipartError instead of returning the parts read so far; "name given
// twice" shows that a repeated field name counts as malformed.
TEST(Multipart, RefusesMalformedForms) {
  const std::string ok_part = "Content-Disposition: form-data; name=\"a\"\r\n\r\nv\r\n";
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"no delimiter at all", "just text"},
      {"never closed", "--b\r\n" + ok_part},
      {"part without a name", "--b\r\nContent-Disposition: form-data\r\n\r\nv\r\n--b--"},
      {"not form-data", "--b\r\nContent-Disposition: attachment; name=\"a\"\r\n\r\nv\r\n--b--"},
      {"no disposition", "--b\r\nContent-Type: text/plain\r\n\r\nv\r\n--b--"},
      {"header without colon", "--b\r\nbroken\r\n\r\nv\r\n--b--"},
      {"head never ends", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\nv--b--"},
      {"name given twice", "--b\r\n" + ok_part + "--b\r\n" + ok_part + "--b--"},
      {"unterminated quote", "--b\r\nContent-Disposition: form-data; name=\"a\r\n\r\nv\r\n--b--"},
      {"oversized head", "--b\r\nContent-Disposition: form-data; name=\"a\"\r\nX: " +
                             std::string(MAX_PART_HEAD, 'x') + "\r\n\r\nv\r\n--b--"},
      {"garbage after delimiter", "--bjunk\r\n" + ok_part + "--b--"},
  };
  for (const auto& c : cases) EXPECT_THROW(parse_form(c.body, "b"), MultipartError) << c.what;

  // i runs from 0 to MAX_FORM_PARTS inclusive, so the form holds MAX_FORM_PARTS + 1 well-formed
  // parts, one over the limit.
  std::string many;
  for (std::size_t i = 0; i <= MAX_FORM_PARTS; ++i)
    many +=
        "--b\r\nContent-Disposition: form-data; name=\"f" + std::to_string(i) + "\"\r\n\r\nv\r\n";
  EXPECT_THROW(parse_form(many + "--b--", "b"), MultipartError) << "too many parts";
}

}  // namespace
}  // namespace vc::http
