// JSON shaping shared by every area's answers.
#pragma once

#include <boost/json.hpp>
#include <optional>
#include <string>

namespace vc::core {

// An absent value is null in every answer.
template <class T>
boost::json::value json_or_null(const std::optional<T>& v) {
  return v ? boost::json::value_from(*v) : boost::json::value(nullptr);
}

// JSON text of `v`, with every real number written as plain decimal with the
// fewest digits that read back to the same value (18.3, 112.5, 0.0000001):
// Boost.JSON's own serializer writes 1.83E1. A whole real keeps ".0" so it
// reads back as a real. Everything the system writes as JSON goes through here.
std::string serialize(const boost::json::value& v);

// One real number as serialize writes it.
std::string real_text(double d);

}  // namespace vc::core
