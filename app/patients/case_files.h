// Case files: a patient's radiographs and clinical photographs. The bytes are
// kept in the data folder, one file per patient and digest:
//   <data folder>/case-files/<clinic id>/<patient id>/<sha256>.jpg|.png
// Every part of that path comes from stored rows and the digest the server
// computed, never from what a request sent. A patient has at most one live
// row per digest (uploads of the same bytes answer the existing row), so a
// file belongs to exactly one live row and removing that row removes it.
#pragma once

#include <array>
#include <boost/json.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/auth/users.h"
#include "app/core/settings.h"
#include "app/core/store.h"
#include "app/patients/tables.h"

namespace vc::patients {

inline constexpr std::int64_t MAX_BYTES = 12582912;  // 12 MiB
// Room for the form's other fields and the multipart framing, so that the
// transport lets a file of exactly MAX_BYTES through to the route.
inline constexpr std::size_t UPLOAD_FORM_ALLOWANCE = 64 * 1024;
inline constexpr std::array<std::string_view, 2> ALLOWED_MIME = {"image/jpeg", "image/png"};

struct Stage {
  std::string_view key, label;
};
inline constexpr std::array<Stage, 6> STAGES = {{{"preop", "Pre-operative"},
                                                 {"working_length", "Working length"},
                                                 {"post_obturation", "Post-obturation"},
                                                 {"post_extraction", "Post-extraction"},
                                                 {"diagnostic", "Diagnostic"},
                                                 {"other", "Other"}}};

// "Other" for an unknown key.
std::string_view stage_label(std::string_view key);
boost::json::array stages_json();

// "image/jpeg" or "image/png" from the file's first bytes; nullopt otherwise.
std::optional<std::string> detect_mime(std::string_view bytes);

// "11, 12,x,21" gives [11, 12, 21]: blanks removed, pieces not made only of
// digits dropped.
boost::json::array parse_teeth(std::string_view text);

// The form as sent; `bytes` is the file's content.
struct Upload {
  std::string stage = "other";
  std::string description;
  std::string appointment_id;
  std::string taken_on;
  std::string tooth_numbers;
  std::string notes;
  std::string original_name;
  std::string_view bytes;
};

struct Filed {
  CaseFile file;
  bool existing = false;  // the same bytes were already filed for this patient
};

// Files an image for `patient` (of the caller's clinic), writing its bytes
// and staging the row and audit; the caller commits. Refuses before
// anything is written.
Filed file_case(db::Unit& db, const auth::User& by, const core::Settings& settings,
                const Patient& patient, const Upload& in, const std::string& ip = "");

// Newest `taken_on` first, newest upload first within a day.
std::vector<CaseFile> list_case_files(db::Unit& db, const db::Scope& scope,
                                      const std::string& patient_id, bool include_removed);

// Purges the bytes of one case file, keeping the row; stages the audit; the
// caller commits.
CaseFile remove_case_file(db::Unit& db, const auth::User& by, const core::Settings& settings,
                          CaseFile file, std::string_view reason, const std::string& ip = "");

// Purges every live case file of the patient (anonymisation): bytes gone,
// description, notes and file name emptied. Does not commit. The count.
std::int64_t purge_for_patient(db::Unit& db, const db::Scope& scope, const core::Settings& settings,
                               const std::string& patient_id, std::string_view reason,
                               const std::string& actor_id = "");

struct Image {
  std::string bytes;
  std::string mime;
  std::string filename;  // "{patient}-{stage}-{taken_on}.jpg"
};
// The stored bytes of a live case file; refuses 410 for a removed one.
Image read_image(const core::Settings& settings, const CaseFile& file);

// Where a case file's bytes live.
std::filesystem::path image_path(const core::Settings& settings, const CaseFile& file);

boost::json::object case_file_object(const CaseFile& file);

}  // namespace vc::patients
