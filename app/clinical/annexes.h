// The sheets printed behind a prescription: aftercare, warranty terms, a
// record of an informed refusal and the patient's copy of a consent. Each is
// resolved to plain text when the prescription is issued and stored on it,
// so nothing printed later can differ from what the patient was handed.
// Every annex has one shape: {kind, title, summary?, sections, signature?, meta?},
// each section {heading, items, text}.
#pragma once

#include <boost/json.hpp>
#include <optional>
#include <string>

#include "app/consent/tables.h"

namespace vc::clinical::annexes {

// Hindi when the language is exactly "hi"; anything else is English.
std::optional<boost::json::object> build_aftercare(const std::string& slug,
                                                   const std::string& lang);
std::optional<boost::json::object> build_warranty(const std::string& key, std::optional<int> years,
                                                  const std::string& lang);
boost::json::object build_refusal(const std::string& advised, const std::string& agreed,
                                  const std::string& reason);
boost::json::object build_consent_copy(const consent::ConsentRecord& record);

struct AnnexInputs {
  std::string lang;
  std::string aftercare_slug;
  std::string warranty_key;
  std::optional<int> warranty_years{};
  std::optional<consent::ConsentRecord> consent{};
  std::string advised{}, agreed{}, refusal_reason{};
};
// In printing order: aftercare (tonight's sheet) first, then the ones to keep.
boost::json::array build(const AnnexInputs& in);

}  // namespace vc::clinical::annexes
