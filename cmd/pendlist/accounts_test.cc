// The account cache against the review-server stand-in's anonymous account
// query, with time on a fake clock.
#include "cmd/pendlist/accounts.h"

#include <sys/stat.h>

#include <memory>
#include <string>

#include "absl/strings/str_cat.h"
#include "gerrit/standin/standin.h"
#include "gtest/gtest.h"
#include "runtime/clock.h"
#include "runtime/io.h"
#include "runtime/testing_env.h"
#include "runtime/testing_log.h"
#include "runtime/testing_tempdir.h"

namespace pendlist {
namespace {

using gerrit::AccountInfo;

// Drives GerritAccounts against a local review server that serves two accounts per page, with a
// cache file in a temporary directory and a fake clock. Objects made by New share the server, the
// file and the clock but not their memory, so a second one stands for a later run of the program.
// AccountQueries counts page requests since the last ClearRequests, which is how the tests tell an
// answer from memory or disk from one that needed the server.
class AccountsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto srv = gerrit::gerrittest::Server::Start({.account_page = 2});
    ASSERT_TRUE(srv.ok()) << srv.status();
    srv_ = std::move(*srv);
    for (int64_t id : {101, 102, 103, 104, 105}) {
      srv_->AddAccount(AccountInfo{.NumericID = id, .Name = absl::StrCat("Person ", id),
                                   .Email = absl::StrCat("p", id, "@zu.example"), .Username = absl::StrCat("p", id)});
    }
    // The "is:active" query leaves 105 out, so a full fetch yields four accounts although five
    // were added.
    srv_->SetAccountActive(105, false);
  }
  std::unique_ptr<GerritAccounts> New() {
    return std::make_unique<GerritAccounts>(
        GerritAccounts::Options{.gerrit_url = srv_->URL(), .cache_path = dir_.path() + "/accounts", .clock = &clock_});
  }
  int AccountQueries() const {
    int n = 0;
    // The comparison adds 0 or 1. The path excludes the query string, so requests for different
    // pages count alike.
    for (const auto& r : srv_->Requests()) n += r.path == "/accounts/";
    return n;
  }

  rt::testutil::TempDir dir_;
  rt::FakeClock clock_;
  std::unique_ptr<gerrit::gerrittest::Server> srv_;
};

