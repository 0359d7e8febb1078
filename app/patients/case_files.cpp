/*
 * Files, lists, removes and serves a patient's case-file images, keeping metadata in case_files
 * rows and the bytes on disk. The disk path is built only from stored ids and the server-computed
 * digest. file_case validates an upload, chooses its day, and either answers the live row that
 * already holds the same digest or writes the bytes and stages a new row and audit.
 * remove_case_file and purge_for_patient mark rows removed and unlink their bytes. read_image and
 * case_file_object serve a row back. Each writer works inside the caller's db::Unit and leaves
 * committing to the caller.
 */
#include "app/patients/case_files.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/core/audit.h"
#include "app/core/clock.h"
#include "app/core/errors.h"
#include "app/core/files.h"
#include "app/core/json.h"
#include "app/core/log.h"
#include "app/core/record.h"
#include "app/core/text.h"
#include "app/diary/tables.h"

namespace vc::patients {

namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

std::shared_ptr<spdlog::logger> logger() { return log::get("vellumcrest.clinic.case_files"); }

// 1024 × 1024; used only to turn byte counts into whole MB for the size refusal.
constexpr std::int64_t MEBIBYTE = 1048576;

// Exact, case-sensitive match against the keys in STAGES, so "Preop" is unknown.
bool known_stage(std::string_view key) {
  return std::any_of(STAGES.begin(), STAGES.end(), [&](const Stage& s) { return s.key == key; });
}

// Ids and digests become folder and file names: refuse anything that could
// climb out of the case-file folder, whatever the row holds.
bool safe_name(std::string_view s) {
  // Only ASCII letters, digits and '-', at most 64 characters, so '/', '.' and ".." can never
  // reach the path.
  return !s.empty() && s.size() <= 64 && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Lowercase hex only: an uppercase digest fails, as does any length other than 64.
bool hex_digest(std::string_view s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Anything that is not PNG gets "jpg", which matches the only other type detect_mime returns.
std::string extension(std::string_view mime) { return mime == "image/png" ? "png" : "jpg"; }

// The IST day of an appointment's completion: a back-dated visit keeps its
// (IST) start as completed_at; an ordinary completion is a UTC stamp.
core::Date visit_day(const diary::Appointment& a) {
  const auto start = core::parse_datetime(a.starts_at);
  if (a.status == diary::COMPLETED && a.completed_at) {
    if (const auto done = core::parse_datetime(*a.completed_at)) {
      // Equal strings mark a back-dated visit whose stamp is already IST, so it is dated as is. A
      // UTC stamp is shifted first: with a +05:30 offset, 20:00 UTC falls on the next day.
      if (*a.completed_at == a.starts_at) return core::date_of(*done);
      return core::date_of(*done + core::IST_OFFSET);
    }
  }
  // For a visit that is not completed, or whose completion time does not parse, the start's date
  // is used, or today in IST if the start does not parse either.
  return start ? core::date_of(*start) : core::today_ist();
}

void unlink_bytes(const core::Settings& settings, const CaseFile& file) {
  const auto path = image_path(settings, file);
  std::error_code ec;
  // fs::remove returns false with no error for a file already gone, so only a real deletion
  // triggers the folder fsync that makes it durable.
  if (fs::remove(path, ec)) core::fsync_folder(path.parent_path());
  // Failures are logged rather than thrown, so the row update that was already staged still goes
  // ahead.
  if (ec) logger()->error("could not remove the bytes of case file {}: {}", file.id, ec.message());
}

}  // namespace

std::string_view stage_label(std::string_view key) {
  for (const auto& s : STAGES)
    if (s.key == key) return s.label;
  // Unknown keys, including legacy or mistyped ones, display as "Other" instead of failing.
  return "Other";
}

json::array stages_json() {
  json::array out;
  for (const auto& s : STAGES) out.push_back(json::object{{"key", s.key}, {"label", s.label}});
  return out;
}

std::optional<std::string> detect_mime(std::string_view bytes) {
  // Only the first 16 bytes matter; substr clamps, so a shorter input simply fails the comparisons
  // below.
  const auto head = bytes.substr(0, 16);
  // The JPEG start-of-image marker needs 3 bytes and the PNG signature 8, each compared with an
  // explicit length because the PNG literal holds control bytes.
  if (head.substr(0, 3) == std::string_view("\xFF\xD8\xFF", 3)) return "image/jpeg";
  if (head.substr(0, 8) == std::string_view("\x89PNG\r\n\x1A\n", 8)) return "image/png";
  return std::nullopt;
}

json::array parse_teeth(std::string_view text) {
  // Whitespace is stripped before splitting, so "1 1" becomes the single piece "11", not two
  // teeth.
  std::string compact;
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact += c;
  json::array out;
  std::size_t at = 0;
  // The `<=` bound lets the piece after the last comma be read. Empty text makes one pass over an
  // empty piece and returns [].
  while (at <= compact.size()) {
    auto comma = compact.find(',', at);
    if (comma == std::string::npos) comma = compact.size();
    const auto piece = std::string_view(compact).substr(at, comma - at);
    // The nine-digit cap keeps stoll well inside int64. Empty pieces from ",," are skipped, and
    // "021" reads as 21, so "11,,x,021" gives [11, 21].
    if (!piece.empty() && piece.size() <= 9 &&
        std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; }))
      out.push_back(std::stoll(std::string(piece)));
    at = comma + 1;
  }
  return out;
}

