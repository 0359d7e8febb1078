/*
 * Exercises the database store against a temporary SQLite file. Each test gets a Store with two
 * readers and a 200 ms writer wait, and SetUp creates the notes and audit tables before the test
 * body runs. Work goes through Unit objects opened in Read or Write mode. The free functions
 * insert, update, select and find take a clinic Scope, so rows are stamped and filtered by
 * clinic_id. The tests cover commit-or-discard, strict typed reads, record-to-column checks, id
 * redraw, loud misuse errors, writer deadlines, closing and reopening the pool, schema drift, and
 * audit rows that ride the caller's transaction.
 */
#include <gtest/gtest.h>

#include <boost/describe.hpp>
#include <filesystem>
#include <future>
#include <thread>

#include "app/core/audit.h"
#include "app/core/ids.h"
#include "app/core/record.h"
#include "app/core/store.h"
#include "app/core/table.h"
#include "tests/support/staff.h"
#include "tests/support/test_server.h"

namespace vc::db {

// Has one member per column of notes_table, so describe_record can map rows both ways. extra and
// tags live in JSON columns, and created_at comes back as a 19-character text timestamp.
struct Note {
  std::string id;
  std::string clinic_id;
  std::string body;
  std::int64_t n = 0;
  bool done = false;
  std::optional<double> weight;
  boost::json::object extra;
  std::vector<std::string> tags;
  std::string created_at;
};
BOOST_DESCRIBE_STRUCT(Note, (), (id, clinic_id, body, n, done, weight, extra, tags, created_at))

// The same record with a member no column holds.
struct WideNote {
  std::string id;
  // The wide_notes table below declares only id, so this member is what makes create_missing
  // refuse the record.
  std::string colour;
};
BOOST_DESCRIBE_STRUCT(WideNote, (), (id, colour))

namespace {

// Built once as a function-local static, so every test shares one definition. The partial unique
// index makes (clinic_id, body) unique only among rows with done = 0. Generated ids begin with the
// NTE prefix, as in NTE-...
const Table& notes_table() {
  static const Table t{
      .name = "notes",
      .id_prefix = "NTE",
      .columns = {col::str("id").primary(), col::str("clinic_id").not_null().indexed(),
                  col::str("body").def(""), col::integer("n").def(val(0)),
                  col::boolean("done").def(val(false)), col::real("weight"),
                  col::json("extra").def("{}"), col::json("tags").def("[]"),
                  col::datetime("created_at").now()},
      .indexes = {{"ux_notes_body_open", {"clinic_id", "body"}, true, "done = 0"}},
      .record = describe_record<Note>("Note")};
  return t;
}

// Members are initialised in declaration order. dir must come before path, and path before store,
// or the store would open on an unset path.
class StoreTest : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::string path = (dir.path() / "t.db").string();
  std::unique_ptr<Store> store =
      Store::open("sqlite:///" + path, {.readers = 2, .wait = std::chrono::milliseconds(200)});
  // Two distinct clinic scopes, used to show that reads and writes stay within one clinic.
  const Scope c1 = test::scope_of("C1");
  const Scope c2 = test::scope_of("C2");

