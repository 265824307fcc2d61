/*
 * Runs the document store's client against a real SQLite file in a temporary directory and checks
 * keys, stored properties, index rows, queries and transactions. The fixture opens one client
 * under the project "proj". Tests that need a rival writer open a second client on the same path,
 * under the same project to reach the same entities or under another to show that they stay apart.
 * Two tests also read the file directly through SQLite, to see rows as they are stored. A function
 * given to RunInTransaction may run more than once, so whatever it changes outside itself has to
 * hold up under a rerun. The concurrent tests join their threads or wait for their child processes
 * before they check totals.
 */
#include "platform/docdb/docdb.h"

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "runtime/status.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace platform::docdb {
namespace {

// gtest builds a new fixture object for each test, so no test sees entities left by another. Tests
// may still influence each other through process-wide state such as environment variables.
class DocdbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    path_ = (dir_ / "db.sqlite").string();
    // The project is part of what tells entities apart: a second client opened with "proj" on this
    // path reads and overwrites the same entities, while one opened with another project does not
    // see them.
    auto c = OpenLocal(path_, "proj");
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can use c_ without
    // checking it.
    ASSERT_TRUE(c.ok()) << c.status();
    c_ = std::move(*c);
  }
  void TearDown() override {
    // The client is released while the temporary directory still exists. A test may already have
    // closed or reset it: resetting an empty pointer does nothing.
    c_.reset();
  }

  // Makes an entity with three properties that queries can filter and order by, and one, LogURL,
  // that is marked no_index. QueriesFilterOrderAndLimit relies on that difference.
  static Entity Build(const std::string& id, absl::Time end, double secs) {
    Entity e;
    e.key = Key::Named("Build", id);
    e.Set("ID", Value::String(id));
    e.Set("EndTime", Value::Time(end));
    e.Set("Seconds", Value::Float(secs));
    e.Set("LogURL", Value::String("https://logs.example/" + id), /*no_index=*/true);
    return e;
  }

  // Declared before c_, so it is destroyed after it, since members go in reverse order. Keep that
  // order, or the directory could go while a client still has the file open.
  rt::testutil::TempDir tmp_{"docdb-test-"};
  std::filesystem::path dir_;
  std::string path_;
  std::unique_ptr<Client> c_;
  rt::Context ctx_ = rt::Background();
};

TEST_F(DocdbTest, PutGetDeleteRoundTripsEveryValueKind) {
  Key parent = Key::Named("Package", "zu").InNamespace("Git");
  Entity e;
  // Only the parent was given a namespace. The check of got->key.ns further down shows that the
  // child takes it over.
  e.key = Key::Named("Commit", "|abc", &parent);
  // The stored form keeps a time as whole microseconds (see StoredProperties), so the value has no
  // finer part that the comparison after the read could trip over.
  absl::Time t = absl::FromUnixMicros(1700000000123456);
  e.Set("B", Value::Bool(true));
  e.Set("I", Value::Int(-42));
  e.Set("F", Value::Float(1.5));
  // The text mixes a non-ASCII letter with characters that also appear in encoded keys, such as
  // the bar, slash, colon and percent sign. They must come back untouched when they are in a
  // value.
  e.Set("S", Value::String("héllo|/:%"));
  // The length is given because the string would otherwise end at the leading zero byte and be
  // empty.
  e.Set("Y", Value::Bytes(std::string("\0\xff", 2)), true);
  e.Set("T", Value::Time(t));
  // The first element contains bars, and two in a row, so a list that was merely joined with bars
  // could not be split back into the same elements.
  e.Set("L", Value::StringList({"a|true||", "b"}), true);
  e.Set("N", Value::Null());
  ASSERT_TRUE(c_->Put(ctx_, e).ok());

  auto got = c_->Get(ctx_, e.key);
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->key.Encode(), e.key.Encode());
  EXPECT_EQ(got->key.ns, "Git");
  ASSERT_EQ(got->properties.size(), e.properties.size());
  // Properties are compared by position, so this also requires that they come back in the order in
  // which they were set.
  for (size_t i = 0; i < e.properties.size(); i++) {
    EXPECT_EQ(got->properties[i].name, e.properties[i].name);
    EXPECT_TRUE(got->properties[i].value == e.properties[i].value) << e.properties[i].name;
    EXPECT_EQ(got->properties[i].no_index, e.properties[i].no_index);
  }
  // The same name in another namespace or under another parent is another entity.
  EXPECT_TRUE(IsNoSuchEntity(c_->Get(ctx_, Key::Named("Commit", "|abc")).status()));
  ASSERT_TRUE(c_->Delete(ctx_, e.key).ok());
  auto gone = c_->Get(ctx_, e.key);
  // A missing entity has both a general status code and a fixed message, and this checks the two
  // separately from IsNoSuchEntity, which the other tests use.
  EXPECT_EQ(gone.status().code(), absl::StatusCode::kNotFound);
  EXPECT_EQ(gone.status().message(), "ledgerwell: no such entity");
  EXPECT_TRUE(c_->Delete(ctx_, e.key).ok()) << "deleting a missing entity is no error";
}

