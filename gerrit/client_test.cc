// The client against the stand-in review server, over HTTP and HTTPS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gerrit/auth.h"
#include "gerrit/client.h"
#include "gerrit/standin/standin.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/net/testing_certs.h"
#include "runtime/status.h"
#include "runtime/task.h"
#include "runtime/testing_tempdir.h"

namespace gerrit {
namespace {

using gerrittest::kGuardLine;
using gerrittest::RecordedRequest;
using gerrittest::Server;
using ::testing::HasSubstr;

rt::Context Ctx() { return rt::Background(); }

// Captures the process log while alive.
class LogCapture {
 public:
  LogCapture() {
    // The sink holds this and may be called from server tasks while a test reads, hence the lock
    // around lines_.
    rt::log::SetOutput([this](std::string_view line) {
      absl::MutexLock l(&mu_);
      lines_.emplace_back(line);
    });
  }
  // Detaches the sink in the destructor's body, before mu_ and lines_ are destroyed, so that no
  // later log line reaches a dead object.
  ~LogCapture() { rt::log::SetOutput(nullptr); }
  std::vector<std::string> lines() {
    absl::MutexLock l(&mu_);
    return lines_;
  }

 private:
  absl::Mutex mu_;
  std::vector<std::string> lines_;
};

// A test authority and a certificate for 127.0.0.1, made with the openssl
// command line once per test run.
struct TestPKI {
  std::string ca_pem;
  rt::tls::Certificate cert;
  // Empty on success; otherwise the reason with which SetUp skips the HTTPS run.
  std::string err;
};

const TestPKI& PKI() {
  // A function-local static runs the lambda on first use only; a failure is stored in err and not
  // retried, so every HTTPS test skips with the same reason. Plain HTTP runs never call it.
  static const TestPKI* pki = [] {
    auto* p = new TestPKI;
    rt::tls::testing::TestPKI ca;  // its directory goes when this returns
    if (!ca.Init()) {
      p->err = "openssl not installed or failed";
      return p;
    }
    p->ca_pem = ca.ca_pem;
    p->cert = ca.Issue("srv", {"IP:127.0.0.1"});
    if (p->cert.cert_pem.empty()) p->err = "openssl could not issue the server certificate";
    return p;
  }();
  return *pki;
}

// Runs each test over plain HTTP and over HTTPS.
class ClientTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    gerrittest::Options opts{.username = "bot", .password = "s3cret", .cookie_name = "o", .cookie_value = "git-bot=1"};
    if (GetParam()) {
      // GTEST_SKIP leaves SetUp, and googletest then does not run the test body, so nothing
      // touches the null srv_.
      if (!PKI().err.empty()) GTEST_SKIP() << PKI().err;
      opts.tls = PKI().cert;
    }
    auto srv = Server::Start(opts);
    ASSERT_TRUE(srv.ok()) << srv.status();
    srv_ = *std::move(srv);
    // Guards the parameterisation itself: without it an HTTPS run that fell back to plain HTTP
    // would pass unnoticed.
    ASSERT_EQ(absl::StartsWith(srv_->URL(), "https://"), GetParam());
  }

  std::shared_ptr<Client> NewTestClient(AuthPtr auth) {
    // The added "/" puts NewClient's trimming to use in every test: if it stayed, the request
    // paths checked below would begin with "//".
    auto c = NewClient(srv_->URL() + "/", std::move(auth));
    if (GetParam()) {
      rt::http::ClientOptions o;
      // Over HTTPS the client gets the test authority as a root; over HTTP HTTPClient stays empty
      // and the default client is used.
      o.tls.root_cas_pem = PKI().ca_pem;
      c->HTTPClient = std::make_shared<rt::http::Client>(o);
    }
    return c;
  }

  // The only request received since the last call.
  RecordedRequest Last() {
    // Reads and clears in one go, so each call covers a single operation. Tests that sent
    // something without calling this must clear the list first. An empty list fails the
    // expectation but returns a blank record instead of reading back() of an empty vector.
    auto reqs = srv_->Requests();
    srv_->ClearRequests();
    EXPECT_EQ(reqs.size(), 1u);
    return reqs.empty() ? RecordedRequest{} : reqs.back();
  }