  // The commit is required; a Write unit destroyed without it discards its work, as the first test
  // shows for rows.
  void SetUp() override {
    Unit u(*store, Mode::Write);
    create_missing(u, {&notes_table(), &core::audit_log_table()});
    u.commit();
  }
  // Uses its own Read unit, so it sees only committed rows; tests use it to tell whether another
  // unit's work has become visible. The table name is pasted into the SQL, so callers pass only
  // fixed names.
  std::int64_t count(const std::string& table) {
    Unit u(*store, Mode::Read);
    return u.query_one("SELECT count(*) AS n FROM " + table)->i64("n");
  }
};

// The first unit leaves scope without commit and its insert vanishes; the second commits and the
// row stays.
TEST_F(StoreTest, UncommittedWorkIsDiscardedAndCommittedWorkStays) {
  {
    Unit u(*store, Mode::Write);
    insert(u, c1, notes_table(), {{"id", "N1"}});
  }
  EXPECT_EQ(count("notes"), 0);
  {
    Unit u(*store, Mode::Write);
    insert(u, c1, notes_table(), {{"id", "N1"}});
    u.commit();
  }
  EXPECT_EQ(count("notes"), 1);
}

// An empty field map still yields a full row. The id is drawn with the NTE prefix, clinic_id comes
// from the scope, body and done take their defaults, and created_at is filled by now().
TEST_F(StoreTest, InsertFillsDefaultsCreationTimeClinicAndId) {
  Unit u(*store, Mode::Write);
  const auto id = insert(u, c1, notes_table(), {});
  EXPECT_TRUE(id.starts_with("NTE-")) << id;
  auto row = u.query_one("SELECT * FROM notes WHERE id = ?", {id});
  ASSERT_TRUE(row);
  EXPECT_EQ(row->str("clinic_id"), "C1");
  EXPECT_EQ(row->str("body"), "");
  EXPECT_FALSE(row->flag("done"));
  EXPECT_EQ(row->str("created_at").size(), 19u);  // YYYY-MM-DDTHH:MM:SS
}

TEST_F(StoreTest, ConstraintViolationsSurfaceAsConstraintError) {
  Unit u(*store, Mode::Write);
  insert(u, c1, notes_table(), {{"id", "N1"}, {"body", "x"}});
  // An id the caller chose is never silently replaced.
  EXPECT_THROW(insert(u, c1, notes_table(), {{"id", "N1"}}), PrimaryKeyError);
  // The partial unique index holds only among open notes.
  EXPECT_THROW(insert(u, c1, notes_table(), {{"id", "N2"}, {"body", "x"}}), ConstraintError);
  // Marking N1 done takes it out of the partial index, so a second open note with body x is then
  // allowed.
  update(u, c1, notes_table(), "id", "N1", {{"done", val(true)}});
  EXPECT_NO_THROW(insert(u, c1, notes_table(), {{"id", "N2"}, {"body", "x"}}));
}

// force_next_ids queues two ids, and the first collides with an existing row. insert draws again
// instead of raising PrimaryKeyError, then writes the id it used back into the struct.
TEST_F(StoreTest, ADrawnIdThatIsTakenIsDrawnAgainUnseen) {
  Unit u(*store, Mode::Write);
  insert(u, c1, notes_table(), {{"id", "NTE-TAKEN2"}, {"body", "first"}});
  core::force_next_ids({"NTE-TAKEN2", "NTE-FRESH3"});
  Note note;
  note.body = "second";
  insert(u, c1, notes_table(), note);
  EXPECT_EQ(note.id, "NTE-FRESH3");
  u.commit();
  Unit r(*store, Mode::Read);
  EXPECT_EQ(find<Note>(r, c1, notes_table(), "NTE-TAKEN2")->body, "first");
  EXPECT_EQ(find<Note>(r, c1, notes_table(), "NTE-FRESH3")->body, "second");
}

// A name outside the declared columns throws DbError. The name here carries SQL text to show that
// it never reaches a statement.
TEST_F(StoreTest, UnknownColumnNamesAreRefusedBeforeAnySql) {
  Unit u(*store, Mode::Write);
  EXPECT_THROW(insert(u, c1, notes_table(), {{"id", "N1"}, {"body; DROP", "x"}}), DbError);
}

TEST_F(StoreTest, ScopedReadsAndWritesStayInTheCallersClinic) {
  Unit u(*store, Mode::Write);
  insert(u, c1, notes_table(), {{"id", "N1"}, {"n", val(1)}});
  insert(u, c2, notes_table(), {{"id", "N2"}, {"n", val(1)}});
  // The c1 scope adds its clinic filter to the where clause, so N2 with the same n is left out;
  // scope C3 has no rows at all.
  auto rows = select(u, c1, notes_table(), "n = ?", {val(1)});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].str("id"), "N1");
  EXPECT_FALSE(select_one(u, test::scope_of("C3"), notes_table()));

  // A scoped write names the clinic too: another clinic's row is not reached.
  EXPECT_EQ(update(u, c1, notes_table(), "id", "N2", {{"body", "changed"}}), 0);
  EXPECT_EQ(update(u, c2, notes_table(), "id", "N2", {{"body", "changed"}}), 1);
  EXPECT_EQ(select_one(u, c2, notes_table())->str("body"), "changed");

  // The clinic comes from the scope alone.
  EXPECT_THROW(insert(u, c1, notes_table(), {{"id", "N3"}, {"clinic_id", "C2"}}), MisuseError);
  EXPECT_THROW(update(u, c1, notes_table(), "id", "N1", {{"clinic_id", "C2"}}), MisuseError);
  EXPECT_THROW(insert_global(u, notes_table(), {{"id", "N4"}}), MisuseError);
}

