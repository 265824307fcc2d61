/*
 * Tests the store's records and the grid row type against what they promise: key names, validity
 * rules, the merging and capping of a commit's summary list, entry parsing, legacy properties,
 * logs and packages. For the merge, the fixture's R builds a result, Add merges it into its commit
 * in a transaction and Load reads the commit back, so the compared list has been through its
 * stored form. Other tests call the key, lookup and row functions directly on values in memory.
 * The fixture opens a new database for each test, and its helpers share one commit hash, so only
 * the package path tells their commits apart.
 */
#include "app/hostdeck/store.h"

#include <functional>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "app/hostdeck/testing_store.h"
#include "gtest/gtest.h"
#include "runtime/testing_tempdir.h"
#include "internal/loghash/loghash.h"

namespace hostdeck {
namespace {

namespace docdb = platform::docdb;

// Exactly 40 lower-case hex digits, the form Result::Valid asks of a commit hash.
const std::string kHash = "0123456789abcdef0123456789abcdef01234567";

// Gives each test its own database in its own temporary directory, so no test sees another's
// records.
class StoreTest : public ::testing::Test {
 protected:
  // A failed assertion here is fatal, and gtest then skips the test body, so tests may dereference
  // db_ without checking it.
  void SetUp() override {
    auto c = docdb::OpenLocal(dir_ / "db.sqlite", "proj");
    ASSERT_TRUE(c.ok()) << c.status();
    db_ = std::move(*c);
  }
  // Closes the database while its directory still exists; dir_ goes later, with the fixture
  // itself.
  void TearDown() override {
    db_.reset();
  }

  // Builds a result whose log hash follows from ok: a failure of "b" gets "log-b", a pass gets
  // none. The made-up log hashes and short toolchain hashes used with it are for merging and
  // lookup, not for Valid.
  static Result R(const std::string& builder, bool ok, const std::string& zuHash = "", const std::string& path = "") {
    Result r;
    r.Builder = builder;
    r.OK = ok;
    r.Hash = kHash;
    r.ZuHash = zuHash;
    r.PackagePath = path;
    r.LogHash = ok ? "" : "log-" + builder;
    return r;
  }
  // Only the package path and hash are filled in, because they make up the key; AddResult reads
  // the rest of the commit from the store inside the transaction.
  absl::Status Add(const Result& r) {
    return db_->RunInTransaction(ctx_, [&](docdb::Transaction& tx) {
      Commit c;
      c.PackagePath = r.PackagePath;
      c.Hash = r.Hash;
      return c.AddResult(tx, r);
    });
  }
  // A commit that is missing fails the test but still yields an empty Commit, so the caller's
  // later checks run instead of dereferencing nothing.
  Commit Load(const std::string& path = "") {
    std::optional<Commit> c = testing::StoredCommit(*db_, kHash, path);
    EXPECT_TRUE(c.has_value()) << path;
    return c.value_or(Commit{});
  }