// The stored form of the properties, read back from the database file.
TEST_F(DocdbTest, StoredProperties) {
  Entity e;
  e.key = Key::Named("Commit", "abc");
  e.Set("B", Value::Bool(true));
  e.Set("I", Value::Int(-42));
  e.Set("F", Value::Float(1.5));
  // JSON has no number for an infinity, so this value takes another path than the 1.5 above: it is
  // stored as the text "-inf" under "s" instead of as a number under "v".
  e.Set("G", Value::Float(-INFINITY));
  e.Set("S", Value::String("<a & b>\"\xc3\xa9"));
  e.Set("Y", Value::Bytes(std::string("\0\xff", 2)), true);
  e.Set("T", Value::Time(absl::FromUnixMicros(1700000000123456)));
  e.Set("L", Value::StringList({"a", "b"}), true);
  e.Set("N", Value::Null());
  ASSERT_TRUE(c_->Put(ctx_, e).ok());
  sqlite3* db = nullptr;
  // This is a second, read-only connection while the client is still open, so it sees only what
  // the Put has committed to the file.
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  // No WHERE clause is needed, since the file is new and holds just the one entity.
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT props FROM entities", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // The text is copied at once because SQLite owns the returned pointer, which is no longer valid
  // after the statement is finalized.
  std::string props(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  // The comparison is of exact text, so it pins the property order, the key order inside each
  // object and the spacing as well as the values. The two bytes 00 FF become "AP8=" in base64,
  // "x":true appears only on properties marked no_index, a null has a type but no value, and the
  // characters <, & and é are written as they are while the quote gets a backslash.
  EXPECT_EQ(props,
            R"([{"n":"B","v":{"t":"b","v":true}},{"n":"I","v":{"t":"i","v":-42}},{"n":"F","v":{"t":"f","v":1.5}},)"
            R"({"n":"G","v":{"s":"-inf","t":"f"}},{"n":"S","v":{"t":"s","v":"<a & b>\"é"}},)"
            R"({"n":"Y","v":{"t":"y","v":"AP8="},"x":true},{"n":"T","v":{"t":"t","v":1700000000123456}},)"
            R"({"n":"L","v":{"t":"l","v":[{"t":"s","v":"a"},{"t":"s","v":"b"}]},"x":true},{"n":"N","v":{"t":"null"}}])");
  // Reading the same entity through the client shows that the text above is also enough to rebuild
  // each value, including the infinity that was stored as a string.
  auto got = c_->Get(ctx_, e.key);
  ASSERT_TRUE(got.ok()) << got.status();
  ASSERT_EQ(got->properties.size(), e.properties.size());
  for (size_t i = 0; i < e.properties.size(); i++) {
    EXPECT_TRUE(got->properties[i].value == e.properties[i].value) << e.properties[i].name;
  }
}

TEST_F(DocdbTest, KeysEncodeAndDecode) {
  Key root = Key::Numeric("A", 7).InNamespace("ns/1");
  // The name is made of characters that have a meaning in the encoded form, so it survives only if
  // encoding escapes them and decoding undoes that. The slash in the namespace tests the same for
  // that part.
  Key k = Key::Named("B", "x/y:z|%", &root);
  auto d = Key::Decode(k.Encode());
  ASSERT_TRUE(d.ok()) << d.status();
  EXPECT_EQ(d->Encode(), k.Encode());
  EXPECT_EQ(d->name, "x/y:z|%");
  EXPECT_EQ(d->ns, "ns/1");
  ASSERT_TRUE(d->parent);
  // The parent has a numeric id, not a name, so one key covers both forms and the chain between
  // them.
  EXPECT_EQ(d->parent->id, 7);
  // Each of these must give an error and not a partly filled key. They range from the empty string
  // and a text without a bar to a percent sign followed by letters that are not hex digits.
  for (std::string bad : {"", "nobar", "|", "|A:q1/", "|A:ix/", "|A:n%zz/"}) {
    EXPECT_FALSE(Key::Decode(bad).ok()) << bad;
  }
}

TEST_F(DocdbTest, IncompleteKeysGetDistinctIDsAndBadKeysAreRefused) {
  Entity a, b;
  a.key = Key::Incomplete("Snippet");
  b.key = Key::Incomplete("Snippet");
  // Put returns the completed key. The id has to be taken from this result, which is why the
  // checks below use ka and kb and not the keys in a and b.
  auto ka = c_->Put(ctx_, a);
  auto kb = c_->Put(ctx_, b);
  ASSERT_TRUE(ka.ok() && kb.ok());
  // Zero is not acceptable as an assigned id, and two entities of one kind must not share an id,
  // or the second Put would overwrite the first.
  EXPECT_NE(ka->id, 0);
  EXPECT_NE(ka->id, kb->id);
  EXPECT_TRUE(c_->Get(ctx_, *kb).ok());

  Entity nokind;
  // An empty kind is refused even though the key has a name.
  nokind.key = Key::Named("", "x");
  EXPECT_EQ(c_->Put(ctx_, nokind).status().code(), absl::StatusCode::kInvalidArgument);
  // An incomplete key can be written, since Put assigns the id, but it cannot be read because it
  // does not yet point to one entity.
  EXPECT_EQ(c_->Get(ctx_, Key::Incomplete("K")).status().code(), absl::StatusCode::kInvalidArgument);
}

TEST_F(DocdbTest, GetMultiGivesOneResultPerKey) {
  ASSERT_TRUE(c_->Put(ctx_, Build("B1", absl::FromUnixSeconds(10), 1)).ok());
  ASSERT_TRUE(c_->Put(ctx_, Build("B3", absl::FromUnixSeconds(30), 3)).ok());
  // B2 was not stored. The call as a whole still succeeds, and the gap shows up only as an error
  // in the second slot, so results stay lined up with the keys asked for.
  auto r = c_->GetMulti(ctx_, {Key::Named("Build", "B1"), Key::Named("Build", "B2"), Key::Named("Build", "B3")});
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 3u);
  EXPECT_TRUE((*r)[0].ok());
  EXPECT_TRUE(IsNoSuchEntity((*r)[1].status()));
  ASSERT_TRUE((*r)[2].ok());
  EXPECT_EQ((*r)[2]->Get("ID")->s, "B3");
}

