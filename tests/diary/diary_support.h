// Shared by the diary and queue tests: a server on a pinned clock with one
// signed-in member of staff, and quick ways to make patients and visits.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "app/auth/tokens.h"
#include "app/core/clock.h"
#include "app/core/record.h"
#include "app/diary/tables.h"
#include "app/patients/tables.h"
#include "tests/support/staff.h"
#include "tests/support/test_server.h"

namespace vc::test {

// 12:00 IST on `day`.
inline core::DateTime ist_noon(const char* day) {
  return core::make_datetime(*core::parse_date(day), 6, 30);
}

class DiaryFixture : public ::testing::Test {
 protected:
  std::unique_ptr<TestServer> server;
  StaffLogin desk;

  void TearDown() override { core::set_test_now(std::nullopt); }

  // The server with `chairs` chairs, its clock at noon IST on 2026-08-10 (a Monday).
  void start(long long chairs = 1, bool public_links = true) {
    core::set_test_now(ist_noon("2026-08-10"));
    server = std::make_unique<TestServer>([&](core::Settings& s, AppOptions&) {
      s.clinic_chairs = chairs;
      s.public_links_enabled = public_links;
      s.public_url = "https://clinic.example.test";
    });
    desk = make_staff(*server, "front_desk");
  }

  // Moves the clock; staff tokens are re-signed on it.
  void at(core::DateTime utc) {
    core::set_test_now(utc);
    desk.token = auth::make_token(desk.user.id);
  }

  std::string patient(const std::string& name,
                      const std::function<void(patients::Patient&)>& edit = {},
                      const std::string& clinic_id = "") {
    patients::Patient p;
    p.name = name;
    p.phone = "9876543210";
    if (edit) edit(p);
    db::Unit u(server->app().store(), db::Mode::Write);
    patients::insert_patient(
        u, scope_of(clinic_id.empty() ? core::settings()->clinic_id : clinic_id), p);
    u.commit();
    return p.id;
  }

  // A visit written straight into the diary, past or future, any status.
  std::string visit(const std::string& patient_id, const std::string& starts_at,
                    const std::string& status = "scheduled", const std::string& treatment = "",
                    const std::string& clinic_id = "") {
    diary::Appointment a;
    a.patient_id = patient_id;
    a.starts_at = starts_at;
    a.status = status;
    a.treatment_slug = treatment;
    db::Unit u(server->app().store(), db::Mode::Write);
    db::insert(u, scope_of(clinic_id.empty() ? core::settings()->clinic_id : clinic_id),
               diary::appointments_table(), a);
    u.commit();
    return a.id;
  }

  HttpResult book(const boost::json::object& body) {
    return server->post("/appointments", body, desk.auth());
  }

  std::string booked(const boost::json::object& body) {
    auto r = book(body);
    EXPECT_EQ(r.status, 201) << r.body;
    return r.status == 201 ? std::string(r.json().at("id").as_string()) : "";
  }

  db::Row row(const std::string& sql, const db::Params& params = {}) {
    db::Unit u(server->app().store(), db::Mode::Read);
    auto r = u.query_one(sql, params);
    EXPECT_TRUE(r) << sql;
    return *r;
  }

  std::int64_t count(const std::string& sql, const db::Params& params = {}) {
    return row(sql, params).i64("n");
  }
};

}  // namespace vc::test
