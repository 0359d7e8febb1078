// Case files through the real server: what an upload may be, where its bytes
// go, how they come back, and that removal keeps the row.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>

#include "app/core/clock.h"
#include "app/core/files.h"
#include "app/core/record.h"
#include "app/diary/tables.h"
#include "app/patients/case_files.h"
#include "app/patients/tables.h"
#include "tests/patients/case_files_support.h"
#include "tests/support/staff.h"

namespace vc::test {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using patients::MAX_BYTES;

// 12:00 IST on Monday 10 August 2026.
const core::DateTime NOON = core::make_datetime(*core::parse_date("2026-08-10"), 6, 30);

// Each test gets its own TestServer, a front-desk login and one patient, under a clock fixed at
// NOON so default dates and removal notices are predictable.
class CaseFiles : public ::testing::Test {
 protected:
  void SetUp() override { core::set_test_now(NOON); }
  void TearDown() override { core::set_test_now(std::nullopt); }

  // Members are built in declaration order, so server must come before desk and patient_id, which
  // are both made through it.
  TestServer server;
  StaffLogin desk = make_staff(server, "front_desk");
  std::string patient_id = make_patient("Asha Rao");

  // An empty clinic_id files the patient under the configured clinic; the id returned is the one
  // insert_patient set on the record.
  std::string make_patient(const std::string& name, const std::string& clinic_id = "") {
    patients::Patient p;
    p.name = name;
    p.phone = "9876543210";
    db::Unit u(server.app().store(), db::Mode::Write);
    patients::insert_patient(
        u, scope_of(clinic_id.empty() ? core::settings()->clinic_id : clinic_id), p);
    u.commit();
    return p.id;
  }

  // Writes the appointment straight to the table, bypassing the diary routes; completed_at stays
  // empty unless given.
  std::string visit(const std::string& patient, const std::string& starts_at,
                    const std::string& status, std::optional<std::string> completed_at = {}) {
    diary::Appointment a;
    a.patient_id = patient;
    a.starts_at = starts_at;
    a.status = status;
    a.completed_at = std::move(completed_at);
    db::Unit u(server.app().store(), db::Mode::Write);
    db::insert(u, scope_of(core::settings()->clinic_id), diary::appointments_table(), a);
    u.commit();
    return a.id;
  }

  // Counts every case_files row, removed ones included.
  std::int64_t rows() {
    db::Unit u(server.app().store(), db::Mode::Read);
    return u.query_one("SELECT count(*) AS n FROM case_files")->i64("n");
  }

  // Every file under the case-file folder, temporary ones included.
  std::vector<fs::path> stored_files() {
    std::vector<fs::path> out;
    const auto root = fs::path(core::settings()->data_path()) / "case-files";
    // The folder appears only with the first stored file, so its absence means nothing was
    // written.
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
      if (e.is_regular_file()) out.push_back(e.path());
    return out;
  }

