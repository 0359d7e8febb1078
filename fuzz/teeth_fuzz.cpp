// FDI tooth lists as staff type them: the examination's (a JSON value: text,
// number, list or null) and a case file's (comma-separated text).
//
// Input: JSON text (read as a JSON string when it does not parse).
#include <algorithm>

#include "app/clinical/exam_catalogue.h"
#include "app/patients/case_files.h"
#include "fuzz/fuzz_support.h"

using namespace vc;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  if (ec) value = boost::json::string(text);

  try {
    const auto teeth = clinical::parse_teeth(value);
    for (std::size_t i = 0; i < teeth.size(); ++i) {
      VC_FUZZ_CHECK(clinical::ALL_TEETH.contains(teeth[i]));
      for (std::size_t j = 0; j < i; ++j) VC_FUZZ_CHECK(teeth[j] != teeth[i]);
    }
    // Each tooth read is read the same way from its own number.
    for (const int t : teeth)
      VC_FUZZ_CHECK(clinical::parse_teeth(boost::json::value(t)) == std::vector<int>{t});
  } catch (const clinical::ExamError&) {
  }

  for (const auto& n : patients::parse_teeth(text)) {
    VC_FUZZ_CHECK(n.is_int64());
    VC_FUZZ_CHECK(n.as_int64() >= 0 && n.as_int64() <= 999'999'999);
  }
  return 0;
}