TEST_F(StoreTest, RecordsRoundTripThroughTheirDescription) {
  Note note;
  note.body = "crown";
  note.n = 3;
  note.done = true;
  note.weight = 12.5;
  note.extra = {{"tooth", 16}};
  note.tags = {"lab", "urgent"};
  {
    Unit u(*store, Mode::Write);
    insert(u, c1, notes_table(), note);
    u.commit();
  }
  EXPECT_EQ(note.clinic_id, "C1");
  Unit r(*store, Mode::Read);
  // insert filled note.id and note.clinic_id back into the struct. Every member type, including
  // the optional double, the JSON object and the string vector, must come back equal.
  const auto back = find<Note>(r, c1, notes_table(), note.id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->body, "crown");
  EXPECT_EQ(back->n, 3);
  EXPECT_TRUE(back->done);
  EXPECT_EQ(back->weight, 12.5);
  EXPECT_EQ(back->extra, (boost::json::object{{"tooth", 16}}));
  EXPECT_EQ(back->tags, (std::vector<std::string>{"lab", "urgent"}));
  EXPECT_EQ(back->created_at.size(), 19u);
  EXPECT_FALSE(find<Note>(r, c2, notes_table(), note.id));
}

// Raw exec bypasses typed insert to plant bad values: done = 2, extra not JSON, tags a list of
// numbers. Every typed accessor must throw rather than coerce.
TEST_F(StoreTest, RowsAreReadStrictlyNeverAsZeroOrEmpty) {
  Unit u(*store, Mode::Write);
  u.exec(
      "INSERT INTO notes (id, clinic_id, body, n, done, extra, tags, created_at) "
      "VALUES ('B1', 'C1', 'x', 2, 2, 'not json', '[1]', 'now')");
  // The extra NULL column named absent lets null handling be read from the same row.
  const auto row = *u.query_one("SELECT *, NULL AS absent FROM notes WHERE id = 'B1'");
  EXPECT_THROW(row.str("absent"), DbError);   // null in a text read
  EXPECT_THROW(row.i64("body"), DbError);     // text in an integer read
  EXPECT_THROW(row.str("n"), DbError);        // integer in a text read
  EXPECT_THROW(row.flag("done"), DbError);    // 2 is no boolean
  EXPECT_THROW(row.str("no_such"), DbError);  // unknown column
  EXPECT_FALSE(row.opt_str("absent").has_value());
  EXPECT_THROW(from_row<Note>(row), DbError);  // bad flag, bad JSON, bad list
  // Even with done set to a valid 1, extra and tags stay malformed, so from_row must still throw.
  u.exec("UPDATE notes SET done = 1 WHERE id = 'B1'");
  EXPECT_THROW(from_row<Note>(*u.query_one("SELECT * FROM notes")), DbError);
}

// create_missing checks the record description against the declared columns before creating
// anything. Its message names the record, the member and the table. record_problems finds nothing
// for notes_table, whose record matches.
TEST_F(StoreTest, ARecordMemberWithoutAColumnStopsStartUp) {
  const Table wide{.name = "wide_notes",
                   .columns = {col::str("id").primary()},
                   .record = describe_record<WideNote>("WideNote")};
  Unit u(*store, Mode::Write);
  try {
    create_missing(u, {&wide});
    FAIL() << "created a table its record does not fit";
  } catch (const DbError& e) {
    EXPECT_EQ(std::string(e.what()),
              "record WideNote has member colour that table wide_notes does not declare");
  }
  EXPECT_TRUE(record_problems(notes_table()).empty());
}