  // Uploads with stage preop by default and expects 201. On any other status it records the
  // failure and returns an empty object.
  json::object filed(const std::string& bytes, std::vector<FormField> fields = {{"stage", "preop"}},
                     const std::string& patient = "") {
    auto r = upload(server, patient.empty() ? patient_id : patient, desk.auth(), bytes, fields);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? r.json().as_object() : json::object{};
  }
};

TEST_F(CaseFiles, RefusalsStoreNothing) {
  const auto jpeg = image_bytes(JPEG_HEAD, 100);
  const std::string too_big_text =
      "That image is 12 MB. The limit is 12 MB — export the film as JPEG rather than at full "
      "sensor resolution.";
  const std::string neither = "Only JPEG and PNG images can be filed. That file is neither.";
  const struct {
    const char* what;
    std::string bytes;
    std::vector<FormField> fields;
    int status;
    std::string detail;
  } cases[] = {
      {"text named .jpg", "hello, this is not a film", {{"stage", "preop"}}, 422, neither},
      {"GIF", "GIF89a\x01\x00\x01\x00", {{"stage", "preop"}}, 422, neither},
      {"PDF", "%PDF-1.4\n%\xE2\xE3", {{"stage", "preop"}}, 422, neither},
      {"PNG signature cut short", PNG_HEAD.substr(0, 7), {{"stage", "preop"}}, 422, neither},
      {"empty", "", {{"stage", "preop"}}, 422, "That file is empty."},
      {"one byte over",
       image_bytes(JPEG_HEAD, MAX_BYTES + 1),
       {{"stage", "preop"}},
       413,
       too_big_text},
      {"over and also not an image",
       std::string(MAX_BYTES + 1, 'x'),
       {{"stage", "preop"}},
       413,
       too_big_text},
      {"unknown stage",
       jpeg,
       {{"stage", "selfie"}},
       422,
       "Unknown stage. Use one of: preop, working_length, post_obturation, post_extraction, "
       "diagnostic, other"},
      {"other without a description",
       jpeg,
       {{"stage", "other"}, {"description", "  "}},
       422,
       "Describe the image when the stage is 'Other'."},
      {"default stage is other, so needs a description",
       jpeg,
       {},
       422,
       "Describe the image when the stage is 'Other'."},
      {"unreadable date",
       jpeg,
       {{"stage", "preop"}, {"taken_on", "10/08/2026"}},
       422,
       "taken_on must be YYYY-MM-DD."},
      {"dated tomorrow",
       jpeg,
       {{"stage", "preop"}, {"taken_on", "2026-08-11"}},
       422,
       "An image cannot be dated in the future."},
      {"unknown visit",
       jpeg,
       {{"stage", "preop"}, {"appointment_id", "APT-NOSUCH"}},
       404,
       "That visit was not found."},
  };
  // Each case must fail with its exact status and detail. Size is checked before type, so a
  // non-image one byte over the limit gets 413, not 422. Type is judged from the leading bytes, so
  // text, GIF, PDF and a PNG signature one byte short of its eight are all refused.
  for (const auto& c : cases) {
    const auto r = upload(server, patient_id, desk.auth(), c.bytes, c.fields);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    EXPECT_EQ(r.json().at("detail"), json::value(c.detail)) << c.what;
  }
  // No refusal leaves a row or any file, temporary ones included.
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(stored_files().empty());

  // No file part at all, a body that is not a form, an unknown patient.
  auto headers = desk.auth();
  headers.emplace_back("Content-Type", std::string("multipart/form-data; boundary=") + BOUNDARY);
  // nullptr for the file builds a form with no file part; the 422 then points at body.file.
  auto r = server.request("POST", "/patients/" + patient_id + "/case-files",
                          form_body({{"stage", "preop"}}, nullptr), headers);
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json().at("detail").at(0).at("loc"), (json::array{"body", "file"}));
  // A JSON body where a multipart form is expected gives 415.
  r = server.post("/patients/" + patient_id + "/case-files", json::object{}, desk.auth());
  EXPECT_EQ(r.status, 415);
  r = upload(server, "PAT-NOSUCH", desk.auth(), jpeg);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json().at("detail"), "Patient not found");
  EXPECT_EQ(rows(), 0);
}

TEST_F(CaseFiles, ExactlyTheLimitPassesTheTransportAndIsFiled) {
  // A file of exactly MAX_BYTES is accepted and comes back byte for byte; the 300-character
  // description is cut to 200.
  const auto film = image_bytes(JPEG_HEAD, MAX_BYTES, 'q');
  const auto r = upload(server, patient_id, desk.auth(), film,
                        {{"stage", "diagnostic"}, {"description", std::string(300, 'd')}});
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.json().at("byte_size"), MAX_BYTES);
  EXPECT_EQ(r.json().at("description").as_string().size(), 200u);
  const auto id = std::string(r.json().at("id").as_string());
  const auto back = server.get("/case-files/" + id + "/image", desk.auth());
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.body.size(), static_cast<std::size_t>(MAX_BYTES));
  EXPECT_TRUE(back.body == film);

  // Far past what any form around a 12 MiB file needs: the transport stops it.
  auto headers = desk.auth();
  headers.emplace_back("Content-Type", std::string("multipart/form-data; boundary=") + BOUNDARY);
  const auto huge = image_bytes(JPEG_HEAD, MAX_BYTES + 200 * 1024);
  // The /api prefix reaches the same routes as the bare paths used elsewhere here. The row count
  // stays at the one film filed above.
  const auto refused = server.request("POST", "/api/patients/" + patient_id + "/case-files",
                                      form_body({{"stage", "preop"}}, &huge), headers);
  EXPECT_EQ(refused.status, 413);
  EXPECT_EQ(rows(), 1);
}