TEST_F(DocdbTest, QueriesFilterOrderAndLimit) {
  for (int i = 1; i <= 5; i++) {
    // EndTime and Seconds run in opposite directions: B1 has 100 and 5, B5 has 500 and 1. An order
    // on the wrong property therefore gives a visibly different list.
    ASSERT_TRUE(c_->Put(ctx_, Build(absl::StrCat("B", i), absl::FromUnixSeconds(i * 100), 6 - i)).ok());
  }
  Entity running = Build("B0", absl::UnixEpoch(), 0);  // zero-like time sorts first
  ASSERT_TRUE(c_->Put(ctx_, running).ok());
  Entity other;
  other.key = Key::Named("Span", "S1");
  // An entity of another kind with a time of 250, inside both of the EndTime ranges queried below.
  // It would appear between B2 and B3 if a query mixed kinds.
  other.Set("EndTime", Value::Time(absl::FromUnixSeconds(250)));
  ASSERT_TRUE(c_->Put(ctx_, other).ok());

  // Reduces a result to the names in the order received. A failed query is reported here and gives
  // an empty list, so the tests that expect an empty list cannot pass on an error unnoticed.
  auto ids = [&](const Query& q) {
    std::vector<std::string> out;
    auto all = c_->GetAll(ctx_, q);
    EXPECT_TRUE(all.ok()) << all.status();
    if (all.ok()) for (const auto& e : *all) out.push_back(e.key.name);
    return out;
  };
  using V = std::vector<std::string>;
  // The bound is exclusive: B2 ends at exactly 200 and is left out.
  EXPECT_EQ(ids(Query("Build").Filter("EndTime >", Value::Time(absl::FromUnixSeconds(200))).Order("EndTime")),
            (V{"B3", "B4", "B5"}));
  EXPECT_EQ(ids(Query("Build")
                    .Filter("EndTime >", Value::Time(absl::FromUnixSeconds(100)))
                    .Filter("EndTime <", Value::Time(absl::FromUnixSeconds(400)))
                    .Order("EndTime")),
            (V{"B2", "B3"}));
  // A leading minus sorts downwards, so the largest values come first: 5 for B1, then 4 for B2.
  EXPECT_EQ(ids(Query("Build").Order("-Seconds").Limit(2)), (V{"B1", "B2"}));
  // Offset is applied before the limit. Upwards by Seconds the order is B0 (0), B5 (1), B4 (2);
  // skipping one and taking two leaves B5 and B4.
  EXPECT_EQ(ids(Query("Build").Order("Seconds").Offset(1).Limit(2)), (V{"B5", "B4"}));
  EXPECT_EQ(ids(Query("Build").Filter("ID", Value::String("B4"))), (V{"B4"}));
  // B1 has 5 and B2 has exactly 4, so the bound is inclusive. With no Order given the list comes
  // by name here; ascending Seconds would have put B2 first.
  EXPECT_EQ(ids(Query("Build").Filter("Seconds >=", Value::Float(4))), (V{"B1", "B2"}));
  // Unindexed properties take no part in queries.
  EXPECT_EQ(ids(Query("Build").Filter("LogURL", Value::String("https://logs.example/B1"))), V{});
  // Ordering by a property that is not indexed drops the entities altogether and does not return
  // them unsorted.
  EXPECT_EQ(ids(Query("Build").Order("LogURL")), V{});
  EXPECT_EQ(ids(Query("Build").KeysOnly().Limit(1)), (V{"B0"}));
  // An operator that is not supported must be an error; ignoring the filter would return too many
  // entities.
  EXPECT_EQ(c_->GetAll(ctx_, Query("Build").Filter("Seconds !=", Value::Float(1))).status().code(),
            absl::StatusCode::kInvalidArgument);
}

// The index rows of an entity follow each of its writes exactly: a
// rewrite drops the old values, a delete all of them, and an entity made
// again after a delete has only its new ones, whether the writes come one
// a commit or several in one (a list holds more values than one statement
// of rows takes).
TEST_F(DocdbTest, IndexFollowsRewritesDeletesAndRecreations) {
  // Builds an item whose tags are count consecutive names beginning at from. For example, from 10
  // with count 11 gives t10 to t20.
  auto tagged = [](const std::string& name, int n, int from, int count) {
    Entity e;
    e.key = Key::Named("Item", name);
    e.Set("N", Value::Int(n));
    std::vector<Value> tags;
    for (int i = from; i < from + count; i++) tags.push_back(Value::String(absl::StrCat("t", i)));
    e.Set("Tag", Value::List(std::move(tags)));
    return e;
  };
  // Looks items up by one indexed value, so a stale index row would show as a name that should be
  // gone, and a lost one as a missing name.
  auto names = [&](const std::string& prop, const Value& v) {
    std::vector<std::string> out;
    auto all = c_->GetAll(ctx_, Query("Item").Filter(prop, v));
    EXPECT_TRUE(all.ok()) << all.status();
    if (all.ok()) for (const auto& e : *all) out.push_back(e.key.name);
    return out;
  };
  using V = std::vector<std::string>;
  const Key a = Key::Named("Item", "a");
  // One write together with what the six lookups must find after it. The steps build on each
  // other, so their order in the table matters.
  struct Step {
    const char* what;
    std::function<absl::Status()> write;
    // The item names expected for N equal to 1 and 2 and for tags t0, t5, t12 and t20. These tags
    // are chosen so that each rewrite adds some and removes others: going from t0..t12 to t10..t20
    // loses t0 and t5, keeps t12 and gains t20.
    V n1, n2, t0, t5, t12, t20;
  } steps[] = {
      {"made", [&] { return c_->Put(ctx_, tagged("a", 1, 0, 13)).status(); }, {"a"}, {}, {"a"}, {"a"}, {"a"}, {}},
      {"rewritten", [&] { return c_->Put(ctx_, tagged("a", 2, 10, 11)).status(); }, {}, {"a"}, {}, {}, {"a"}, {"a"}},
      {"deleted", [&] { return c_->Delete(ctx_, a); }, {}, {}, {}, {}, {}, {}},
      {"made again", [&] { return c_->Put(ctx_, tagged("a", 1, 5, 1)).status(); }, {"a"}, {}, {}, {"a"}, {}, {}},
      {"deleted and made again in one commit",
       [&] {
         // The item a exists with t5 when this starts. The delete must remove that row and the
         // later Put must add t12 to t20, although both belong to one commit; b is written in
         // between so that rows of two items are mixed.
         return c_->RunInTransaction(ctx_, [&](Transaction& tx) {
           RT_RETURN_IF_ERROR(tx.Delete(a));
           RT_RETURN_IF_ERROR(tx.Put(tagged("b", 2, 0, 1)));
           return tx.Put(tagged("a", 2, 12, 9));
         });
       },
       {}, {"a", "b"}, {"b"}, {}, {"a"}, {"a"}},
      {"rewritten twice in one commit",
       [&] {
         // Only the last Put may count: the first writes N=2 with t0 to t5, the second N=1 with t0
         // alone, so rows for t1 to t5 must not remain.
         return c_->RunInTransaction(ctx_, [&](Transaction& tx) {
           RT_RETURN_IF_ERROR(tx.Put(tagged("a", 2, 0, 6)));
           return tx.Put(tagged("a", 1, 0, 1));
         });
       },
       {"a"}, {"b"}, {"a", "b"}, {}, {}, {}},
  };
  for (const auto& st : steps) {
    // Nothing after a failed write would make sense, so the test stops here and names the step.
    ASSERT_TRUE(st.write().ok()) << st.what;
    EXPECT_EQ(names("N", Value::Int(1)), st.n1) << st.what;
    EXPECT_EQ(names("N", Value::Int(2)), st.n2) << st.what;
    EXPECT_EQ(names("Tag", Value::String("t0")), st.t0) << st.what;
    EXPECT_EQ(names("Tag", Value::String("t5")), st.t5) << st.what;
    EXPECT_EQ(names("Tag", Value::String("t12")), st.t12) << st.what;
    EXPECT_EQ(names("Tag", Value::String("t20")), st.t20) << st.what;
  }
  // No index row is left over for any path.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM idx", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // Counting the whole table also finds rows that the lookups above did not ask for, such as one
  // for t3. The final state is a with N=1 and t0, and b with N=2 and t0.
  EXPECT_EQ(sqlite3_column_int(st, 0), 4) << "a: N and one tag; b: N and one tag";
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
}

