#include <gtest/gtest.h>

#include "app/core/audit.h"
#include "app/core/store.h"
#include "app/core/table.h"
#include "tests/support/test_server.h"

namespace vc::db {
namespace {

const Table& notes_table() {
  static const Table t{"notes",
                       {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
                        col::str("body").def(""), col::integer("n").def(val(0)),
                        col::boolean("done").def(val(false)), col::datetime("created_at").now()},
                       {{"ux_notes_body_open", {"clinic_id", "body"}, true, "done = 0"}}};
  return t;
}

class StoreTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::unique_ptr<Store> store = Store::open("sqlite:///" + (dir.path() / "t.db").string(), 2);

  void SetUp() override {
    Unit u(*store, Mode::Write);
    create_missing(u, {&notes_table(), &core::audit_log_table()});
    u.commit();
  }
  std::int64_t count(const std::string& table) {
    Unit u(*store, Mode::Read);
    return u.query_one("SELECT count(*) AS n FROM " + table)->i64("n");
  }
};

TEST_F(StoreTest, UncommittedWorkIsDiscardedAndCommittedWorkStays) {
  {
    Unit u(*store, Mode::Write);
    insert(u, notes_table(), {{"id", "N1"}, {"clinic_id", "C1"}});
  }
  EXPECT_EQ(count("notes"), 0);
  {
    Unit u(*store, Mode::Write);
    insert(u, notes_table(), {{"id", "N1"}, {"clinic_id", "C1"}});
    u.commit();
  }
  EXPECT_EQ(count("notes"), 1);
}

TEST_F(StoreTest, InsertFillsDefaultsAndCreationTime) {
  Unit u(*store, Mode::Write);
  insert(u, notes_table(), {{"id", "N1"}, {"clinic_id", "C1"}});
  auto row = u.query_one("SELECT * FROM notes WHERE id = ?", {"N1"});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->str("body"), "");
  EXPECT_FALSE(row->flag("done"));
  EXPECT_EQ(row->str("created_at").size(), 19u);  // YYYY-MM-DDTHH:MM:SS
}

TEST_F(StoreTest, ConstraintViolationsSurfaceAsConstraintError) {
  Unit u(*store, Mode::Write);
  insert(u, notes_table(), {{"id", "N1"}, {"clinic_id", "C1"}, {"body", "x"}});
  EXPECT_THROW(insert(u, notes_table(), {{"id", "N1"}, {"clinic_id", "C1"}}), ConstraintError);
  // The partial unique index holds only among open notes.
  EXPECT_THROW(insert(u, notes_table(), {{"id", "N2"}, {"clinic_id", "C1"}, {"body", "x"}}),
               ConstraintError);
  update(u, notes_table(), "id", "N1", {{"done", val(true)}});
  EXPECT_NO_THROW(insert(u, notes_table(), {{"id", "N2"}, {"clinic_id", "C1"}, {"body", "x"}}));
}

TEST_F(StoreTest, UnknownColumnNamesAreRefusedBeforeAnySql) {
  Unit u(*store, Mode::Write);
  EXPECT_THROW(insert(u, notes_table(), {{"id", "N1"}, {"clinic_id", "C1"}, {"body; DROP", "x"}}),
               DbError);
}

TEST_F(StoreTest, ScopedReadsAndWritesStayInTheCallersClinic) {
  Unit u(*store, Mode::Write);
  insert(u, notes_table(), {{"id", "N1"}, {"clinic_id", "C1"}, {"n", val(1)}});
  insert(u, notes_table(), {{"id", "N2"}, {"clinic_id", "C2"}, {"n", val(1)}});
  auto rows = select(u, Scope{"C1"}, notes_table(), "n = ?", {val(1)});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].str("id"), "N1");
  EXPECT_FALSE(select_one(u, Scope{"C3"}, notes_table()));

  // A scoped write names the clinic too: another clinic's row is not reached.
  EXPECT_EQ(update(u, Scope{"C1"}, notes_table(), "id", "N2", {{"body", "changed"}}), 0);
  EXPECT_EQ(update(u, Scope{"C2"}, notes_table(), "id", "N2", {{"body", "changed"}}), 1);
  EXPECT_EQ(select_one(u, Scope{"C2"}, notes_table())->str("body"), "changed");
}

TEST_F(StoreTest, ReadersSeeCommittedWritesOnly) {
  Unit writer(*store, Mode::Write);
  insert(writer, notes_table(), {{"id", "N1"}, {"clinic_id", "C1"}});
  EXPECT_EQ(count("notes"), 0);
  writer.commit();
  EXPECT_EQ(count("notes"), 1);
}

TEST_F(StoreTest, CreateMissingLeavesExistingTablesAndReportsDrift) {
  const Table wider{"notes",
                    {col::str("id").primary(), col::str("clinic_id").not_null(),
                     col::str("body").def(""), col::str("colour").def(""), col::integer("weight")},
                    {}};
  Unit u(*store, Mode::Write);
  auto existed = create_missing(u, {&wider});
  EXPECT_EQ(existed, std::vector<std::string>{"notes"});
  auto missing = missing_columns(u, wider);
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0]->name, "colour");
  EXPECT_EQ(missing[1]->name, "weight");
}

TEST_F(StoreTest, AuditScrubsPersonalKeysAndFollowsTheCallersTransaction) {
  {
    Unit u(*store, Mode::Write);
    core::audit(u, std::nullopt, "patient.update", "patient", "PAT-1",
                {{"name", "Asha"}, {"phone", "9876543210"}, {"fields", boost::json::array{"name"}}},
                "10.0.0.5");
    auto row = u.query_one("SELECT * FROM audit_log");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->str("detail"), R"({"fields":["name"]})");
    EXPECT_EQ(row->str("clinic_id"), "");
    EXPECT_EQ(row->str("actor_id"), "");
    EXPECT_EQ(row->str("actor_role"), "");
    EXPECT_EQ(row->str("ip"), "10.0.0.5");
    EXPECT_EQ(row->str("id").size(), 14u);
    // Not committed: rolled back with the caller.
  }
  EXPECT_EQ(count("audit_log"), 0);

  Unit u(*store, Mode::Write);
  core::audit(u, core::Actor{"C1", "USR-1", "owner"}, "patient.create", "patient", "PAT-1");
  u.commit();
  Unit r(*store, Mode::Read);
  auto row = r.query_one("SELECT * FROM audit_log");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->str("actor_id"), "USR-1");
  EXPECT_EQ(row->str("actor_role"), "owner");
  EXPECT_EQ(row->str("detail"), "{}");
}

TEST_F(StoreTest, AuditFailureNeitherThrowsNorSpoilsTheCallersWork) {
  {
    Unit u(*store, Mode::Write);
    u.exec("DROP TABLE audit_log");
    u.commit();
  }
  Unit u(*store, Mode::Write);
  insert(u, notes_table(), {{"id", "N1"}, {"clinic_id", "C1"}});
  EXPECT_NO_THROW(core::audit(u, std::nullopt, "note.create"));
  u.commit();
  EXPECT_EQ(count("notes"), 1);
}

}  // namespace
}  // namespace vc::db