TEST_F(CaseFiles, TypeComesFromTheBytesAndIsServedWithItsHeaders) {
  const auto png = image_bytes(PNG_HEAD, 2048, 'p');
  // The file is named lying.jpg and sent as image/jpeg but holds PNG bytes. mime follows the
  // bytes, while original_name keeps the name given.
  const auto r = upload(server, patient_id, desk.auth(), png,
                        {{"stage", "preop"}, {"tooth_numbers", "11, 12,x,21"}, {"notes", " n "}},
                        "lying.jpg", "image/jpeg");
  ASSERT_EQ(r.status, 201) << r.body;
  const auto cf = r.json();
  EXPECT_EQ(cf.at("mime"), "image/png");
  // From "11, 12,x,21" the three numbers are kept and the unreadable x is dropped.
  EXPECT_EQ(cf.at("tooth_numbers"), (json::array{11, 12, 21}));
  EXPECT_EQ(cf.at("original_name"), "lying.jpg");
  // With no taken_on and no visit, the date is today under the fixed clock.
  EXPECT_EQ(cf.at("taken_on"), "2026-08-10");
  EXPECT_EQ(cf.at("taken_on_display"), "Mon, 10 Aug");
  EXPECT_EQ(cf.at("stage_label"), "Pre-operative");
  EXPECT_EQ(cf.at("notes"), "n");
  // sha256 is answered as the first 16 hex characters of the full digest.
  EXPECT_EQ(cf.at("sha256"), json::value(core::sha256_hex(png).substr(0, 16)));
  const std::string id(cf.at("id").as_string());
  EXPECT_EQ(cf.at("url"), json::value("/api/case-files/" + id + "/image"));

  auto img = server.get("/api/case-files/" + id + "/image", desk.auth());
  EXPECT_EQ(img.status, 200);
  EXPECT_TRUE(img.body == png);
  // The type comes from the bytes and is sent with nosniff. The filename joins patient id, stage,
  // date and extension; it is inline by default and an attachment when download=true.
  EXPECT_EQ(img.header("content-type"), "image/png");
  EXPECT_EQ(img.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(img.header("content-disposition"),
            "inline; filename=\"" + patient_id + "-preop-2026-08-10.png\"");
  img = server.get("/case-files/" + id + "/image?download=true", desk.auth());
  EXPECT_EQ(img.header("content-disposition"),
            "attachment; filename=\"" + patient_id + "-preop-2026-08-10.png\"");

  // The bytes sit in the data folder under their digest, nothing else beside them.
  const auto files = stored_files();
  ASSERT_EQ(files.size(), 1u);
  // The file sits under case-files/<patient id>/ and is named by its full sha256 plus extension,
  // so one patient's identical bytes map to one file.
  EXPECT_EQ(files[0].filename(), core::sha256_hex(png) + ".png");
  EXPECT_EQ(files[0].parent_path().filename(), patient_id);
  EXPECT_EQ(*core::read_file(files[0]), png);
}

TEST_F(CaseFiles, DuplicatesAnswerTheFirstUntilItIsRemoved) {
  const auto film = image_bytes(JPEG_HEAD, 500, 'd');
  // The same bytes for the same patient answer the first row's id again and add no row.
  const auto first = filed(film);
  const auto again = filed(film);
  EXPECT_EQ(first.at("id"), again.at("id"));
  EXPECT_EQ(rows(), 1);
  // The same bytes for another patient are that patient's own file.
  const auto other = make_patient("Ravi Kumar");
  EXPECT_NE(filed(film, {{"stage", "preop"}}, other).at("id"), first.at("id"));

  const std::string id(first.at("id").as_string());
  auto r =
      server.post("/case-files/" + id + "/remove", json::object{{"reason", "ok"}}, desk.auth());
  EXPECT_EQ(r.status, 422) << "a reason of fewer than 3 characters";
  // This clock supplies the removal date shown in the 410 notice below: Tue, 11 Aug.
  core::set_test_now(NOON + std::chrono::hours(30));  // Tuesday evening IST
  desk = make_staff(server, "front_desk");
  r = server.post("/case-files/" + id + "/remove",
                  json::object{{"reason", "  Wrong patient's film  "}}, desk.auth());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json().at("removed"), true);
  EXPECT_EQ(r.json().at("url"), "");
  // The reason is trimmed, and a removed file answers an empty url.
  EXPECT_EQ(r.json().at("remove_reason"), "Wrong patient's film");
  r = server.post("/case-files/" + id + "/remove", json::object{{"reason", "again"}}, desk.auth());
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.json().at("detail"), "That image has already been removed.");

  r = server.get("/case-files/" + id + "/image", desk.auth());
  // A removed file answers 410 with its removal date and reason, not 404.
  EXPECT_EQ(r.status, 410);
  EXPECT_EQ(r.json().at("detail"),
            "This image was removed on Tue, 11 Aug. Reason: Wrong patient's film");
  // Removal deletes this patient's bytes but keeps the row, so the other patient's copy is the
  // only file left.
  EXPECT_EQ(stored_files().size(), 1u) << "only the other patient's copy is left";

  auto listed = server.get("/patients/" + patient_id + "/case-files", desk.auth()).json();
  // Removed files are hidden unless include_removed is true; the six stages come with the list
  // either way.
  EXPECT_TRUE(listed.at("items").as_array().empty());
  EXPECT_EQ(listed.at("stages").as_array().size(), 6u);
  listed = server.get("/patients/" + patient_id + "/case-files?include_removed=true", desk.auth())
               .json();
  ASSERT_EQ(listed.at("items").as_array().size(), 1u);
  EXPECT_EQ(listed.at("items").at(0).at("removed"), true);

  // Filed again after removal: a new row, served again.
  const auto refiled = filed(film);
  EXPECT_NE(refiled.at("id"), first.at("id"));
  EXPECT_EQ(rows(), 3);
  EXPECT_EQ(server.get(std::string(refiled.at("url").as_string()), desk.auth()).status, 200);
}

