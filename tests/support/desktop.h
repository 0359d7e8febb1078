// A desktop installation set up for API tests.
#pragma once

#include <string>

#include "tests/support/test_server.h"

namespace vc::test {

// Runs the setup wizard (the clinic "Smile Dental", one doctor who is the
// owner, a one-line rate list, the owner's password "owner-pass-123"), then
// signs in as `login_email` (the doctor's, unless a connected cloud account
// gave the owner its own) and answers the session token. Fails the test on
// any refusal.
std::string set_up_desktop_clinic(TestServer& server, const std::string& doctor_email,
                                  std::string login_email = "");

}  // namespace vc::test