TEST_F(AccountsTest, FirstRunFetchesEveryPageAndLaterRunsReadTheFile) {
  rt::testutil::LogCapture log;
  auto a = New();
  ASSERT_TRUE(a->Initialize(rt::Background()).ok());
  // Four active accounts make two full pages. The second carries no MoreAccounts mark, so no
  // third, empty page is asked for.
  EXPECT_EQ(AccountQueries(), 2) << "two pages, the first marked";
  EXPECT_EQ(a->accounts().size(), 4u);
  EXPECT_EQ(log.Count("Fetching accounts mapping from Gerrit. This will take some time..."), 1);
  // The logged number is a running total: 2 after the first page, 4 after the second.
  EXPECT_EQ(log.Count("Fetched 4 accounts from Gerrit"), 1);
  for (const auto& r : srv_->Requests()) {
    EXPECT_FALSE(r.authenticated);
    EXPECT_TRUE(r.raw_query.find("o=DETAILS") != std::string::npos) << r.raw_query;
  }
  struct stat st;
  ASSERT_EQ(stat((dir_.path() + "/accounts").c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // From here on the count covers b alone.
  srv_->ClearRequests();
  auto b = New();
  ASSERT_TRUE(b->Initialize(rt::Background()).ok());
  EXPECT_EQ(AccountQueries(), 0);
  EXPECT_EQ(log.Count("Read Gerrit accounts information from disk cache"), 1);
  auto p = b->LookupByGerritEmail(rt::Background(), "103@gerrittest", true);
  ASSERT_TRUE(p.ok()) << p.status();
  EXPECT_EQ(p->Email, "p103@zu.example");
  EXPECT_EQ(p->Name, "Person 103");
  EXPECT_EQ(AccountQueries(), 0);
}

TEST_F(AccountsTest, MissingIdsRefreshAtMostEveryFiveMinutesAndStayPlaceholders) {
  auto a = New();
  ASSERT_TRUE(a->Initialize(rt::Background()).ok());
  // A new account appears on the server; the first lookup of an unknown id
  // in a run always refreshes (a later run starts with no refresh time).
  srv_->AddAccount(AccountInfo{.NumericID = 106, .Name = "New", .Email = "new@zu.example"});
  // b loads the file that a wrote before 106 was added, so 106 is unknown to it.
  auto b = New();
  ASSERT_TRUE(b->Initialize(rt::Background()).ok());
  srv_->ClearRequests();
  auto got = b->LookupByGerritEmail(rt::Background(), "106@gerrittest", true);
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(got->Email, "new@zu.example");
  // Five accounts are active now (101 to 104 and 106), which takes pages of 2, 2 and 1.
  EXPECT_EQ(AccountQueries(), 3);

  // Within 5 minutes another unknown id is a placeholder, without asking.
  rt::testutil::LogCapture log;
  srv_->ClearRequests();
  // One second short of the limit, measured from the refresh that found 106.
  clock_.Advance(absl::Minutes(4) + absl::Seconds(59));
  EXPECT_EQ(b->LookupByGerritEmail(rt::Background(), "999@gerrittest", true).status(), ErrNotFound());
  EXPECT_EQ(AccountQueries(), 0);
  EXPECT_EQ(log.Count("Skipping Gerrit account info lookup for 999@gerrittest"), 1);
  EXPECT_EQ(b->accounts().at(999).Email, "999@gerrittest");
  EXPECT_EQ(b->accounts().at(999).Username, "999@gerrittest");
  // The placeholder is on disk and is never refreshed by a lookup.
  auto c = New();
  // c has no refresh on record, so an unknown id would make it query. No request below means that
  // 999 came from the file.
  ASSERT_TRUE(c->Initialize(rt::Background()).ok());
  EXPECT_EQ(c->LookupByGerritEmail(rt::Background(), "999@gerrittest", true).status(), ErrNotFound());
  EXPECT_EQ(AccountQueries(), 0);

  // Without fetching, an unknown id is not found and nothing is filed.
  EXPECT_EQ(b->LookupByGerritEmail(rt::Background(), "998@gerrittest", false).status(), ErrNotFound());
  // With fetchUpdates false the lookup returns before the placeholder is filed.
  EXPECT_EQ(b->accounts().count(998), 0u);

  // After 5 minutes an unknown id refreshes; an inactive account stays a
  // placeholder.
  clock_.Advance(absl::Seconds(1));
  // Together the two advances make exactly 5 minutes, which is no longer under the limit. The
  // placeholder for 105 is filed first and survives, because the refresh doesn't return an
  // inactive account.
  EXPECT_EQ(b->LookupByGerritEmail(rt::Background(), "105@gerrittest", true).status(), ErrNotFound());
  EXPECT_EQ(AccountQueries(), 3);
  EXPECT_EQ(b->accounts().at(105).Email, "105@gerrittest");
}

TEST_F(AccountsTest, BadIdentitiesAreErrorsAndChangeNothing) {
  auto a = New();
  ASSERT_TRUE(a->Initialize(rt::Background()).ok());
  srv_->ClearRequests();
  // "1 2@x" has a space among the digits, "+@x" a sign without digits, and the twenty nines
  // overflow int64.
  struct Case {
    std::string identity, err;
  } cases[] = {
      {"", "gerritEmail cannot be empty"},
      {"101", "LookupByGerritEmail: \"101\" is not a valid email address"},
      {"abc@gerrittest", "LookupByGerritEmail: \"abc@gerrittest\" is not of the form <Gerrit User ID>@<Gerrit server UUID>"},
      {"@gerrittest", "LookupByGerritEmail: \"@gerrittest\" is not of the form <Gerrit User ID>@<Gerrit server UUID>"},
      {"1 2@x", "LookupByGerritEmail: \"1 2@x\" is not of the form <Gerrit User ID>@<Gerrit server UUID>"},
      {"+@x", "LookupByGerritEmail: \"+@x\" is not of the form <Gerrit User ID>@<Gerrit server UUID>"},
      {"99999999999999999999@x", "LookupByGerritEmail: \"99999999999999999999@x\" is not of the form <Gerrit User ID>@<Gerrit server UUID>"},
  };
  for (const Case& c : cases) {
    // Fetching is allowed on purpose: an identity that got past the parsing would file a
    // placeholder and query the server, and the two checks after the loop would show it.
    EXPECT_EQ(a->LookupByGerritEmail(rt::Background(), c.identity, true).status().message(), c.err) << c.identity;
  }
  EXPECT_EQ(a->accounts().size(), 4u);
  EXPECT_EQ(AccountQueries(), 0);
  // The id is the part before the last at sign, with an optional sign.
  EXPECT_FALSE(a->LookupByGerritEmail(rt::Background(), "101@odd@gerrittest", true).ok());
  // The sign is dropped in parsing, so this finds 101. Its stored address differs from the
  // identity, so it isn't taken for a placeholder.
  auto ok = a->LookupByGerritEmail(rt::Background(), "+101@gerrittest", true);
  ASSERT_TRUE(ok.ok()) << ok.status();
  EXPECT_EQ(ok->NumericID, 101);
}

TEST_F(AccountsTest, UndecodableFilesAndFailedRefreshesLeaveTheFileWhole) {
  const std::string path = dir_.path() + "/accounts";
  // The last case is a real encoding cut to five bytes. Initialize can read each of these files,
  // so it must report the decoding error and not fall back to a fetch.
  for (const std::string& junk : {std::string("not cbor at all"), std::string("\x82\x61x\xa0", 4),
                                  EncodeAccounts({}).substr(0, 5)}) {
    ASSERT_TRUE(rt::WriteFile(path, junk).ok());
    absl::Status s = New()->Initialize(rt::Background());
    EXPECT_FALSE(s.ok());
    // 19 is the length of "decoding accounts: ", including the final space.
    EXPECT_EQ(std::string(s.message()).substr(0, 19), "decoding accounts: ") << s;
  }
  EXPECT_EQ(AccountQueries(), 0) << "a file that does not decode is no reason to fetch";

  // The server fails on the second page: the error comes back, and the file
  // keeps what it held.
  std::map<int64_t, AccountInfo> before = {{7, AccountInfo{.NumericID = 7, .Name = "Seven", .Email = "s@x"}}};
  ASSERT_TRUE(rt::WriteFile(path, EncodeAccounts(before)).ok());
  auto a = New();
  // The table now holds id 7 alone, so the lookup of 104 below has to refresh.
  ASSERT_TRUE(a->Initialize(rt::Background()).ok());
  EXPECT_EQ(a->accounts().at(7).Name, "Seven");
  // The canned answer matches just the request that starts at offset 2, so the first page still
  // succeeds.
  srv_->SetAnswer("GET", "/accounts/?S=2&o=DETAILS&q=is%3Aactive", 500, "internal error");
  absl::Status s = a->LookupByGerritEmail(rt::Background(), "104@gerrittest", true).status();
  EXPECT_EQ(s.message(), "HTTP status 500 Internal Server Error; internal error") << s;
  auto back = rt::ReadFile(path);
  ASSERT_TRUE(back.ok());
  // By now the placeholder for 104 and the first page are in memory. Equal bytes show that neither
  // reached the file.
  EXPECT_EQ(*back, EncodeAccounts(before));
  auto decoded = DecodeAccounts(*back);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->size(), 1u);
}

TEST(AccountsCachePath, DirectoryIsPrivateUnderTheUsersCache) {
  rt::testutil::TempDir t;
  // The directory "c" does not exist yet, so cachePath has to create the parent as well.
  rt::testutil::ScopedEnv env({{"XDG_CACHE_HOME", t.path() + "/c"}});
  auto p = cachePath();
  ASSERT_TRUE(p.ok()) << p.status();
  EXPECT_EQ(*p, t.path() + "/c/zuorg-yard-cmd-pendlist/accounts");
  struct stat st;
  ASSERT_EQ(stat((t.path() + "/c/zuorg-yard-cmd-pendlist").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

}  // namespace
}  // namespace pendlist
