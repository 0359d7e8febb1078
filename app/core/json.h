// JSON shaping shared by every area's answers.
#pragma once

#include <boost/json.hpp>
#include <optional>

namespace vc::core {

// An absent value is null in every answer.
template <class T>
boost::json::value json_or_null(const std::optional<T>& v) {
  return v ? boost::json::value_from(*v) : boost::json::value(nullptr);
}

}  // namespace vc::core