// The change count moves with every write of any client of the file, and
// only then; the write count with the client's own writes.
TEST_F(DocdbTest, ChangeAndWriteCountsMoveWithWritesOnly) {
  // The second client uses another project on purpose: the change count belongs to the file, so it
  // must move even for writes this client cannot see in its own queries.
  auto other = OpenLocal(path_, "other-project");
  ASSERT_TRUE(other.ok());
  // Gives -1 on failure, after recording it. The count is compared only for being equal or
  // different, never for size.
  auto count = [&] {
    auto n = c_->ChangeCount(ctx_);
    EXPECT_TRUE(n.ok()) << n.status();
    return n.value_or(-1);
  };
  Entity e;
  e.key = Key::Named("Item", "x");
  struct Step {
    const char* what;
    std::function<absl::Status()> act;
    // moves says whether the file's change count differs after the step, own whether c_'s write
    // count does. They part ways only in the step where the other client writes.
    bool moves, own;
  } steps[] = {
      {"put", [&] { return c_->Put(ctx_, e).status(); }, true, true},
      {"get", [&] { return c_->Get(ctx_, e.key).status(); }, false, false},
      {"query", [&] { return c_->GetAll(ctx_, Query("Item")).status(); }, false, false},
      {"transaction", [&] { return c_->RunInTransaction(ctx_, [&](Transaction& tx) { return tx.Put(e); }); }, true,
       true},
      {"another client's put", [&] { return (*other)->Put(ctx_, e).status(); }, true, false},
      {"delete", [&] { return c_->Delete(ctx_, e.key); }, true, true},
  };
  for (const auto& st : steps) {
    // Both counts are taken just before the step. Asking for a count must not itself move it, or
    // the get and query steps would fail.
    const int64_t before = count(), writes = c_->WriteCount();
    ASSERT_TRUE(st.act().ok()) << st.what;
    EXPECT_EQ(count() != before, st.moves) << st.what;
    EXPECT_EQ(c_->WriteCount() != writes, st.own) << st.what;
  }
}

// A closed client refuses writes and transactions at once.
TEST_F(DocdbTest, ClosedClientRefusesWrites) {
  // The fixture still resets c_ afterwards, so destroying a client that is already closed has to
  // work as well.
  ASSERT_TRUE(c_->Close().ok());
  Entity e;
  e.key = Key::Named("Item", "x");
  EXPECT_EQ(c_->Put(ctx_, e).status().message(), "ledgerwell: client is closed");
  // The function would succeed if it ran, so the error can only come from the client itself.
  EXPECT_EQ(c_->RunInTransaction(ctx_, [](Transaction&) { return absl::OkStatus(); }).message(),
            "ledgerwell: client is closed");
}

TEST_F(DocdbTest, QueriesStayInNamespaceAncestorAndProject) {
  Key zu = Key::Named("Package", "zu").InNamespace("Git");
  Key net = Key::Named("Package", "zu.example/net").InNamespace("Git");
  // Two commits go under the first package and one under the second, all in the namespace "Git",
  // so that the namespace count (3) and the ancestor count (2) differ.
  for (auto [p, h] : std::vector<std::pair<Key*, std::string>>{{&zu, "a"}, {&zu, "b"}, {&net, "c"}}) {
    Entity e;
    e.key = Key::Named("Commit", h, p);
    e.Set("Hash", Value::String(h));
    ASSERT_TRUE(c_->Put(ctx_, e).ok());
  }
  Entity plain;
  plain.key = Key::Named("Commit", "d");
  ASSERT_TRUE(c_->Put(ctx_, plain).ok());
  auto other = OpenLocal(path_, "other-project");
  ASSERT_TRUE(other.ok());
  Entity foreign;
  // Same kind, namespace and parent as two of the commits above but another project: if the
  // project were ignored, the counts below would be 4 and 3 instead of 3 and 2.
  foreign.key = Key::Named("Commit", "e", &zu);
  ASSERT_TRUE((*other)->Put(ctx_, foreign).ok());

  auto count = [&](const Query& q) {
    auto all = c_->GetAll(ctx_, q);
    // A failed query gives -1, which none of the expected counts can match.
    return all.ok() ? static_cast<int>(all->size()) : -1;
  };
  EXPECT_EQ(count(Query("Commit").Namespace("Git")), 3);
  EXPECT_EQ(count(Query("Commit").Namespace("Git").Ancestor(zu)), 2);
  // A query without a namespace sees only entities that have none; it does not search across all
  // of them.
  EXPECT_EQ(count(Query("Commit")), 1);
  EXPECT_EQ((*other)->GetAll(ctx_, Query("Commit").Namespace("Git"))->size(), 1u);
}