  // Many later expectations rest on these records: two NEW changes on master, project "zu" with
  // two branches, two accounts, and the hashtag "old".
  void AddSampleData() {
    ChangeInfo c;
    c.ID = "zu~master~I0123";
    c.ChangeNumber = 123;
    c.ChangeID = "I0123";
    c.Project = "zu";
    c.Branch = "master";
    c.Status = "NEW";
    c.Subject = "all: fix everything";
    c.Hashtags = {"old"};
    srv_->AddChange(c);
    // The copy keeps branch, status and hashtags, so both changes match the same query; its "/" in
    // ID and project exercises path escaping.
    ChangeInfo slash = c;
    slash.ID = "zu/net~master~I77";
    slash.ChangeNumber = 77;
    slash.ChangeID = "I77";
    slash.Project = "zu/net";
    srv_->AddChange(slash);
    srv_->SetFiles("123", "current", {{"a.zu", std::make_shared<FileInfo>(FileInfo{.LinesInserted = 3})}});
    ReviewerInfo rv;
    rv.NumericID = 5;
    rv.Approvals = {{"Code-Review", "+2"}};
    srv_->SetReviewers("123", {rv});
    srv_->AddProject({.Name = "zu", .Description = "the toolchain"});
    srv_->AddProject({.Name = "zu/net"});
    srv_->AddBranch("zu", {.Ref = "refs/heads/master", .Revision = "aaaa"});
    srv_->AddBranch("zu", {.Ref = "refs/heads/release-branch.zu1.2", .Revision = "bbbb"});
    srv_->AddTag("zu", {.Ref = "refs/tags/v1", .Revision = "cccc"});
    srv_->AddAccount({.NumericID = 1000, .Name = "Zu Bot", .Email = "bot@zu.example", .Username = "bot"});
    srv_->AddAccount({.NumericID = 1001, .Name = "Gopher", .Email = "g@zu.example", .Username = "g"});
    srv_->AddGroup("release team", {.ID = "abc123", .GroupID = 9}, {{.NumericID = 1001}});
  }

  std::unique_ptr<Server> srv_;
};

TEST_P(ClientTest, AuthModes) {
  AddSampleData();
  // Anonymous: no "/a", no credentials.
  auto anon = NewTestClient(NoAuth());
  ASSERT_TRUE(anon->GetChangeDetail(Ctx(), "123").ok());
  RecordedRequest r = Last();
  EXPECT_EQ(r.path, "/changes/123/detail");
  EXPECT_FALSE(r.header.Has("Authorization"));
  EXPECT_FALSE(r.header.Has("Cookie"));

  // Basic: "/a" in front and the credentials (RFC 7617).
  auto basic = NewTestClient(BasicAuth("bot", "s3cret"));
  ASSERT_TRUE(basic->GetChangeDetail(Ctx(), "123").ok());
  r = Last();
  EXPECT_EQ(r.path, "/a/changes/123/detail");
  EXPECT_EQ(r.header.Get("Authorization"), "Basic Ym90OnMzY3JldA==");
  EXPECT_TRUE(r.authenticated);

  // A wrong password: the server's refusal comes back as an HTTPError.
  auto wrong = NewTestClient(BasicAuth("bot", "nope"));
  auto res = wrong->GetChangeDetail(Ctx(), "123");
  auto he = AsHTTPError(res.status());
  ASSERT_TRUE(he.has_value()) << res.status();
  EXPECT_EQ(he->Res.status_code, 401);
  // Error() joins "HTTP status ", the status "401 Unauthorized", "; " and the body
  // "Unauthorized\n".
  EXPECT_EQ(res.status().message(), "HTTP status 401 Unauthorized; Unauthorized\n");
  srv_->ClearRequests();
}