fs::path image_path(const core::Settings& settings, const CaseFile& file) {
  // A bad stored name is a server fault, raised as runtime_error rather than a Refusal, since no
  // request field feeds this path.
  if (!safe_name(file.clinic_id) || !safe_name(file.patient_id) || !hex_digest(file.sha256))
    throw std::runtime_error("case file " + file.id + " has a name unfit for a path");
  return fs::path(settings.data_path()) / "case-files" / file.clinic_id / file.patient_id /
         (file.sha256 + "." + extension(file.mime));
}

Filed file_case(db::Unit& db, const auth::User& by, const core::Settings& settings,
                const Patient& patient, const Upload& in, const std::string& ip) {
  // Every refusal below comes before the file write, so a refused upload leaves nothing on disk or
  // staged.
  if (!patient.active || patient.anonymised_at)
    throw core::Refusal(409, "This record has been anonymised — no new images can be filed to it.");
  if (!known_stage(in.stage)) {
    std::string keys;
    for (const auto& s : STAGES) keys += (keys.empty() ? "" : ", ") + std::string(s.key);
    throw core::Refusal(422, "Unknown stage. Use one of: " + keys);
  }
  if (in.stage == "other" && core::trim(in.description).empty())
    throw core::Refusal(422, "Describe the image when the stage is 'Other'.");
  if (in.bytes.empty()) throw core::Refusal(422, "That file is empty.");
  const auto size = static_cast<std::int64_t>(in.bytes.size());
  // Integer division rounds down in the message: a 20,000,000-byte file reports as 19 MB.
  if (size > MAX_BYTES)
    throw core::Refusal(
        413, fmt::format("That image is {} MB. The limit is {} MB — export the film as JPEG rather "
                         "than at full sensor resolution.",
                         size / MEBIBYTE, MAX_BYTES / MEBIBYTE));
  // The type is judged from the content only; the sent file name and declared type play no part.
  const auto mime = detect_mime(in.bytes);
  if (!mime)
    throw core::Refusal(422, "Only JPEG and PNG images can be filed. That file is neither.");

  const auto scope = auth::scope(by);
  const auto today = core::today_ist();
  // The day starts as today in IST, is replaced by the linked visit's day, and is replaced again
  // by an explicit taken_on, which therefore wins over both.
  core::Date day = today;
  if (!in.appointment_id.empty()) {
    const auto visit = diary::find_appointment(db, scope, in.appointment_id);
    if (!visit) throw core::Refusal(404, "That visit was not found.");
    if (visit->patient_id != patient.id)
      throw core::Refusal(422, "That visit belongs to another patient.");
    day = visit_day(*visit);
  }
  if (!in.taken_on.empty()) {
    const auto given = core::parse_date(in.taken_on);
    if (!given) throw core::Refusal(422, "taken_on must be YYYY-MM-DD.");
    // Compared at midnight, so any date up to and including today in IST is accepted.
    if (core::at_midnight(*given) > core::at_midnight(today))
      throw core::Refusal(422, "An image cannot be dated in the future.");
    day = *given;
  }
  const auto teeth = parse_teeth(in.tooth_numbers);
  const auto digest = core::sha256_hex(in.bytes);

  CaseFile file;
  file.clinic_id = scope.clinic_id();
  file.patient_id = patient.id;
  file.sha256 = digest;
  file.mime = *mime;
  // Only live rows count. After a removal, the same bytes make a new row and rewrite the file at
  // the same path.
  if (auto same = db::select_one(db, scope, case_files_table(),
                                 "patient_id = ? AND sha256 = ? AND removed_at IS NULL",
                                 {patient.id, digest})) {
    auto existing = db::from_row<CaseFile>(*same);
    // A data folder restored without its case files heals on the next upload.
    if (!fs::exists(image_path(settings, existing)))
      core::write_file_atomically(image_path(settings, existing), in.bytes);
    return {std::move(existing), true};
  }

  file.appointment_id = in.appointment_id;
  file.stage = in.stage;
  // Trimmed before the 200-character cap, so leading blanks do not use up the allowance.
  file.description = core::first_chars(core::trim(in.description), 200);
  file.tooth_numbers = teeth;
  file.byte_size = size;
  file.original_name = core::first_chars(in.original_name, 120);
  file.taken_on = core::iso_date(day);
  file.uploaded_at = core::iso_datetime(core::utcnow());
  file.uploaded_by = by.id;
  file.notes = core::first_chars(core::trim(in.notes), 2000);
  // The bytes are written while this unit holds the writer, so a removal of
  // the same patient's same digest cannot interleave with it.
  core::write_file_atomically(image_path(settings, file), in.bytes);
  // The insert follows the write; the row only ever names a path the bytes were just written to.
  db::insert(db, scope, case_files_table(), file);
  core::audit(db, by.actor(), "casefile.upload", "patient", patient.id,
              {{"case_file_id", file.id},
               {"stage", file.stage},
               {"bytes", size},
               {"sha256", digest.substr(0, 16)}},
              ip);
  logger()->info("case file {} filed for {} ({}, {} KB)", file.id, patient.id, file.stage,
                 size / 1024);
  return {std::move(file), false};
}