TEST_F(DocdbTest, LargeResultsAreIteratedInOrderAndStopOnCallbackError) {
  std::vector<Entity> es;
  // The times fall as i rises, from 5000 down to 2501, so returning entities in the order they
  // were written would break the check below.
  for (int i = 0; i < 2500; i++) es.push_back(Build(absl::StrCat("B", i), absl::FromUnixSeconds(5000 - i), i));
  ASSERT_TRUE(c_->PutMulti(ctx_, es).ok());
  int n = 0;
  absl::Time last = absl::InfinitePast();
  ASSERT_TRUE(c_->Run(ctx_, Query("Build").Order("EndTime"), [&](const Entity& e) {
    // The comparison is strict and all times differ, so an entity delivered twice fails here, and
    // one left out shows in the count of 2500.
    EXPECT_GT(e.Get("EndTime")->t, last);
    last = e.Get("EndTime")->t;
    n++;
    return absl::OkStatus();
  }).ok());
  EXPECT_EQ(n, 2500);
  n = 0;
  absl::Status s = c_->Run(ctx_, Query("Build"), [&](const Entity&) {
    // The error comes on the third call. That n is still 3 afterwards shows that Run stops at
    // once, and the message shows that it passes the error on unchanged.
    return ++n == 3 ? absl::InternalError("stop") : absl::OkStatus();
  });
  EXPECT_EQ(s.message(), "stop");
  EXPECT_EQ(n, 3);
}

TEST_F(DocdbTest, TransactionsCommitAndFailOnConflict) {
  Key k = Key::Named("Counter", "c");
  // Commit: read-modify-write of a missing entity creates it.
  ASSERT_TRUE(c_->RunInTransaction(ctx_, [&](Transaction& tx) {
    auto e = tx.Get(k);
    EXPECT_TRUE(IsNoSuchEntity(e.status()));
    Entity n;
    n.key = k;
    n.Set("N", Value::Int(1));
    return tx.Put(n);
  }).ok());
  EXPECT_EQ(c_->Get(ctx_, k)->Get("N")->i, 1);

  // A write by someone else between the read and the commit.
  auto other = OpenLocal(path_, "proj");
  ASSERT_TRUE(other.ok());
  int runs = 0;
  absl::Status s = c_->RunInTransaction(
      ctx_,
      [&](Transaction& tx) {
        // Counts attempts. The limit of 2 is the total number of runs, not the number of retries
        // after the first.
        runs++;
        auto e = tx.Get(k);
        if (!e.ok()) return e.status();
        Entity meddle = *e;
        meddle.Set("N", Value::Int(100 + runs));
        // The rival write lands after the read in every attempt, so no attempt can commit. It goes
        // through the other client, since a Put on c_ in here would be refused, and it succeeds,
        // so an open transaction does not block writers on other clients.
        EXPECT_TRUE((*other)->Put(ctx_, meddle).ok());
        e->Set("N", Value::Int(e->Get("N")->i + 1));
        return tx.Put(*e);
      },
      2);
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(IsConcurrentTransaction(s)) << s;
  EXPECT_EQ(s.message(), "ledgerwell: concurrent transaction");
  EXPECT_EQ(c_->Get(ctx_, k)->Get("N")->i, 102) << "the failed transaction wrote nothing";

  // A conflict on the first attempt only: the retry commits.
  runs = 0;
  ASSERT_TRUE(c_->RunInTransaction(ctx_, [&](Transaction& tx) {
    runs++;
    auto e = tx.Get(k);
    if (!e.ok()) return e.status();
    // The entity is written back unchanged, and that still counts as a conflict: what matters is
    // that a write happened, not whether the contents differ. No attempt limit is passed, so the
    // default has to allow at least two runs.
    if (runs == 1) { EXPECT_TRUE((*other)->Put(ctx_, *e).ok()); }
    e->Set("N", Value::Int(7));
    return tx.Put(*e);
  }).ok());
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(c_->Get(ctx_, k)->Get("N")->i, 7);

  // The function's own error rolls back and comes back unchanged.
  s = c_->RunInTransaction(ctx_, [&](Transaction& tx) {
    Entity n;
    n.key = k;
    n.Set("N", Value::Int(0));
    // The Put inside the transaction succeeds, but its effect depends on what the function
    // returns. The error discards it, and N stays 7.
    EXPECT_TRUE(tx.Put(n).ok());
    return absl::FailedPreconditionError("no");
  });
  EXPECT_EQ(s.message(), "no");
  EXPECT_EQ(c_->Get(ctx_, k)->Get("N")->i, 7);
}

TEST_F(DocdbTest, OnlyChangesAfterAReadConflict) {
  Key k = Key::Named("Commit", "y");
  Entity e;
  e.key = k;
  e.Set("N", Value::Int(1));
  ASSERT_TRUE(c_->Put(ctx_, e).ok());
  auto other = OpenLocal(path_, "proj");
  ASSERT_TRUE(other.ok());
  // Changed after the transaction began but before it read: no conflict.
  bool first = true;
  ASSERT_TRUE(c_->RunInTransaction(
                    ctx_,
                    [&](Transaction& tx) {
                      if (first) {
                        first = false;
                        e.Set("N", Value::Int(2));
                        // With a limit of one attempt there is no retry to hide a conflict. The
                        // transaction must both read the 2 written here and commit, so for a key
                        // that is read, only changes after the first read count.
                        EXPECT_TRUE((*other)->Put(ctx_, e).ok());
                      }
                      auto got = tx.Get(k);
                      if (!got.ok()) return got.status();
                      EXPECT_EQ(got->Get("N")->i, 2);
                      got->Set("N", Value::Int(3));
                      return tx.Put(*got);
                    },
                    1)
                  .ok());
  EXPECT_EQ(c_->Get(ctx_, k)->Get("N")->i, 3);
  // Changed between two reads of one transaction: the commit fails.
  absl::Status s = c_->RunInTransaction(
      ctx_,
      [&](Transaction& tx) {
        EXPECT_TRUE(tx.Get(k).ok());
        // This write falls after the first read. If the second read were the one to fail, its
        // status is handed back, and it too would have to be the conflict error for the check
        // below to pass.
        EXPECT_TRUE((*other)->Put(ctx_, e).ok());
        auto again = tx.Get(k);
        if (!again.ok()) return again.status();
        return tx.Put(*again);
      },
      1);
  EXPECT_TRUE(IsConcurrentTransaction(s)) << s;
}