// Every operation sends the method, target and body given for it.
TEST_P(ClientTest, RequestsOfEachOperation) {
  AddSampleData();
  auto c = NewTestClient(BasicAuth("bot", "s3cret"));
  // One row per request shape. The rows share one server and run in order, so edits such as added
  // hashtags or the abandoned change are in place for the rows after them.
  struct Case {
    std::string name;
    std::function<absl::Status()> op;
    // uri is the raw target, so escapes stay visible; an empty body also means that no
    // Content-Type may be sent.
    std::string method, uri, body;
  } cases[] = {
      {"QueryChanges", [&] { return c->QueryChanges(Ctx(), "status:open").status(); }, "GET",
       "/a/changes/?q=status%3Aopen", ""},
      {"QueryChanges options",
       [&] {
         // Expected keys are in byte order, capitals first: S, n, o, q. The two Fields become two
         // o pairs in the order given.
         return c->QueryChanges(Ctx(), "status:open",
                                QueryChangesOpt{.N = 25, .Start = 50, .Fields = {"CURRENT_REVISION", "MESSAGES"}})
             .status();
       },
       "GET", "/a/changes/?S=50&n=25&o=CURRENT_REVISION&o=MESSAGES&q=status%3Aopen", ""},
      {"QueryChanges empty q, negative N", [&] { return c->QueryChanges(Ctx(), "", QueryChangesOpt{.N = -1}).status(); },
       "GET", "/a/changes/?n=-1&q=", ""},
      {"GetChange", [&] { return c->GetChange(Ctx(), "123", QueryChangesOpt{.N = 2, .Start = 9, .Fields = {"X"}}).status(); },
       "GET", "/a/changes/123?n=2&o=X", ""},
      // The URL formed ends in a bare "?"; the empty query is not sent.
      {"GetChangeDetail", [&] { return c->GetChangeDetail(Ctx(), "123").status(); }, "GET",
       "/a/changes/123/detail", ""},
      {"GetChangeDetail fields",
       [&] { return c->GetChangeDetail(Ctx(), "123", QueryChangesOpt{.N = 3, .Fields = {"MESSAGES"}}).status(); },
       "GET", "/a/changes/123/detail?o=MESSAGES", ""},
      {"ListFiles", [&] { return c->ListFiles(Ctx(), "123", "current").status(); }, "GET",
       "/a/changes/123/revisions/current/files", ""},
      {"SetReview",
       [&] {
         return c->SetReview(Ctx(), "123", "current",
                             ReviewInput{.Message = "TryBots beginning", .Labels = {{"TryBot-Result", 1}}});
       },
       "POST", "/a/changes/123/revisions/current/review",
       "{\n  \"message\": \"TryBots beginning\",\n  \"labels\": {\n    \"TryBot-Result\": 1\n  }\n}"},
      {"ListReviewers", [&] { return c->ListReviewers(Ctx(), "123").status(); }, "GET", "/a/changes/123/reviewers",
       ""},
      {"AddHashtags", [&] { return c->AddHashtags(Ctx(), "123", "wait-release").status(); }, "POST",
       "/a/changes/123/hashtags", "{\n  \"add\": [\n    \"wait-release\"\n  ],\n  \"remove\": null\n}"},
      {"RemoveHashtags", [&] { return c->RemoveHashtags(Ctx(), "123", "old").status(); }, "POST",
       "/a/changes/123/hashtags", "{\n  \"add\": null,\n  \"remove\": [\n    \"old\"\n  ]\n}"},
      {"GetHashtags", [&] { return c->GetHashtags(Ctx(), "123").status(); }, "GET", "/a/changes/123/hashtags", ""},
      {"AbandonChange", [&] { return c->AbandonChange(Ctx(), "123"); }, "POST", "/a/changes/123/abandon", "{}"},
      {"ListProjects", [&] { return c->ListProjects(Ctx()).status(); }, "GET", "/a/projects/", ""},
      {"CreateProject", [&] { return c->CreateProject(Ctx(), "newproj").status(); }, "PUT", "/a/projects/newproj",
       "{}"},
      {"CreateProject input",
       [&] { return c->CreateProject(Ctx(), "newproj2", ProjectInput{.Description = "d & e"}).status(); }, "PUT",
       "/a/projects/newproj2", "{\n  \"description\": \"d \\u0026 e\"\n}"},
      {"GetProjectInfo", [&] { return c->GetProjectInfo(Ctx(), "zu").status(); }, "GET", "/a/projects/zu", ""},
      {"GetProjectBranches", [&] { return c->GetProjectBranches(Ctx(), "zu").status(); }, "GET",
       "/a/projects/zu/branches/", ""},
      {"GetProjectTags", [&] { return c->GetProjectTags(Ctx(), "zu").status(); }, "GET", "/a/projects/zu/tags/", ""},
      {"GetAccountInfo", [&] { return c->GetAccountInfo(Ctx(), "self").status(); }, "GET", "/a/accounts/self", ""},
      {"QueryAccounts",
       [&] { return c->QueryAccounts(Ctx(), "is:active", QueryAccountsOpt{.Start = 1, .Fields = {"DETAILS"}}).status(); },
       "GET", "/a/accounts/?S=1&o=DETAILS&q=is%3Aactive", ""},
      {"GetProjects", [&] { return c->GetProjects(Ctx(), "master").status(); }, "GET",
       "/a/projects/?b=master&format=JSON", ""},
      {"GetGroups", [&] { return c->GetGroups(Ctx()).status(); }, "GET", "/a/groups/", ""},
      {"GetGroupMembers", [&] { return c->GetGroupMembers(Ctx(), "abc123").status(); }, "GET",
       "/a/groups/abc123/members", ""},
      // Identifiers from outside data are escaped; ordinary ones are not.
      {"account by e-mail", [&] { return c->GetAccountInfo(Ctx(), "g@zu.example").status(); }, "GET",
       "/a/accounts/g@zu.example", ""},
      {"escaped change id", [&] { return c->GetChangeDetail(Ctx(), "zu/net~master~I77").status(); }, "GET",
       "/a/changes/zu%2Fnet~master~I77/detail", ""},
      {"escaped project", [&] { return c->GetProjectInfo(Ctx(), "zu/net").status(); }, "GET",
       "/a/projects/zu%2Fnet", ""},
      {"escaped group", [&] { return c->GetGroupMembers(Ctx(), "release team").status(); }, "GET",
       "/a/groups/release%20team/members", ""},
      {"escaped branch", [&] { return c->GetProjects(Ctx(), "x&format=TEXT").status(); }, "GET",
       "/a/projects/?b=x%26format%3DTEXT&format=JSON", ""},
      {"escaped path tricks", [&] { return c->GetAccountInfo(Ctx(), "../groups/?").status(); }, "GET",
       "/a/accounts/..%2Fgroups%2F%3F", ""},
  };
  // Last() expects a list with a single request in it, so the loop must start from an empty one.
  srv_->ClearRequests();
  for (const auto& tc : cases) {
    absl::Status s = tc.op();
    // These two name things that the sample data lacks; for them only the request is checked, not
    // the result.
    if (tc.name != "escaped branch" && tc.name != "escaped path tricks") {
      EXPECT_TRUE(s.ok()) << tc.name << ": " << s;
    }
    RecordedRequest r = Last();
    EXPECT_EQ(r.method, tc.method) << tc.name;
    EXPECT_EQ(r.request_uri, tc.uri) << tc.name;
    EXPECT_EQ(r.body, tc.body) << tc.name;
    // do_ sets the header just when a body is given, even for "{}"; a missing header reads as "".
    EXPECT_EQ(r.header.Get("Content-Type"), tc.body.empty() ? "" : "application/json") << tc.name;
  }
}

