// Amounts and phone numbers as people type them: rupees from any JSON value,
// line totals, Indian digit grouping, a patient's phone, a WhatsApp number
// and a pasted contact list.
//
// Input: one byte choosing the quantity, then a JSON value (read as a JSON
// string when it does not parse), which is also the phone text and the paste.
#include <algorithm>
#include <cctype>

#include "app/messaging/wa_link.h"
#include "app/money/money.h"
#include "app/outreach/contacts.h"
#include "app/patients/register.h"
#include "fuzz/fuzz_support.h"

using namespace vc;

namespace {

bool ten_digits(std::string_view s) {
  return s.size() == 10 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::int64_t qty = static_cast<std::int8_t>(in.byte());
  const auto text = in.rest();
  boost::system::error_code ec;
  auto value = boost::json::parse(text, ec);
  if (ec) value = boost::json::string(text);

  try {
    const auto n = money::rupees(value);
    VC_FUZZ_CHECK(n >= 0 && n <= money::MAX_AMOUNT);
    const auto total = money::line_total(value, qty);
    VC_FUZZ_CHECK(total == n * qty && qty >= money::MIN_QTY && qty <= money::MAX_QTY);
    // The grouping keeps every digit.
    auto digits = money::inr(total);
    std::erase_if(digits, [](char c) { return c < '0' || c > '9'; });
    VC_FUZZ_CHECK(digits == std::to_string(total));
  } catch (const money::MoneyError&) {
  }

  if (const auto phone = patients::clean_phone(text)) {
    VC_FUZZ_CHECK(phone->empty() || ten_digits(*phone));
    if (!phone->empty()) VC_FUZZ_CHECK(patients::clean_phone(*phone) == phone);
  }
  const auto wa = messaging::wa_number(text);
  VC_FUZZ_CHECK(std::all_of(wa.begin(), wa.end(), [](char c) { return c >= '0' && c <= '9'; }));
  (void)messaging::wa_link(text, text);

  const auto paste = outreach::parse_contacts(text);
  for (const auto& c : paste.contacts) VC_FUZZ_CHECK(ten_digits(c.phone));
  VC_FUZZ_CHECK(paste.contacts.size() + paste.refusals.size() <=
                static_cast<std::size_t>(std::max(paste.lines, 0)));
  if (const auto m = outreach::mobile_of(text)) VC_FUZZ_CHECK(ten_digits(*m));
  return 0;
}