TEST_F(DocdbTest, BlindWriteAfterAnotherCommitConflicts) {
  Key k = Key::Named("Commit", "x");
  auto other = OpenLocal(path_, "proj");
  ASSERT_TRUE(other.ok());
  absl::Status s = c_->RunInTransaction(
      ctx_,
      [&](Transaction& tx) {
        Entity e;
        e.key = k;
        // The key is never read in this transaction, so there is no read to measure from. A commit
        // by another client after the function started is then enough to make the write fail, in
        // contrast to the read case in OnlyChangesAfterAReadConflict.
        EXPECT_TRUE((*other)->Put(ctx_, e).ok());
        return tx.Put(e);
      },
      1);
  EXPECT_TRUE(IsConcurrentTransaction(s)) << s;
}

TEST_F(DocdbTest, NewClientFindsItsProject) {
  settings::ScopedOverride path("docdb.path", path_);
  // The variable may be set in the environment the tests run in, which would make the two failing
  // calls below succeed.
  unsetenv("LEDGERWELL_PROJECT_ID");
  // An empty project is not an error by itself; it means the environment decides, as the same call
  // succeeds once the variable is set.
  EXPECT_EQ(NewClient(ctx_, "").status().code(), absl::StatusCode::kInvalidArgument);
  EXPECT_EQ(NewClient(ctx_, kDetectProjectID).status().code(), absl::StatusCode::kInvalidArgument) << "off the cloud";
  setenv("LEDGERWELL_PROJECT_ID", "proj", 1);
  auto c = NewClient(ctx_, "");
  ASSERT_TRUE(c.ok()) << c.status();
  Entity e;
  e.key = Key::Named("K", "from-env");
  ASSERT_TRUE((*c)->Put(ctx_, e).ok());
  // Reading through the fixture's client proves which file and which project the new client chose,
  // without asking it for either.
  EXPECT_TRUE(c_->Get(ctx_, e.key).ok()) << "same file, same project";
  // The environment is shared by the whole process, so the variable is removed before other tests
  // run.
  unsetenv("LEDGERWELL_PROJECT_ID");
}

TEST_F(DocdbTest, CanceledContextIsReported) {
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  // Canceled before any call, so the result does not depend on timing.
  cancel();
  EXPECT_TRUE(rt::IsCanceled(c_->Get(ctx, Key::Named("A", "b")).status()));
  // The function itself returns OK, so a transaction that ignored its context would report
  // success.
  EXPECT_TRUE(rt::IsCanceled(c_->RunInTransaction(ctx, [](Transaction&) { return absl::OkStatus(); })));
}

// Increments the counter named name from tasks tasks, increments times
// each, in transactions of attempts attempts; the number that failed.
int CountInTransactions(Client& c, const std::string& name, int tasks, int increments, int attempts) {
  std::vector<std::thread> ts;
  // Atomic because the threads add to it at the same time. Failures are counted and not asserted
  // inside the threads, so the caller decides what is acceptable.
  std::atomic<int> failures{0};
  for (int t = 0; t < tasks; t++) {
    // The captures by reference are valid because the threads are joined before this function
    // returns.
    ts.emplace_back([&] {
      for (int i = 0; i < increments; i++) {
        absl::Status s = c.RunInTransaction(
            rt::Background(),
            [&](Transaction& tx) {
              Key k = Key::Named("Counter", name);
              auto e = tx.Get(k);
              // A counter that is not there yet counts as 0, so the first commit writes 1. The
              // value is read again in each run of the function and not kept outside it, or a
              // retry would write an outdated sum.
              int64_t v = e.ok() ? e->Get("N")->i : 0;
              Entity n;
              n.key = k;
              n.Set("N", Value::Int(v + 1));
              return tx.Put(n);
            },
            attempts);
        if (!s.ok()) failures++;
      }
    });
  }
  for (auto& t : ts) t.join();
  return failures.load();
}

// Tasks of one process share a client; transactions still lose nothing.
TEST_F(DocdbTest, TasksShareOneClient) {
  constexpr int kTasks = 8, kIncrements = 25;
  // Both checks are needed: no reported failure shows that 1000 attempts were enough, and the
  // total of 200 shows that no transaction overwrote another's increment while reporting success.
  EXPECT_EQ(CountInTransactions(*c_, "threads", kTasks, kIncrements, 1000), 0);
  EXPECT_EQ(c_->Get(ctx_, Key::Named("Counter", "threads"))->Get("N")->i, kTasks * kIncrements);
}

// Transactions of one client wait for each other instead of failing, even
// with a single attempt each.
TEST_F(DocdbTest, TransactionsOfOneClientNeverConflict) {
  constexpr int kTasks = 16, kIncrements = 20;
  // With one attempt a single conflict between the threads would count as a failure, so 0 failures
  // and a total of 320 can only come from transactions that take turns.
  EXPECT_EQ(CountInTransactions(*c_, "one-attempt", kTasks, kIncrements, 1), 0);
  EXPECT_EQ(c_->Get(ctx_, Key::Named("Counter", "one-attempt"))->Get("N")->i, kTasks * kIncrements);
}