TEST_P(ClientTest, Results) {
  AddSampleData();
  auto c = NewTestClient(BasicAuth("bot", "s3cret"));

  // Both sample changes match, so N = 1 cuts the answer to one record, which then carries
  // MoreChanges.
  auto changes = c->QueryChanges(Ctx(), "status:open branch:master", QueryChangesOpt{.N = 1});
  ASSERT_TRUE(changes.ok()) << changes.status();
  ASSERT_EQ(changes->size(), 1u);
  EXPECT_EQ((*changes)[0]->ChangeNumber, 123);
  EXPECT_TRUE((*changes)[0]->MoreChanges);

  auto files = c->ListFiles(Ctx(), "123", "current");
  ASSERT_TRUE(files.ok());
  EXPECT_EQ(files->at("a.zu")->LinesInserted, 3);

  auto reviewers = c->ListReviewers(Ctx(), "123");
  ASSERT_TRUE(reviewers.ok());
  ASSERT_EQ(reviewers->size(), 1u);
  EXPECT_EQ((*reviewers)[0].NumericID, 5);
  EXPECT_EQ((*reviewers)[0].Approvals.at("Code-Review"), "+2");

  // The vector overload, with tags out of order. The answer is the full set after the edit,
  // sorted, with "old" from the sample data in it.
  auto tags = c->AddHashtags(Ctx(), "123", std::vector<std::string>{"wait-release", "a"});
  ASSERT_TRUE(tags.ok());
  EXPECT_EQ(*tags, (std::vector<std::string>{"a", "old", "wait-release"}));
  tags = c->RemoveHashtags(Ctx(), "123", "old", "a");
  ASSERT_TRUE(tags.ok());
  EXPECT_EQ(*tags, (std::vector<std::string>{"wait-release"}));
  // A separate request, showing that the server kept the edits; on failure value_or gives an empty
  // list, which fails the comparison.
  EXPECT_EQ(c->GetHashtags(Ctx(), "123").value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"wait-release"}));

  ASSERT_TRUE(c->SetReview(Ctx(), "123", "current", ReviewInput{.Message = "ok", .Labels = {{"TryBot-Result", 1}}})
                  .ok());
  auto reviews = srv_->Reviews();
  ASSERT_EQ(reviews.size(), 1u);
  EXPECT_EQ(reviews[0].review.Labels.at("TryBot-Result"), 1);

  ASSERT_TRUE(c->AbandonChange(Ctx(), "123", "obsolete").ok());
  EXPECT_EQ(srv_->Change("123")->Status, "ABANDONED");
  auto again = c->AbandonChange(Ctx(), "123");
  // Without an HTTPError value_or supplies status code 0, so a wrong kind of error shows as a
  // mismatch and does not stop the test.
  EXPECT_EQ(AsHTTPError(again).value_or(HTTPError{}).Res.status_code, 409);

  // Success here depends on 201, which the call expects in place of do_'s default of 200.
  auto created = c->CreateProject(Ctx(), "fresh", ProjectInput{.Parent = "zu"});
  ASSERT_TRUE(created.ok()) << created.status();
  EXPECT_EQ(created->Parent, "zu");
  auto info = c->GetProjectInfo(Ctx(), "zu/net");
  ASSERT_TRUE(info.ok()) << info.status();
  EXPECT_EQ(info->Name, "zu/net");

  auto branches = c->GetProjectBranches(Ctx(), "zu");
  ASSERT_TRUE(branches.ok());
  EXPECT_EQ(branches->size(), 2u);
  EXPECT_EQ(branches->at("refs/heads/master").Revision, "aaaa");

  // Just one of the two projects has this branch. Its Branches map is keyed by the short name,
  // whereas GetProjectBranches above uses the full ref.
  auto projects = c->GetProjects(Ctx(), "release-branch.zu1.2");
  ASSERT_TRUE(projects.ok()) << projects.status();
  ASSERT_EQ(projects->size(), 1u);
  EXPECT_EQ(projects->at("zu")->Branches.at("release-branch.zu1.2"), "bbbb");

  auto self = c->GetAccountInfo(Ctx(), "self");
  ASSERT_TRUE(self.ok());
  EXPECT_EQ(self->Email, "bot@zu.example");
  auto accounts = c->QueryAccounts(Ctx(), "is:active", QueryAccountsOpt{.N = 1, .Fields = {"DETAILS"}});
  ASSERT_TRUE(accounts.ok());
  ASSERT_EQ(accounts->size(), 1u);
  EXPECT_TRUE((*accounts)[0]->MoreAccounts);

  auto groups = c->GetGroups(Ctx());
  ASSERT_TRUE(groups.ok());
  EXPECT_EQ(groups->at("release team")->Name, "release team");  // filled in from the key
  auto members = c->GetGroupMembers(Ctx(), "release team");
  ASSERT_TRUE(members.ok());
  ASSERT_EQ(members->size(), 1u);
  EXPECT_EQ((*members)[0].NumericID, 1001);
}