  // Declared before db_, so it is destroyed after it.
  rt::testutil::TempDir dir_;
  std::unique_ptr<docdb::Client> db_;
  rt::Context ctx_;
};

// The main repository has an empty path, which shows up as "zu" in a Package key but stays empty
// inside Commit and Result names.
TEST_F(StoreTest, KeysOfTheMainRepositoryAndSubRepositories) {
  Package zu{"Zu", ""};
  EXPECT_EQ(zu.Key().name, "zu");
  EXPECT_EQ(zu.Key().ns, "Git");
  EXPECT_EQ(zu.String(), ": \"Zu\"");
  Commit c;
  c.Hash = kHash;
  // The package path before the separator is empty, so the name starts with "|".
  EXPECT_EQ(c.Key().name, "|" + kHash);
  ASSERT_NE(c.Key().parent, nullptr);
  EXPECT_EQ(c.Key().parent->name, "zu");
  Result r = R("linux-amd64", true, "feed", "zu.example/x/net");
  EXPECT_EQ(r.Key().name, "linux-amd64|zu.example/x/net|" + kHash + "|feed");
  EXPECT_EQ(r.Key().parent->name, "zu.example/x/net");
  // A main repository entry ends in "|" because its fourth field, the toolchain hash, is empty but
  // still written.
  EXPECT_EQ(R("b", false).Data(), "b|false|log-b|");
}

TEST_F(StoreTest, ResultValidity) {
  const std::string sub = "zu.example/x/net", zu = "89abcdef0123456789abcdef0123456789abcdef";
  // Starts from a valid main repository result and applies one change, so each refusal can be put
  // down to that change.
  auto with = [&](std::function<void(Result&)> f) {
    Result r;
    r.Builder = "linux-amd64";
    r.Hash = kHash;
    f(r);
    return r;
  };
  // Some cases isolate one rule. The toolchain hash with a separator is 39 digits plus "|", so its
  // length is still 40 and only its characters are wrong. The NUL case passes the length 11 (5 + 1
  // + 5), since a plain literal would end at the NUL and leave the valid name "linux".
  struct Case {
    std::string name;
    Result r;
    std::string want;  // "" for valid
  } cases[] = {
      {"main repository", with([](Result&) {}), ""},
      {"sub-repository", with([&](Result& r) { r.PackagePath = sub; r.ZuHash = zu; }), ""},
      {"with its log hash", with([&](Result& r) { r.LogHash = zu; }), ""},
      {"builder name with dots and plus", with([](Result& r) { r.Builder = "linux-amd64-go1.2+x"; }), ""},
      {"no builder", with([](Result& r) { r.Builder = ""; }), "invalid Builder"},
      // The summary entry's separator would forge entries of the commit.
      {"separator in the builder", with([](Result& r) { r.Builder = "linux-arm64|false|deadbeef|zz|true||"; }),
       "invalid Builder"},
      {"newline in the builder", with([](Result& r) { r.Builder = "linux\namd64"; }), "invalid Builder"},
      {"NUL in the builder", with([](Result& r) { r.Builder = std::string("linux\0amd64", 11); }), "invalid Builder"},
      {"DEL in the builder", with([](Result& r) { r.Builder = "linux\x7f"; }), "invalid Builder"},
      {"no hash", with([](Result& r) { r.Hash = ""; }), "invalid Hash"},
      {"a path as hash", with([](Result& r) { r.Hash = "../../etc/passwd"; }), "invalid Hash"},
      {"abbreviated hash", with([](Result& r) { r.Hash = "0123456"; }), "invalid Hash"},
      {"upper-case hash", with([](Result& r) { r.Hash = "0123456789ABCDEF0123456789ABCDEF01234567"; }), "invalid Hash"},
      {"41 digits", with([](Result& r) { r.Hash += "0"; }), "invalid Hash"},
      {"sub-repository without toolchain hash", with([&](Result& r) { r.PackagePath = sub; }), "invalid ZuHash"},
      {"short toolchain hash", with([&](Result& r) { r.PackagePath = sub; r.ZuHash = "feed"; }), "invalid ZuHash"},
      {"toolchain hash with a separator", with([&](Result& r) { r.ZuHash = zu.substr(1) + "|"; }), "invalid ZuHash"},
      {"log hash with a separator", with([&](Result& r) { r.LogHash = "x|true|"; }), "invalid LogHash"},
  };
  for (const auto& c : cases) {
    absl::Status s = c.r.Valid();
    if (c.want.empty()) {
      EXPECT_TRUE(s.ok()) << c.name << ": " << s;
    } else {
      EXPECT_EQ(s.message(), c.want) << c.name;
      EXPECT_TRUE(absl::IsInvalidArgument(s)) << c.name;
    }
  }
}

// A cell is the pair of builder and toolchain hash, compared whole.
TEST_F(StoreTest, AddResultReplacesItsOwnCellOnly) {
  ASSERT_TRUE(Add(R("linux-amd64", false)).ok());
  ASSERT_TRUE(Add(R("linux-amd64-race", true)).ok());
  ASSERT_TRUE(Add(R("linux-amd64", true)).ok());  // replaces the first entry only
  Commit c = Load();
  // The replacement keeps the first position instead of moving to the end, so a rebuilt builder
  // does not count as the newest entry.
  EXPECT_EQ(c.ResultData, (std::vector<std::string>{"linux-amd64|true||", "linux-amd64-race|true||"}));
  ASSERT_TRUE(c.Result("linux-amd64", "").has_value());
  EXPECT_TRUE(c.Result("linux-amd64", "")->OK);
  // "linux" is a prefix of both stored builders and must match neither.
  EXPECT_FALSE(c.Result("linux", "").has_value());

  // Another toolchain hash is another cell.
  ASSERT_TRUE(Add(R("linux-amd64", false, "aaaa", "zu.example/x/net")).ok());
  // Same builder and commit as the line before but toolchain "bbbb" instead of "aaaa", so the list
  // grows to two entries.
  ASSERT_TRUE(Add(R("linux-amd64", true, "bbbb", "zu.example/x/net")).ok());
  Commit sub = Load("zu.example/x/net");
  EXPECT_EQ(sub.ResultData.size(), 2u);
  EXPECT_FALSE(sub.Result("linux-amd64", "aaaa")->OK);
  EXPECT_TRUE(sub.Result("linux-amd64", "bbbb")->OK);
}

TEST_F(StoreTest, SummaryListIsCapped) {
  // Writes a full list, b0 to b999, straight to the store in one step, which puts the next merge
  // exactly at the cap.
  ASSERT_TRUE(db_->RunInTransaction(ctx_, [&](docdb::Transaction& tx) {
    Commit c;
    c.Hash = kHash;
    for (int i = 0; i < 1000; i++) c.ResultData.push_back(absl::StrCat("b", i, "|true||"));
    return tx.Put(ToEntity(c));
  }).ok());
  ASSERT_TRUE(Add(R("b5", false)).ok());  // a replacement never trims
  Commit c = Load();
  ASSERT_EQ(c.ResultData.size(), 1000u);
  EXPECT_EQ(c.ResultData[0], "b0|true||");
  // b5 is still at index 5, now with the failure and its log hash.
  EXPECT_EQ(c.ResultData[5], "b5|false|log-b5|");

  // 1000 entries plus one is one over the cap, so b0 goes, b1 becomes the first and the new entry
  // is last.
  ASSERT_TRUE(Add(R("new", true)).ok());  // the 1001st drops the oldest
  c = Load();
  ASSERT_EQ(c.ResultData.size(), 1000u);
  EXPECT_EQ(c.ResultData.front(), "b1|true||");
  EXPECT_EQ(c.ResultData.back(), "new|true||");
}

// The pass or failure of the given result plays no part: R("a", true) removes both "a|true||" and
// "a|false||". "a-race" is another builder and "zz" another toolchain hash, so those two stay in
// their order.
TEST_F(StoreTest, RemoveResultDropsOnlyThatCell) {
  Commit c;
  c.Hash = kHash;
  c.ResultData = {"a|true||", "a-race|false|x|", "a|true||zz", "a|false||"};
  c.RemoveResult(R("a", true));
  EXPECT_EQ(c.ResultData, (std::vector<std::string>{"a-race|false|x|", "a|true||zz"}));
}

// Entries are split into at most four fields, so a "|" after the third separator belongs to the
// toolchain hash.
TEST_F(StoreTest, LookupSplitsEntries) {
  struct Case {
    std::string entry, builder, zuHash;
    bool found;
    std::string logHash, gotZuHash;
  } cases[] = {
      {"b|true|h|", "b", "", true, "h", ""},
      {"b|true|h|z|more", "b", "z|more", true, "h", "z|more"},  // the rest stays in field four
      {"b|true|h", "b", "", false, "", ""},                    // three pieces: skipped
      {"bb|true|h|", "b", "", false, "", ""},                  // whole first field compared
      {"b|true|h|z", "b", "", false, "", ""},                  // toolchain hash differs
      {"|false||z", "", "z", true, "", "z"},                   // placeholder entry of an empty builder
  };
  for (const auto& c : cases) {
    // The entry holds neither commit hash nor package path; the result takes both from the
    // arguments, as checked below.
    auto r = result({c.entry}, kHash, "p", c.builder, c.zuHash);
    EXPECT_EQ(r.has_value(), c.found) << c.entry;
    if (r && c.found) {
      EXPECT_EQ(r->LogHash, c.logHash) << c.entry;
      EXPECT_EQ(r->ZuHash, c.gotZuHash) << c.entry;
      EXPECT_EQ(r->Hash, kHash);
      EXPECT_EQ(r->PackagePath, "p");
    }
  }
}

// A main repository row has the single toolchain hash "", whatever its entries say; a
// sub-repository row collects them from its entries.
TEST_F(StoreTest, CommitInfoToolchainHashes) {
  CommitInfo main;
  main.Hash = kHash;
  EXPECT_EQ(main.ResultZuHashes(), std::vector<std::string>{""});
  main.ResultData = {"a|true||", "b|true||zz"};
  EXPECT_EQ(main.ResultZuHashes(), std::vector<std::string>{""});

  CommitInfo sub;
  sub.PackagePath = "zu.example/x/net";
  // Read from the end this gives "new", skips "junk" for its missing fields, then gives "old" once
  // although two entries carry it.
  sub.ResultData = {"a|true||old", "b|true||old", "junk", "a|true||new"};
  EXPECT_EQ(sub.ResultZuHashes(), (std::vector<std::string>{"new", "old"}));
  sub.addEmptyResultZuHash("ol");  // a substring of an entry: nothing added
  EXPECT_EQ(sub.ResultData.size(), 4u);
  // The placeholder makes five entries. Its builder is empty, so it adds a toolchain hash to the
  // row without giving a builder a result; Results then returns four, leaving out "junk" only.
  sub.addEmptyResultZuHash("latest");
  EXPECT_EQ(sub.ResultData.back(), "|false||latest");
  EXPECT_EQ(sub.ResultZuHashes(), (std::vector<std::string>{"latest", "new", "old"}));
  // No builder finds the placeholder.
  EXPECT_FALSE(sub.Result("a", "latest").has_value());
  // Results skips malformed entries.
  EXPECT_EQ(sub.Results().size(), 4u);
}

// Covers the order of the lookup: a stored result, then a running build, then a fake one if asked
// for, then none.
TEST_F(StoreTest, CommitInfoBuildingAndFakeResults) {
  CommitInfo ci;
  ci.Hash = kHash;
  ci.ResultData = {"a|false|h|"};
  ci.BuildingURLs[{"b", ""}] = "https://farmer.example/status/1";
  EXPECT_EQ(ci.Result("a", "")->LogHash, "h");
  auto b = ci.Result("b", "");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->BuildingURL, "https://farmer.example/status/1");
  // A building mark is not a pass; callers tell it from a failure by its BuildingURL.
  EXPECT_FALSE(b->OK);
  EXPECT_FALSE(ci.Result("c", "").has_value());
  bool none = false, pass = false, fail = false;
  // Fake results are random, so one draw proves nothing; 200 draws make it very unlikely that
  // none, pass or failure never turns up.
  for (int i = 0; i < 200; i++) {
    auto f = ci.Result("c", "", /*fake=*/true);
    if (!f) {
      none = true;
    } else if (f->OK) {
      pass = true;
    } else {
      fail = f->LogHash == "fakefailureurl";
    }
  }
  EXPECT_TRUE(none && pass && fail);
}

TEST_F(StoreTest, LegacyPropertiesAreDiscounted) {
  docdb::Entity e;
  Commit c;
  c.Hash = kHash;
  e = ToEntity(c);
  e.Set("NextNum", docdb::Value::Int(4));
  Commit loaded;
  absl::Status s = FromEntity(e, &loaded);
  // The mismatch is reported although the known properties were loaded, so callers pass the status
  // through the filter instead of giving up on the record.
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(filterHostdeckError(s, filterLedgerwellError).ok()) << s;
  EXPECT_EQ(loaded.Hash, kHash);

  e.Set("Surprise", docdb::Value::Int(1));
  s = FromEntity(e, &loaded);
  // The record now has a legacy property and an unknown one, and the error names the unknown one.
  // Were "NextNum" named instead, the filter would hide "Surprise".
  EXPECT_EQ(docdb::FieldMismatchProperty(s), "Surprise");
  EXPECT_FALSE(filterHostdeckError(s, filterLedgerwellError).ok());

  // A stored Commit with a legacy property takes a new result.
  docdb::Entity stored = ToEntity(c);
  stored.Set("FailNotificationSent", docdb::Value::Bool(true));
  ASSERT_TRUE(db_->Put(ctx_, stored).ok());
  EXPECT_TRUE(Add(R("a", true)).ok());
  // ... and one with an unknown property does not.
  stored.Set("Surprise", docdb::Value::Int(1));
  ASSERT_TRUE(db_->Put(ctx_, stored).ok());
  absl::Status add = Add(R("a", true));
  // The prefix shows that the merge stopped while reading the stored commit, before the new entry
  // was put in.
  EXPECT_TRUE(absl::StartsWith(add.message(), "Commit.AddResult, getting Commit: ")) << add;

  EXPECT_TRUE(filterHostdeckError(docdb::NoSuchEntityError(), filterNoSuchEntity).ok());
  EXPECT_FALSE(filterHostdeckError(absl::InternalError("x"), filterNoSuchEntity).ok());
}

TEST_F(StoreTest, LogsAreStoredCompressedByContent) {
  std::string text = "ok  \tzu.example/x/net\t0.1s\n";
  // Ten doublings turn the 27-byte line into 27 * 1024 = 27648 bytes of very repetitive text.
  for (int i = 0; i < 10; i++) text += text;
  auto h1 = PutLog(ctx_, *db_, text);
  ASSERT_TRUE(h1.ok()) << h1.status();
  // The hash is taken over the plain text, not over the compressed bytes.
  EXPECT_EQ(*h1, loghash::New(text));
  auto h2 = PutLog(ctx_, *db_, text);
  EXPECT_EQ(*h2, *h1);
  auto all = db_->GetAll(ctx_, docdb::Query("Log").Namespace("Git"));
  ASSERT_TRUE(all.ok());
  // The hash is the record's name, so storing the same text again lands on the same record.
  EXPECT_EQ(all->size(), 1u);

  auto e = db_->Get(ctx_, LogKey(*h1));
  ASSERT_TRUE(e.ok());
  Log l;
  ASSERT_TRUE(FromEntity(*e, &l).ok());
  // That is, fewer than 2764 bytes, which only a compressed form of this text can meet.
  EXPECT_LT(l.CompressedLog.size(), text.size() / 10);
  EXPECT_EQ(*l.Text(), text);

  Log bad{"not gzip at all"};
  EXPECT_TRUE(absl::StartsWith(bad.Text().status().message(), "reading log data: ")) << bad.Text().status();
  // Half a gzip stream has to be an error, not a shorter log.
  Log cut{l.CompressedLog.substr(0, l.CompressedLog.size() / 2)};
  EXPECT_FALSE(cut.Text().ok());
}

TEST_F(StoreTest, PackagesAreMadeOnce) {
  // Runs the call in a transaction of its own and carries the package out through p, since the
  // transaction itself returns only a status.
  auto make = [&](const std::string& path) {
    absl::StatusOr<Package> p;
    EXPECT_TRUE(db_->RunInTransaction(ctx_, [&](docdb::Transaction& tx) {
      p = getOrMakePackageInTx(tx, path);
      return p.status();
    }).ok());
    return *p;
  };
  EXPECT_EQ(make("").Name, "Zu");
  Package net = make("zu.example/x/net");
  EXPECT_EQ(net.Name, "net");
  auto e = db_->Get(ctx_, net.Key());
  ASSERT_TRUE(e.ok());
  Package stored;
  ASSERT_TRUE(FromEntity(*e, &stored).ok());
  EXPECT_EQ(stored.Path, "zu.example/x/net");
  // The record exists by now, so this call takes the path that finds it.
  EXPECT_EQ(make("zu.example/x/net").Name, "net");
}

}  // namespace
}  // namespace hostdeck