// Many tasks write at once, so that their writes share commits: each
// transaction keeps its own outcome (a failed one leaves nothing, the
// others lose nothing), and what was answered OK is already in the file
// for another client to read.
TEST_F(DocdbTest, WritesCommittedTogetherKeepEachOutcome) {
  auto other = OpenLocal(path_, "proj");
  ASSERT_TRUE(other.ok());
  constexpr int kTasks = 12, kRounds = 30;
  std::atomic<int> committed{0}, unseen{0}, wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kTasks; t++) {
    // The task number is captured by value because the loop changes t while the thread runs; the
    // rest is shared by reference.
    ts.emplace_back([&, t] {
      for (int i = 0; i < kRounds; i++) {
        // Each task has 30 consecutive rounds, so exactly 10 of them fail, and the tasks fail in
        // different rounds. That makes 120 refused and 240 committed transactions, mixed together
        // in time.
        const bool fail = (t + i) % 3 == 0;
        Key mine = Key::Named("Mark", absl::StrCat(t, "-", i));
        absl::Status s = c_->RunInTransaction(ctx_, [&](Transaction& tx) {
          Key k = Key::Named("Counter", "batched");
          auto e = tx.Get(k);
          Entity n;
          n.key = k;
          n.Set("N", Value::Int(e.ok() ? e->Get("N")->i + 1 : 1));
          RT_RETURN_IF_ERROR(tx.Put(n));
          Entity m;
          m.key = mine;
          RT_RETURN_IF_ERROR(tx.Put(m));
          // The refusal comes after both writes were accepted, so the client has to take back the
          // counter step and the mark without touching those of other transactions.
          return fail ? absl::FailedPreconditionError("refused") : absl::OkStatus();
        });
        // True when the outcome is the opposite of the intended one, in either direction.
        if (fail != !s.ok()) wrong++;
        if (s.ok()) committed++;
        // A blind write between the transactions.
        Entity b;
        b.key = Key::Named("Blind", absl::StrCat(t, "-", i));
        if (!c_->Put(ctx_, b).ok()) wrong++;
        // Read through the other client, and right after the Put was answered: this client could
        // know of a write that is not yet in the file.
        if (!(*other)->Get(ctx_, b.key).ok()) unseen++;
        if (s.ok() && !(*other)->Get(ctx_, mine).ok()) unseen++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(unseen.load(), 0) << "answered before its commit";
  // Each committed transaction adds one, so a kept refusal makes the counter too high and a lost
  // update too low.
  EXPECT_EQ((*other)->Get(ctx_, Key::Named("Counter", "batched"))->Get("N")->i, committed.load());
  auto marks = (*other)->GetAll(ctx_, Query("Mark").KeysOnly());
  ASSERT_TRUE(marks.ok());
  EXPECT_EQ(static_cast<int>(marks->size()), committed.load()) << "a failed transaction's write was kept";
  auto blind = (*other)->GetAll(ctx_, Query("Blind").KeysOnly());
  ASSERT_TRUE(blind.ok());
  EXPECT_EQ(static_cast<int>(blind->size()), kTasks * kRounds);
}

// Transactions that share commits read each other's deletes and new
// entities: each one flips an entity between there and gone, and every
// flip to gone leaves a record with a new numeric id. A transaction that
// read the file instead of what the commit's earlier members wrote would
// flip wrongly, and the counts would differ.
TEST_F(DocdbTest, TransactionsOfOneCommitSeeEachOthersDeletes) {
  constexpr int kTasks = 8, kRounds = 25;
  const Key toggle = Key::Named("Toggle", "t");
  std::atomic<int> failures{0}, removed{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kTasks; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < kRounds; i++) {
        // Set anew at the start of every run of the function, so after a retry it tells what the
        // run that committed saw.
        bool was_there = false;
        absl::Status s = c_->RunInTransaction(ctx_, [&](Transaction& tx) {
          auto e = tx.Get(toggle);
          was_there = e.ok();
          // Only a missing entity may be taken as gone. Any other error ends the transaction,
          // since treating it as gone would flip the wrong way.
          if (!e.ok() && !IsNoSuchEntity(e.status())) return e.status();
          if (!was_there) {
            Entity n;
            n.key = toggle;
            return tx.Put(n);
          }
          RT_RETURN_IF_ERROR(tx.Delete(toggle));
          Entity gone;
          // The new id is assigned within a transaction that also deletes, so ids handed out in a
          // shared commit are tested for clashes too.
          gone.key = Key::Incomplete("Gone");
          return tx.Put(gone);
        });
        if (!s.ok()) failures++;
        if (s.ok() && was_there) removed++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0);
  // There are 200 flips starting from gone, so every second one removes the entity: 100 removals
  // and 100 records.
  EXPECT_EQ(removed.load(), kTasks * kRounds / 2);
  EXPECT_TRUE(IsNoSuchEntity(c_->Get(ctx_, toggle).status())) << "an even number of flips";
  auto gone = c_->GetAll(ctx_, Query("Gone").KeysOnly());
  ASSERT_TRUE(gone.ok());
  std::set<int64_t> ids;
  for (const auto& g : *gone) ids.insert(g.key.id);
  // The set drops duplicates, but two records with one id would already have overwritten each
  // other; either way the size would be below 100.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kTasks * kRounds / 2));
}

// A write on the client from inside one of its own transactions would wait
// for itself: it fails instead, and the transaction goes on.
TEST_F(DocdbTest, WriteFromInsideOwnTransactionFails) {
  Entity e;
  e.key = Key::Named("K", "inner");
  absl::Status inner;
  ASSERT_TRUE(c_->RunInTransaction(ctx_, [&](Transaction& tx) {
    // The status is kept outside the function and not returned, so that the refusal does not end
    // the transaction. The same entity is then written through tx, and the final Get finds it by
    // that write.
    inner = c_->Put(ctx_, e).status();
    return tx.Put(e);
  }).ok());
  EXPECT_EQ(inner.code(), absl::StatusCode::kFailedPrecondition) << inner;
  EXPECT_TRUE(c_->Get(ctx_, e.key).ok());
}

// A record read before is read again as it is now, whoever changed it: the
// same client, another client on the file, a change of the same length, a
// delete and a new record in its place; queries and transactions too.
TEST_F(DocdbTest, RereadsSeeEveryChange) {
  auto other = OpenLocal(path_, "proj");
  ASSERT_TRUE(other.ok());
  Key k = Key::Named("Commit", "z");
  // ASSERT_TRUE returns from the lambda, not from the test, and needs a lambda that returns
  // nothing.
  auto put = [&](Client& c, const std::string& v) {
    Entity e;
    e.key = k;
    e.Set("Data", Value::String(v));
    ASSERT_TRUE(c.Put(ctx_, e).ok());
  };
  // A missing record gives its error message as the text, so the deletion can be checked with the
  // same comparison as a value.
  auto get = [&]() -> std::string {
    auto e = c_->Get(ctx_, k);
    return e.ok() ? e->Get("Data")->s : std::string(e.status().message());
  };
  auto query = [&]() -> std::string {
    auto all = c_->GetAll(ctx_, Query("Commit"));
    // Anything other than exactly one record gives "?", so a leftover beside the new record would
    // be noticed.
    return all.ok() && all->size() == 1 ? (*all)[0].Get("Data")->s : "?";
  };
  put(*c_, "a1");
  EXPECT_EQ(get(), "a1");
  // The second read of an unchanged record comes before the changes, so that the later checks
  // start from a record that has been read repeatedly.
  EXPECT_EQ(get(), "a1");
  put(*c_, "a2");
  EXPECT_EQ(get(), "a2");
  // All the values are two characters long, so a change cannot be recognized by the length of the
  // data.
  put(**other, "b2");
  EXPECT_EQ(get(), "b2");
  EXPECT_EQ(query(), "b2");
  put(**other, "c3");
  EXPECT_EQ(query(), "c3");
  ASSERT_TRUE((*other)->Delete(ctx_, k).ok());
  EXPECT_EQ(get(), "ledgerwell: no such entity");
  // The new record has the same text as the deleted one. The get before it has already seen the
  // record missing, and that answer must not stick either.
  put(**other, "c3");
  EXPECT_EQ(get(), "c3");
  // No plain read follows this write, so the transaction below is the first to meet the new value.
  put(**other, "d4");
  std::string in_tx;
  ASSERT_TRUE(c_->RunInTransaction(ctx_, [&](Transaction& tx) {
    auto e = tx.Get(k);
    if (!e.ok()) return e.status();
    in_tx = e->Get("Data")->s;
    return absl::OkStatus();
  }).ok());
  EXPECT_EQ(in_tx, "d4");
  // What a caller does to an entity it got never reaches the next reader.
  auto e = c_->Get(ctx_, k);
  ASSERT_TRUE(e.ok());
  // Changes only the caller's object. If that object were shared with later readers, the get below
  // would return "scribbled" without any write.
  e->Set("Data", Value::String("scribbled"));
  EXPECT_EQ(get(), "d4");
}

// Several processes increment one counter in transactions on one file;
// no increment may be lost.
TEST_F(DocdbTest, ProcessesShareOneFileSafely) {
  constexpr int kProcs = 4, kIncrements = 40;
  // An SQLite connection must not be carried across a fork, so the client is closed first and each
  // child opens its own.
  c_.reset();
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; p++) {
    pid_t pid = fork();
    // Both processes pass this check: the child sees 0, the parent a positive id.
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto c = OpenLocal(path_, "proj");
      // The child leaves by _exit in every case, which skips destructors and exit handlers.
      // Otherwise it would go on with the parent's test run and clean up the directory that its
      // siblings still use. The codes 2, 3 and 4 tell which step failed.
      if (!c.ok()) _exit(2);
      rt::Context ctx = rt::Background();
      for (int i = 0; i < kIncrements; i++) {
        absl::Status s = (*c)->RunInTransaction(
            ctx,
            [&](Transaction& tx) {
              Key k = Key::Named("Counter", "shared");
              auto e = tx.Get(k);
              Entity n;
              n.key = k;
              int64_t v = 0;
              // Only a missing counter starts from 0. Any other read error is returned, since
              // writing 1 after it would wipe out the increments made so far.
              if (e.ok()) v = e->Get("N")->i;
              else if (!IsNoSuchEntity(e.status())) return e.status();
              n.Set("N", Value::Int(v + 1));
              return tx.Put(n);
            },
            1000);
        if (!s.ok()) _exit(3);
        Entity log;
        // A write outside the transactions, between those of the other processes, which also makes
        // all of them draw numeric ids for the same kind at once.
        log.key = Key::Incomplete("Log");
        log.Set("P", Value::Int(p));
        if (!(*c)->Put(ctx, log).ok()) _exit(4);
      }
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int st = 0;
    // Waits for each child by its id, so all of them have finished before the totals are read.
    ASSERT_EQ(waitpid(k, &st, 0), k);
    // A child killed by a signal fails here as well, since it has no exit status of its own.
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;
  }
  auto c = OpenLocal(path_, "proj");
  ASSERT_TRUE(c.ok());
  auto e = (*c)->Get(ctx_, Key::Named("Counter", "shared"));
  ASSERT_TRUE(e.ok()) << e.status();
  // 4 processes with 40 increments each make 160. Every child reported success, so a smaller
  // number would mean that one process overwrote another's step unnoticed.
  EXPECT_EQ(e->Get("N")->i, kProcs * kIncrements);
  auto logs = (*c)->GetAll(ctx_, Query("Log").KeysOnly());
  ASSERT_TRUE(logs.ok());
  std::set<int64_t> ids;
  for (const auto& l : *logs) ids.insert(l.key.id);
  EXPECT_EQ(ids.size(), static_cast<size_t>(kProcs * kIncrements)) << "numeric ids are unique across processes";
}

}  // namespace
}  // namespace platform::docdb