TEST_P(ClientTest, ReshapedAnswers) {
  auto c = NewTestClient(NoAuth());
  // Five entries go in and two come out: "All-Projects" is dropped by ID, "ro" by its state and
  // "none" for having no state at all.
  srv_->SetAnswer("GET", "/projects/", 200,
                  absl::StrCat(kGuardLine, R"({"All-Projects": {"id": "All-Projects", "state": "ACTIVE"},
                    "b": {"id": "b", "state": "ACTIVE"}, "a": {"id": "a", "state": "ACTIVE"},
                    "ro": {"id": "ro", "state": "READ_ONLY"}, "none": {"id": "none"}})"));
  auto projects = c->ListProjects(Ctx());
  ASSERT_TRUE(projects.ok()) << projects.status();
  ASSERT_EQ(projects->size(), 2u);
  EXPECT_EQ((*projects)[0].ID, "a");
  EXPECT_EQ((*projects)[1].ID, "b");
  EXPECT_EQ((*projects)[0].Name, "");  // the key is not copied

  // Three entries with two distinct refs: the third replaces the first.
  srv_->SetAnswer("GET", "/projects/p/tags/", 200,
                  absl::StrCat(kGuardLine, R"([{"ref": "refs/tags/v1", "revision": "first"},
                    {"ref": "refs/tags/v2", "revision": "x"}, {"ref": "refs/tags/v1", "revision": "later"}])"));
  auto tags = c->GetProjectTags(Ctx(), "p");
  ASSERT_TRUE(tags.ok()) << tags.status();
  EXPECT_EQ(tags->size(), 2u);
  EXPECT_EQ(tags->at("refs/tags/v1").Revision, "later");

  // A record without a name takes its key, one with a name keeps it, and a null record must not
  // make the call fail.
  srv_->SetAnswer("GET", "/groups/", 200,
                  absl::StrCat(kGuardLine, R"({"a": {"id": "1"}, "b": {"id": "2", "name": "own"}, "c": null})"));
  auto groups = c->GetGroups(Ctx());
  ASSERT_TRUE(groups.ok()) << groups.status();
  EXPECT_EQ(groups->at("a")->Name, "a");
  EXPECT_EQ(groups->at("b")->Name, "own");
}

TEST_P(ClientTest, NotFoundAndStatusMismatch) {
  AddSampleData();
  auto c = NewTestClient(BasicAuth("bot", "s3cret"));
  auto ch = c->GetChange(Ctx(), "999");
  // Equality covers message and payload too, so GetChange has replaced the HTTPError by the fixed
  // value; GetChangeDetail below passes it through.
  EXPECT_EQ(ch.status(), ErrChangeNotExist());
  auto detail = c->GetChangeDetail(Ctx(), "999");
  auto he = AsHTTPError(detail.status());
  ASSERT_TRUE(he.has_value()) << detail.status();
  EXPECT_EQ(he->Res.status_code, 404);
  EXPECT_EQ(he->Res.status, "404 Not Found");
  EXPECT_EQ(he->Body, "Not found: 999\n");
  EXPECT_TRUE(absl::IsNotFound(detail.status()));
  EXPECT_EQ(c->GetProjectInfo(Ctx(), "nope").status(), ErrProjectNotExist());

  // Another success code than the expected one is an error too.
  srv_->SetAnswer("PUT", "/projects/p200", 200, absl::StrCat(kGuardLine, "{}"));
  auto created = c->CreateProject(Ctx(), "p200");
  EXPECT_EQ(AsHTTPError(created.status()).value_or(HTTPError{}).Res.status_code, 200);
  // SetAnswer takes the path without "/a", although this client's requests carry it. Here a 201
  // arrives where 200 is wanted.
  srv_->SetAnswer("GET", "/accounts/x", 201, absl::StrCat(kGuardLine, "{}"));
  auto acct = c->GetAccountInfo(Ctx(), "x");
  EXPECT_EQ(AsHTTPError(acct.status()).value_or(HTTPError{}).Res.status_code, 201);
  EXPECT_THAT(std::string(acct.status().message()), HasSubstr("HTTP status 201 Created; "));

  // An error body is cut at 4096 bytes; the prefix a caller adds keeps
  // the record.
  std::string big(10000, 'x');
  // Index 4095 is the last byte that fits the limit; finding 'y' at the end of a 4096-byte Body
  // pins the cut to the exact byte.
  big[4095] = 'y';
  srv_->SetAnswer("GET", "/accounts/big", 500, big);
  auto res = c->GetAccountInfo(Ctx(), "big");
  auto e = AsHTTPError(rt::Prefix("looking up", res.status()));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->Body.size(), 4096u);
  EXPECT_EQ(e->Body.back(), 'y');
  // Reaching the limit is a normal end of the copy, not a read failure.
  EXPECT_TRUE(e->BodyErr.ok());
  EXPECT_EQ(e->Error(), "HTTP status 500 Internal Server Error; " + big.substr(0, 4096));
  EXPECT_EQ(res.status().message(), e->Error());
}