std::vector<CaseFile> list_case_files(db::Unit& db, const db::Scope& scope,
                                      const std::string& patient_id, bool include_removed) {
  return db::from_rows<CaseFile>(
      db::select(db, scope, case_files_table(),
                 include_removed ? "patient_id = ?" : "patient_id = ? AND removed_at IS NULL",
                 {patient_id}, "ORDER BY taken_on DESC, uploaded_at DESC, id DESC"));
}

CaseFile remove_case_file(db::Unit& db, const auth::User& by, const core::Settings& settings,
                          CaseFile file, std::string_view reason, const std::string& ip) {
  // A second removal is refused, so removed_at, removed_by and the first reason are never
  // overwritten.
  if (file.removed_at) throw core::Refusal(409, "That image has already been removed.");
  const auto scope = auth::scope(by);
  file.removed_at = core::iso_datetime(core::utcnow());
  file.removed_by = by.id;
  file.remove_reason = core::first_chars(core::trim(reason), 300);
  // Only the three removal columns are written; stage, digest and path stay, so the row still
  // records what was filed.
  db::update(db, scope, case_files_table(), "id", file.id,
             db::values_of(file, {"removed_at", "removed_by", "remove_reason"}));
  core::audit(
      db, by.actor(), "casefile.remove", "patient", file.patient_id,
      {{"case_file_id", file.id}, {"stage", file.stage}, {"sha256", file.sha256.substr(0, 16)}},
      ip);
  // Removed inside the unit that holds the writer (see file_case); should the
  // commit then fail, the row stays live without bytes and reads as a fault
  // rather than the image surviving a removal.
  unlink_bytes(settings, file);
  logger()->info("case file {} purged by {}", file.id, by.id);
  return file;
}