TEST_F(CaseFiles, ConcurrentUploadsOfOneFilmMakeOneRow) {
  const auto film = image_bytes(PNG_HEAD, 40000, 'c');
  std::vector<std::future<HttpResult>> tries;
  // Six uploads of the same bytes run at once. All must answer 201 with one id, leaving one row
  // and one stored file.
  for (int i = 0; i < 6; ++i)
    tries.push_back(std::async(std::launch::async,
                               [&] { return upload(server, patient_id, desk.auth(), film); }));
  std::set<std::string> ids;
  for (auto& t : tries) {
    const auto r = t.get();
    ASSERT_EQ(r.status, 201) << r.body;
    ids.insert(std::string(r.json().at("id").as_string()));
  }
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(stored_files().size(), 1u) << "no temporary file is left behind";
}

TEST_F(CaseFiles, TheDayTakenFollowsTheVisitUnlessGiven) {
  const auto jpeg = [](char seed) { return image_bytes(JPEG_HEAD, 64, seed); };
  // Completed yesterday at 23:30 IST, stamped in UTC (18:00 UTC).
  const auto late = visit(patient_id, "2026-08-09T23:00:00", "completed", "2026-08-09T18:00:00");
  EXPECT_EQ(filed(jpeg('1'), {{"stage", "preop"}, {"appointment_id", late}}).at("taken_on"),
            "2026-08-09");
  // Completed just after midnight IST (18:40 UTC the day before).
  const auto early = visit(patient_id, "2026-08-09T23:45:00", "completed", "2026-08-09T18:40:00");
  EXPECT_EQ(filed(jpeg('2'), {{"stage", "preop"}, {"appointment_id", early}}).at("taken_on"),
            "2026-08-10");
  // Not completed: the day it starts.
  const auto booked = visit(patient_id, "2026-08-07T11:00:00", "scheduled");
  EXPECT_EQ(filed(jpeg('3'), {{"stage", "preop"}, {"appointment_id", booked}}).at("taken_on"),
            "2026-08-07");
  // A date given wins over the visit.
  EXPECT_EQ(
      filed(jpeg('4'), {{"stage", "preop"}, {"appointment_id", booked}, {"taken_on", "2026-08-01"}})
          .at("taken_on"),
      "2026-08-01");

  const auto someone_else = make_patient("Meena Iyer");
  const auto theirs = visit(someone_else, "2026-08-07T11:00:00", "scheduled");
  // An existing visit of another patient is refused with 422, distinct from the 404 for an unknown
  // visit.
  const auto r = upload(server, patient_id, desk.auth(), jpeg('5'),
                        {{"stage", "preop"}, {"appointment_id", theirs}});
  EXPECT_EQ(r.status, 422);
  EXPECT_EQ(r.json().at("detail"), "That visit belongs to another patient.");
}