// Feeds canned bodies with the expected status, so each outcome comes from BodyBuf and the JSON
// decoding. Three rows mark the buffer's limits: 5000 bytes hold no line feed in the first 4096;
// 4095 bytes plus the line feed fill it exactly, so the value must come from a refill by
// underflow; a body without a line feed runs to its end.
TEST_P(ClientTest, GuardLineAndBody) {
  auto c = NewTestClient(NoAuth());
  struct Case {
    std::string name, body, err;  // err: substring; empty for success
  } cases[] = {
      {"empty body", "", "EOF"},
      {"one line, no guard", "{\"_account_id\": 1}", "EOF"},
      {"guard over 4096 bytes", std::string(5000, ')') + "\n{}", "buffer full"},
      {"guard of 4095 bytes", std::string(4095, ')') + "\n{\"_account_id\": 7}", ""},
      {"value after a guard of any text", "anything\n{\"_account_id\": 7}", ""},
      {"bytes after the value are not read", ")]}'\n{\"_account_id\": 7} trailing garbage", ""},
      {"truncated JSON", ")]}'\n{\"_account_id\": 7", "json: "},
      {"wrong shape", ")]}'\n[1, 2]", "cannot unmarshal array"},
      {"guard only", ")]}'\n", "json: "},
  };
  for (const auto& tc : cases) {
    srv_->SetAnswer("GET", "/accounts/x", 200, tc.body);
    auto a = c->GetAccountInfo(Ctx(), "x");
    if (tc.err.empty()) {
      ASSERT_TRUE(a.ok()) << tc.name << ": " << a.status();
      EXPECT_EQ(a->NumericID, 7) << tc.name;
    } else {
      ASSERT_FALSE(a.ok()) << tc.name;
      // An HTTPError stands for a wrong status only; with a 200 a read or decode failure must stay
      // distinguishable from it.
      EXPECT_FALSE(AsHTTPError(a.status()).has_value()) << tc.name;
      EXPECT_THAT(std::string(a.status().message()), HasSubstr(tc.err)) << tc.name;
    }
  }
}

TEST_P(ClientTest, OptionRecordsAndCancellation) {
  AddSampleData();
  auto c = NewTestClient(NoAuth());
  srv_->ClearRequests();
  QueryChangesOpt o;
  // The variadic templates accept two option structs, so the count is checked at run time, before
  // a request goes out.
  EXPECT_EQ(c->QueryChanges(Ctx(), "q", o, o).status().message(), "only 1 option struct supported");
  EXPECT_EQ(c->GetChange(Ctx(), "123", o, o).status().message(), "only 1 option struct supported");
  EXPECT_EQ(c->GetChangeDetail(Ctx(), "123", o, o).status().message(), "only 1 option struct supported");
  EXPECT_EQ(c->QueryAccounts(Ctx(), "q", QueryAccountsOpt{}, QueryAccountsOpt{}).status().message(),
            "only 1 option struct supported");
  EXPECT_TRUE(srv_->Requests().empty()) << "nothing is sent";

  auto [ctx, cancel] = rt::WithCancel(Ctx());
  // Cancelled before the call, so the outcome does not depend on timing. do_ returns the
  // transport's status unchanged, which keeps the Cancelled code.
  cancel();
  auto res = c->GetChangeDetail(ctx, "123");
  EXPECT_TRUE(absl::IsCancelled(res.status())) << res.status();
}

TEST_P(ClientTest, GitCookieFile) {
  AddSampleData();
  rt::testutil::TempDir tmp("gerrittest");
  const std::string& dir = tmp.path();
  std::string file = dir + "/.gitcookies";
  std::string secure_flag = GetParam() ? "TRUE" : "true";  // "true" is not secure: sent over http too
  // The first two entries are meant to be sent. Each of the others fails in one way: six fields, a
  // non-numeric expiry, an expiry in the past, a path that does not cover the request, another
  // host.
  std::string contents = absl::StrCat(
      "# comment line\n",
      "127.0.0.1\tFALSE\t/\t", secure_flag, "\t2147483647\to\tgit-bot=1\r\n",  // a CR stays in the value
      "127.0.0.1\tFALSE\t/a\tFALSE\t2147483647\tscoped\ton-a\n",
      "127.0.0.1\tFALSE\t/\tFALSE\t2147483647\tsix-fields\n",
      "127.0.0.1\tFALSE\t/\tFALSE\tnever\tword\tx\n",
      "127.0.0.1\tFALSE\t/\tFALSE\t0\texpired\tx\n",
      "127.0.0.1\tFALSE\t/b\tFALSE\t2147483647\tother-path\tx\n",
      "elsewhere.zu.example\tFALSE\t/\tFALSE\t2147483647\tforeign\tx\n");
  ASSERT_TRUE(rt::WriteFile(file, contents).ok());
  auto c = NewTestClient(GitCookieFileAuth(file));
  srv_->ClearRequests();
  // The CR kept from the first entry must not appear in the header: the expected text ends in
  // "git-bot=1".
  auto res = c->GetChangeDetail(Ctx(), "123");
  ASSERT_TRUE(res.ok()) << res.status();
  RecordedRequest r = Last();
  EXPECT_EQ(r.path, "/a/changes/123/detail");
  // Longer paths first: the cookie scoped to "/a" matches the request's
  // own path.
  EXPECT_EQ(r.header.Get("Cookie"), "scoped=on-a; o=git-bot=1");
  EXPECT_TRUE(r.authenticated);
  EXPECT_FALSE(r.header.Has("Authorization"));

  // The file is read once: changing it later changes nothing.
  ASSERT_TRUE(rt::WriteFile(file, "").ok());
  ASSERT_TRUE(c->GetChangeDetail(Ctx(), "123").ok());
  EXPECT_EQ(Last().header.Get("Cookie"), "scoped=on-a; o=git-bot=1");
}