// The writer has inserted but not committed, so count's separate Read unit sees 0 until commit.
TEST_F(StoreTest, ReadersSeeCommittedWritesOnly) {
  Unit writer(*store, Mode::Write);
  insert(writer, c1, notes_table(), {{"id", "N1"}});
  EXPECT_EQ(count("notes"), 0);
  writer.commit();
  EXPECT_EQ(count("notes"), 1);
}

TEST_F(StoreTest, MisuseIsLoudNeverSilent) {
  {
    // A second write unit on one thread would wait for itself forever.
    Unit outer(*store, Mode::Write);
    outer.exec("UPDATE notes SET n = 1");
    // Building the inner unit does not throw; the error comes from its first statement.
    Unit inner(*store, Mode::Write);
    EXPECT_THROW(inner.query("SELECT 1"), MisuseError);
  }
  {
    // A closed unit refuses further use instead of opening a transaction
    // that would be rolled back unseen.
    Unit u(*store, Mode::Write);
    insert(u, c1, notes_table(), {{"id", "N1"}});
    u.commit();
    EXPECT_THROW(u.exec("UPDATE notes SET n = 2"), MisuseError);
    EXPECT_THROW(u.commit(), MisuseError);
  }
  {
    // Every placeholder must be bound: a missing clinic_id would match nothing.
    Unit u(*store, Mode::Read);
    EXPECT_THROW(u.query("SELECT * FROM notes WHERE clinic_id = ? AND id = ?", {"C1"}),
                 MisuseError);
    EXPECT_THROW(u.query("SELECT * FROM notes WHERE id = ?", {"N1", "extra"}), MisuseError);
  }
  {
    // Reader connections cannot write.
    Unit u(*store, Mode::Read);
    EXPECT_THROW(u.exec("UPDATE notes SET n = 3"), DbError);
  }
  // None of the refused updates reached N1, so n stays at its default 0.
  Unit r(*store, Mode::Read);
  EXPECT_EQ(r.query_one("SELECT n FROM notes WHERE id = 'N1'")->i64("n"), 0);
}

// dirty stays false after a read on a write unit, turns true after a write, and is cleared by
// commit.
TEST_F(StoreTest, TheUnitKnowsWhenItHoldsUncommittedWrites) {
  Unit u(*store, Mode::Write);
  u.query("SELECT * FROM notes");
  EXPECT_FALSE(u.dirty());
  insert(u, c1, notes_table(), {{"id", "N1"}});
  EXPECT_TRUE(u.dirty());
  u.commit();
  EXPECT_FALSE(u.dirty());
}

// Opening a Write unit alone does not trip the check; it throws only once the unit has run a
// statement and until commit.
TEST_F(StoreTest, NothingThatWaitsOnTheNetworkRunsWhileTheWriterIsHeld) {
  EXPECT_NO_THROW(forbid_while_writer_held("the cloud upload"));
  Unit u(*store, Mode::Write);
  EXPECT_NO_THROW(forbid_while_writer_held("the cloud upload"));  // nothing taken yet
  u.exec("UPDATE notes SET n = 1");
  EXPECT_THROW(forbid_while_writer_held("the cloud upload"), MisuseError);
  u.commit();
  EXPECT_NO_THROW(forbid_while_writer_held("the cloud upload"));
}

// The second write unit runs on another thread and waits for the held writer. Within the
// configured 200 ms wait it gives up with WriterBusy, which get rethrows here. count still works
// because reads use the reader connections.
TEST_F(StoreTest, WaitingForTheWriterHasADeadline) {
  Unit holder(*store, Mode::Write);
  holder.exec("UPDATE notes SET n = 1");
  auto other = std::async(std::launch::async, [&] {
    Unit u(*store, Mode::Write);
    u.exec("UPDATE notes SET n = 2");
  });
  EXPECT_THROW(other.get(), WriterBusy);
  // Readers are not held up by the writer.
  EXPECT_EQ(count("notes"), 0);
}

