// The clinic's own identity on this installation: the profile row beside the
// `clinics` row, the logo, the doctors' letterhead extras and the paediatric
// sign-off, the one-time setup wizard, and `apply`, which copies all of it
// onto the running settings so the rest of the system reads it from there.
#pragma once

#include <array>
#include <boost/json.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/store.h"
#include "app/core/table.h"

namespace vc::auth {
struct User;
}

namespace vc::desktop::profile {

inline constexpr std::size_t MAX_LOGO_BYTES = 2097152;
inline constexpr std::array<std::string_view, 3> LOGO_TYPES = {"image/png", "image/jpeg",
                                                               "image/webp"};
inline constexpr std::array<std::string_view, 15> PROFILE_FIELDS = {
    "tagline",    "name_hi",       "address_line1", "address_line2", "area",
    "city",       "state",         "pincode",       "email",         "website",
    "review_url", "phone_display", "working_days",  "services",      "bill_note"};

inline constexpr const char* ALREADY_SET_UP = "This clinic is already set up";
inline constexpr const char* LOGO_TYPE_REFUSAL = "Logo must be a PNG, JPG or WebP image";
inline constexpr const char* LOGO_SIZE_REFUSAL = "Logo must be under 2 MB";
inline constexpr const char* DOCTOR_NOT_FOUND = "Doctor not found";

const db::Table& clinic_profile_table();

struct ProfileRow {
  bool exists = false;
  boost::json::object data;
  std::optional<std::string> logo;  // the image bytes
  std::string logo_mime;
  bool setup_complete = false;
  std::string updated_at;
};

// The row as stored (defaults when there is none yet).
ProfileRow read_row(db::Unit& db);
// The row, created when missing; needs a write unit.
ProfileRow row(db::Unit& db);
bool is_setup_complete(db::Unit& db);

std::string full_address(const boost::json::object& data);
std::string initials(std::string_view name);
boost::json::array doctors(db::Unit& db);
// The profile as the console sees it.
boost::json::object public_profile(db::Unit& db);
// The whole seconds of the logo's `updated_at` since the epoch, 0 when unset.
std::int64_t logo_version(const ProfileRow& row);

// Copies the stored profile onto the settings, restores the paediatric
// sign-off and rewrites the rate-list files from the database. Opens its own
// read unit.
void apply(db::Store& store);

// The media type an image's own bytes declare, if it is one of LOGO_TYPES.
std::optional<std::string> sniff_image_type(std::string_view bytes);
// Refuses with core::Refusal 422; the caller commits.
void save_logo(db::Unit& db, const std::string& bytes);
void delete_logo(db::Unit& db);

// Applies the clinic-fields rules to `fields` and stores the result on the
// clinics row and in the profile data. Refuses with core::Refusal 422.
void store_clinic_fields(db::Unit& db, const boost::json::object& fields);
// The body laid over the current public profile, then stored as above.
void patch_profile(db::Unit& db, const boost::json::object& body);

// A doctor's letterhead details; refuses 404 "Doctor not found".
void patch_doctor(db::Unit& db, const db::Scope& scope, const std::string& user_id,
                  const boost::json::object& body);

// The paediatric sign-off request of the owner; returns the stored object.
boost::json::object set_paediatric(db::Unit& db, const auth::User& caller,
                                   const boost::json::object& body);

// The setup wizard. Password hashes are made by the caller before the writer
// is taken (bcrypt is slow); `prepare_setup` checks what needs no database
// and hashes, `run_setup` does the rest in the caller's write unit.
struct SetupPlan {
  struct Doctor {
    std::string name, email, reg, quals, phone, specialisation, council, role;
    bool on_letterhead = true;
    std::string password_hash;
    std::string temp_password;  // empty for the first doctor
  };
  boost::json::object clinic;
  std::vector<Doctor> doctors;
  boost::json::array ratelist;
};
SetupPlan prepare_setup(const boost::json::object& body, const std::string& account_email);
// Returns {"rate_list_version", "logins_created"}; the caller commits, then
// calls apply.
boost::json::object run_setup(db::Unit& db, const SetupPlan& plan);

}  // namespace vc::desktop::profile