TEST_P(ClientTest, SharedByManyTasks) {
  // One Client, first used by many tasks at once: the cookie file is
  // loaded once and every request carries its cookie.
  AddSampleData();
  rt::testutil::TempDir tmp("gerrittest");
  const std::string& dir = tmp.path();
  std::string file = dir + "/.gitcookies";
  ASSERT_TRUE(rt::WriteFile(file, "127.0.0.1\tFALSE\t/\tFALSE\t2147483647\to\tgit-bot=1\n").ok());
  auto c = NewTestClient(GitCookieFileAuth(file));
  srv_->ClearRequests();
  // 40 calls in all: odd tasks fetch the change, even ones post a review, which makes 4 * 5 = 20
  // reviews.
  constexpr int kTasks = 8, kEach = 5;
  std::atomic<int> ok{0};
  {
    rt::TaskGroup g;
    for (int i = 0; i < kTasks; i++) {
      // i is captured by value since the loop goes on changing it; the rest outlives the inner
      // scope.
      EXPECT_TRUE(g.Spawn([&, i] {
        for (int j = 0; j < kEach; j++) {
          // Both branches need one type, so a successful review is represented by a StatusOr
          // holding a null pointer; just ok() is looked at.
          auto res = i % 2 ? c->GetChangeDetail(Ctx(), "123")
                           : c->SetReview(Ctx(), "123", "current", ReviewInput{.Message = "m"}).ok()
                                 ? absl::StatusOr<std::shared_ptr<ChangeInfo>>(nullptr)
                                 : absl::UnknownError("review failed");
          ok += res.ok();
        }
      }).ok());
    }
  }
  EXPECT_EQ(ok.load(), kTasks * kEach);
  auto reqs = srv_->Requests();
  ASSERT_EQ(reqs.size(), static_cast<size_t>(kTasks * kEach));
  for (const auto& r : reqs) EXPECT_TRUE(r.authenticated) << r.request_uri;
  EXPECT_EQ(srv_->Reviews().size(), static_cast<size_t>(kTasks / 2 * kEach));
}

TEST_P(ClientTest, SecureCookieOnlyOverHTTPS) {
  AddSampleData();
  rt::testutil::TempDir tmp("gerrittest");
  const std::string& dir = tmp.path();
  std::string file = dir + "/.gitcookies";
  // The fourth field is TRUE, which limits the cookie to HTTPS.
  ASSERT_TRUE(rt::WriteFile(file, "127.0.0.1\tFALSE\t/\tTRUE\t2147483647\to\tgit-bot=1\n").ok());
  auto c = NewTestClient(GitCookieFileAuth(file));
  srv_->ClearRequests();
  auto res = c->GetChangeDetail(Ctx(), "123");
  RecordedRequest r = Last();
  if (GetParam()) {
    EXPECT_TRUE(res.ok()) << res.status();
    EXPECT_EQ(r.header.Get("Cookie"), "o=git-bot=1");
  } else {
    EXPECT_EQ(AsHTTPError(res.status()).value_or(HTTPError{}).Res.status_code, 401);
    EXPECT_FALSE(r.header.Has("Cookie"));
  }
}

// Pins down that a failed load is remembered: both requests go out under "/a" without a cookie and
// are refused, though the file exists by the second.
TEST_P(ClientTest, MissingCookieFile) {
  AddSampleData();
  rt::testutil::TempDir tmp("gerrittest");
  const std::string& dir = tmp.path();
  std::string file = dir + "/.gitcookies";
  auto c = NewTestClient(GitCookieFileAuth(file));
  srv_->ClearRequests();
  LogCapture log;
  for (int i = 0; i < 2; i++) {
    auto res = c->GetChangeDetail(Ctx(), "123");
    EXPECT_EQ(AsHTTPError(res.status()).value_or(HTTPError{}).Res.status_code, 401);
    RecordedRequest r = Last();
    EXPECT_EQ(r.path, "/a/changes/123/detail");
    EXPECT_FALSE(r.header.Has("Cookie"));
    // Written between the two requests; a second load would find a valid cookie and the next pass
    // would no longer get 401.
    if (i == 0) { ASSERT_TRUE(rt::WriteFile(file, "127.0.0.1\tFALSE\t/\tFALSE\t2147483647\to\tgit-bot=1\n").ok()); }
  }
  // One line per request (other lines may come from the server's side).
  int n = 0;
  for (const auto& l : log.lines()) n += absl::StrContains(l, "Error loading cookie file: ");
  EXPECT_EQ(n, 2);
}