std::int64_t purge_for_patient(db::Unit& db, const db::Scope& scope, const core::Settings& settings,
                               const std::string& patient_id, std::string_view reason,
                               const std::string& actor_id) {
  std::int64_t purged = 0;
  const auto now = core::iso_datetime(core::utcnow());
  // Only live rows are purged; rows already removed keep their original removal details and text.
  for (auto& file : list_case_files(db, scope, patient_id, false)) {
    file.removed_at = now;
    file.removed_by = actor_id;
    file.remove_reason = core::first_chars(reason, 300);
    file.description.clear();
    file.notes.clear();
    file.original_name.clear();
    db::update(db, scope, case_files_table(), "id", file.id,
               db::values_of(file, {"removed_at", "removed_by", "remove_reason", "description",
                                    "notes", "original_name"}));
    // No per-image audit is staged here; the caller gets the count and records it.
    unlink_bytes(settings, file);
    ++purged;
  }
  return purged;
}

Image read_image(const core::Settings& settings, const CaseFile& file) {
  if (file.removed_at) {
    std::string text = "This image was removed on ";
    const auto at = core::parse_datetime(*file.removed_at);
    // Stamped in UTC, told in IST like every date shown to people.
    text += at ? core::fmt_date(*at + core::IST_OFFSET) : *file.removed_at;
    text += ".";
    if (!file.remove_reason.empty()) text += " Reason: " + file.remove_reason;
    throw core::Refusal(410, text);
  }
  auto bytes = core::read_file(image_path(settings, file));
  // A live row without bytes is a fault, not a refusal; a failed commit after a removal leads
  // here.
  if (!bytes) throw std::runtime_error("the bytes of case file " + file.id + " are missing");
  // For example, patient "p1", stage "preop", taken on 2024-03-05 as PNG gives
  // "p1-preop-2024-03-05.png".
  return {std::move(*bytes), file.mime,
          file.patient_id + "-" + file.stage + "-" + file.taken_on + "." + extension(file.mime)};
}

json::object case_file_object(const CaseFile& f) {
  const auto taken = core::parse_date(f.taken_on);
  const bool removed = f.removed_at.has_value();
  return json::object{
      {"id", f.id},
      {"patient_id", f.patient_id},
      {"appointment_id", f.appointment_id},
      {"stage", f.stage},
      {"stage_label", stage_label(f.stage)},
      {"description", f.description},
      {"tooth_numbers", f.tooth_numbers},
      {"taken_on", taken ? json::value(f.taken_on) : json::value(nullptr)},
      {"taken_on_display", taken ? core::fmt_date(*taken) : ""},
      {"mime", f.mime},
      {"byte_size", f.byte_size},
      {"original_name", f.original_name},
      {"sha256", f.sha256.substr(0, 16)},
      {"notes", f.notes},
      {"uploaded_at", f.uploaded_at.empty() ? json::value(nullptr) : json::value(f.uploaded_at)},
      {"removed", removed},
      {"removed_at", core::json_or_null(f.removed_at)},
      {"remove_reason", f.remove_reason},
      {"url", removed ? "" : "/api/case-files/" + f.id + "/image"}};
}

}  // namespace vc::patients
