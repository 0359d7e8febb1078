// The one way a module refuses a request: a status and a plain sentence for a
// person. The HTTP layer answers it as {"detail": detail}; modules stay free of
// HTTP types.
#pragma once

#include <stdexcept>
#include <string>

namespace vc::core {

struct Refusal : std::runtime_error {
  int status;
  Refusal(int status, const std::string& detail) : std::runtime_error(detail), status(status) {}
};

}  // namespace vc::core