// false is plain HTTP, true HTTPS; the name function makes tests read as
// "Transport/ClientTest.Results/HTTPS".
INSTANTIATE_TEST_SUITE_P(Transport, ClientTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "HTTPS" : "HTTP"; });

TEST(GitCookies, StorageAndMatching) {
  // A fixed clock between the two expiry values used, 1600000000 and 2000000000, keeps the result
  // independent of the day the test runs.
  const absl::Time now = absl::FromUnixSeconds(1'700'000'000);
  // The rows probe storage rules: "Review.Zu.Example" replaces the earlier host cookie despite its
  // capitals, an expired row deletes "gone", a row without a domain is dropped, the path
  // "not-absolute" ends up matching "/" as well, and a leading "+" in the expiry and surplus
  // fields are accepted.
  auto jar = parseGitCookies(
      ".zu.example\tTRUE\t/\tTRUE\t2000000000\tdomain\td\n"
      "review.zu.example\tFALSE\t/\tFALSE\t2000000000\thost\th\n"
      "review.zu.example\tFALSE\tnot-absolute\tFALSE\t2000000000\trelpath\tr\n"
      "Review.Zu.Example\tFALSE\t/\tFALSE\t2000000000\thost\treplaced\n"
      "review.zu.example\tFALSE\t/\tFALSE\t2000000000\tgone\tx\n"
      "review.zu.example\tFALSE\t/\tFALSE\t1600000000\tgone\tx\n"
      "\tFALSE\t/\tFALSE\t2000000000\tnodomain\tx\n"
      "review.zu.example\tFALSE\t/\tFALSE\t+2000000000\tsigned\tx\textra\tfields\n",
      now);
  auto names = [&](const std::string& url) {
    auto u = rt::http::ParseURL(url);
    EXPECT_TRUE(u.ok());
    std::vector<std::string> out;
    for (const auto& c : jar->Cookies(*u)) out.push_back(c.name + "=" + c.value);
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(names("https://review.zu.example/a/changes/"), (V{"domain=d", "host=replaced", "relpath=r", "signed=x"}));
  // Over http the secure "domain" cookie is left out; the host compares without regard to case.
  EXPECT_EQ(names("http://REVIEW.zu.example/"), (V{"host=replaced", "relpath=r", "signed=x"}));
  // A leading dot covers the bare domain and any depth below it, but not "notzu.example", which
  // merely ends in the same letters.
  EXPECT_EQ(names("https://zu.example/"), (V{"domain=d"}));
  EXPECT_EQ(names("https://deep.sub.zu.example/"), (V{"domain=d"}));
  EXPECT_EQ(names("https://notzu.example/"), V{});
}

TEST(GitCookies, HeaderSanitising) {
  LogCapture log;
  std::vector<rt::http::Cookie> cookies(4);
  cookies[0].name = "a";
  cookies[0].value = "plain";
  // CR and LF in a name each turn into "-", while the CR in the value is removed.
  cookies[1].name = "b\r\nc";
  cookies[1].value = "v\r";
  cookies[2].name = "d";
  cookies[2].value = "with space,comma";
  cookies[3].name = "e";
  // Quote, semicolon, backslash, 0x01 and 0xff are dropped, which leaves "quote".
  cookies[3].value = "q\"u;o\\te\x01\xff";
  EXPECT_EQ(cookieHeader(cookies), "a=plain; b--c=v; d=\"with space,comma\"; e=quote");
  // The values of b--c and e lost bytes; quoting d loses none, and the altered name does not
  // count.
  EXPECT_EQ(log.lines().size(), 2u) << "one warning per value that lost bytes";
  for (const auto& l : log.lines()) EXPECT_THAT(l, ::testing::Not(HasSubstr("quote"))) << "values are not logged";
  EXPECT_EQ(cookieHeader({}), "");
}

TEST(ClientDeathTest, MultipleOptionalInputsStopTheProgram) {
  auto c = NewClient("http://127.0.0.1:1", NoAuth());
  // The vector overload is the one way to pass two messages, since the shorter overloads take at
  // most one. EXPECT_DEATH runs the call in a child process and matches its stderr.
  EXPECT_DEATH((void)c->AbandonChange(Ctx(), "1", std::vector<std::string>{"a", "b"}),
               "invalid use of multiple message inputs");
  EXPECT_DEATH((void)c->CreateProject(Ctx(), "p", std::vector<ProjectInput>{{}, {}}),
               "invalid use of multiple project inputs");
}

TEST(ClientTest, BaseURLAndTransportFailure) {
  auto c = NewClient("http://127.0.0.1:1/", NoAuth());
  EXPECT_EQ(c->url(), "http://127.0.0.1:1");
  // Nothing listens on port 1: the transport failure comes back as is.
  auto res = c->GetAccountInfo(Ctx(), "self");
  EXPECT_FALSE(res.ok());
  EXPECT_FALSE(AsHTTPError(res.status()).has_value());
  // The bracket is never closed. NewClient does not look at the URL beyond its last character, so
  // the error surfaces with the call, when do_ parses it.
  auto bad = NewClient("http://[::1", NoAuth())->GetAccountInfo(Ctx(), "self");
  EXPECT_FALSE(bad.ok());
}

}  // namespace
}  // namespace gerrit