// After count a reader sits in the pool. close must drop it so the database file can be replaced,
// and reopen must then read the new file.
TEST_F(StoreTest, CloseDrainsThePoolAndReopenReadsTheReplacedFile) {
  {
    Unit u(*store, Mode::Write);
    insert(u, c1, notes_table(), {{"id", "OLD"}});
    u.commit();
  }
  count("notes");  // leave a reader in the pool
  // A replacement database, as a restore would bring.
  const auto other = (dir.path() / "other.db").string();
  {
    auto second = Store::open("sqlite:///" + other);
    Unit u(*second, Mode::Write);
    create_missing(u, {&notes_table()});
    insert(u, c1, notes_table(), {{"id", "RESTORED"}});
    u.commit();
    second->close();
  }

  store->close();
  // After close a unit is refused at once, never left waiting.
  EXPECT_THROW(count("notes"), DbError);
  // Removing the -wal and -shm files keeps SQLite from applying old journal contents over the
  // copied database.
  for (const auto* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  std::filesystem::copy_file(other, path);
  store->reopen();
  Unit r(*store, Mode::Read);
  EXPECT_EQ(r.query_one("SELECT id FROM notes")->str("id"), "RESTORED");
}

// close throws while a unit holds a connection. When that unit is later destroyed, its connection
// is closed instead of returned to the pool, and reads work again after reopen.
TEST_F(StoreTest, CloseWithAUnitStillOpenFailsAndNeverPoolsItsConnection) {
  auto open = std::make_unique<Unit>(*store, Mode::Read);
  open->query("SELECT 1");
  EXPECT_THROW(store->close(), DbError);
  open.reset();  // handed back after close: closed, not pooled
  store->reopen();
  EXPECT_EQ(count("notes"), 0);
}

// wider reuses the name notes, so create_missing reports it as existing and leaves it untouched.
// missing_columns lists the declared columns absent from the real table, in the order declared
// here: colour, then weight_g.
TEST_F(StoreTest, CreateMissingLeavesExistingTablesAndReportsDrift) {
  const Table wider{
      .name = "notes",
      .columns = {col::str("id").primary(), col::str("clinic_id").not_null(),
                  col::str("body").def(""), col::str("colour").def(""), col::integer("weight_g")}};
  Unit u(*store, Mode::Write);
  auto existed = create_missing(u, {&wider});
  EXPECT_EQ(existed, std::vector<std::string>{"notes"});
  auto missing = missing_columns(u, wider);
  ASSERT_EQ(missing.size(), 2u);
  EXPECT_EQ(missing[0]->name, "colour");
  EXPECT_EQ(missing[1]->name, "weight_g");
}

// Without an actor, audit writes an empty clinic, actor id and role. The personal keys name and
// phone are dropped from detail while fields stays. The row goes through the caller's unit, so
// leaving the scope without commit removes it too.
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
  // With an actor and no detail argument, detail is stored as an empty JSON object.
  core::audit(u, core::Actor{"C1", "USR-1", "owner"}, "patient.create", "patient", "PAT-1");
  u.commit();
  Unit r(*store, Mode::Read);
  auto row = r.query_one("SELECT * FROM audit_log");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->str("actor_id"), "USR-1");
  EXPECT_EQ(row->str("actor_role"), "owner");
  EXPECT_EQ(row->str("detail"), "{}");
}

// Dropping audit_log makes the audit write fail. audit neither throws nor stops the caller's
// insert from committing.
TEST_F(StoreTest, AuditFailureNeitherThrowsNorSpoilsTheCallersWork) {
  {
    Unit u(*store, Mode::Write);
    u.exec("DROP TABLE audit_log");
    u.commit();
  }
  Unit u(*store, Mode::Write);
  insert(u, c1, notes_table(), {{"id", "N1"}});
  EXPECT_NO_THROW(core::audit(u, std::nullopt, "note.create"));
  u.commit();
  EXPECT_EQ(count("notes"), 1);
}

}  // namespace
}  // namespace vc::db
