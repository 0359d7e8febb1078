// WhatsApp click-to-chat links: staff open them and press send themselves.
#pragma once

#include <string>
#include <string_view>

namespace vc::messaging {

// WhatsApp's published click-to-chat host.
inline constexpr std::string_view WA_HOST = "https://wa.me";

// The number a link dials: the phone's digits, with India's "91" put in front
// of a bare ten-digit number and the trunk "0" dropped from "091...".
std::string wa_number(std::string_view phone);

// "https://wa.me/<number>?text=<text>", the text as percent-encoded UTF-8. An
// empty phone still yields a link (with nothing after the host's slash).
std::string wa_link(std::string_view phone, std::string_view text);

}  // namespace vc::messaging