TEST_F(CaseFiles, AnotherClinicNeverSeesThem) {
  const auto cf = filed(image_bytes(JPEG_HEAD, 100));
  const std::string id(cf.at("id").as_string());
  // Staff of another clinic get 404 on every route, as if neither file nor patient existed; with
  // no login the answer is 401.
  const auto stranger = make_staff(server, "owner", "", "CLN-OTHER");
  EXPECT_EQ(server.get("/case-files/" + id + "/image", stranger.auth()).status, 404);
  EXPECT_EQ(server
                .post("/case-files/" + id + "/remove", json::object{{"reason", "mine now"}},
                      stranger.auth())
                .status,
            404);
  EXPECT_EQ(server.get("/patients/" + patient_id + "/case-files", stranger.auth()).status, 404);
  EXPECT_EQ(upload(server, patient_id, stranger.auth(), image_bytes(PNG_HEAD, 100)).status, 404);
  EXPECT_EQ(server.get("/case-files/" + id + "/image").status, 401);
  // The stage list answers a request that carries no login; other is its sixth entry.
  EXPECT_EQ(server.get("/case-files/stages").json().at("stages").at(5),
            (json::object{{"key", "other"}, {"label", "Other"}}));
}

// Builds two servers one after the other over the same TempDir, showing that the stored file and
// its row outlive the first server.
TEST(CaseFilesRestart, FilesSurviveARestart) {
  core::set_test_now(NOON);
  TempDir dir;
  const auto film = image_bytes(PNG_HEAD, 3000, 'r');
  std::string id, url;
  {
    // Both servers get settings built from the same dir, so they share the store and the case-file
    // folder.
    TestServer first([&](core::Settings& s, AppOptions&) { s = test_settings(dir.path()); });
    const auto desk = make_staff(first, "front_desk");
    patients::Patient p;
    p.name = "Asha Rao";
    p.phone = "9876543210";
    {
      db::Unit u(first.app().store(), db::Mode::Write);
      patients::insert_patient(u, scope_of(core::settings()->clinic_id), p);
      u.commit();
    }
    const auto r = upload(first, p.id, desk.auth(), film);
    ASSERT_EQ(r.status, 201) << r.body;
    url = std::string(r.json().at("url").as_string());
  }
  TestServer second([&](core::Settings& s, AppOptions&) { s = test_settings(dir.path()); });
  const auto desk = make_staff(second, "front_desk");
  // The url answered by the first server is served by the second, with the same bytes.
  const auto r = second.get(url, desk.auth());
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.body == film);
  // The clock is set and cleared by hand because this test has no fixture to do it.
  core::set_test_now(std::nullopt);
}

}  // namespace
}  // namespace vc::test
