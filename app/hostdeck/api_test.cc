// The write API, the log page, the wrappers and the shared helpers, through
// a server on loopback with an embedded store.
#include <filesystem>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "app/hostdeck/app.h"
#include "app/hostdeck/gzipwriter.h"
#include "app/hostdeck/store.h"
#include "app/hostdeck/testing_env.h"
#include "app/hostdeck/testing_store.h"
#include "gtest/gtest.h"
#include "platform/builderkey/builderkey.h"
#include "runtime/http/server.h"
#include "runtime/json/json.h"
#include "runtime/log.h"
#include "runtime/net/conn.h"
#include "runtime/task.h"

namespace hostdeck {
namespace {

namespace docdb = platform::docdb;
namespace http = rt::http;

// Sends real HTTP requests to the handlers and reads the same store directly, so a case can
// compare the answer with what was written. A test typically puts the master key record, starts
// the server with a fixed grid, sends requests through Do and lets WriteError check the answer's
// form before comparing its text. StoredCommit and Count then show the stored state, while log
// lines collect in a string shared under a mutex. The Helpers tests call their functions without a
// server.
const std::string kMaster = "0f1e2d3c4b5a69788796a5b4c3d2e1f000112233";
const std::string kHash = "0123456789abcdef0123456789abcdef01234567";
const std::string kZuHash = "89abcdef0123456789abcdef0123456789abcdef";

class APITest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_.ok());
    // The callback can run on the server's side while the test reads log_, so both sides take
    // log_mu_.
    rt::log::SetOutput([this](std::string_view line) {
      absl::MutexLock l(&log_mu_);
      log_ += line;
    });
  }
  void TearDown() override {
    // The server stops first because its handlers may still log; only then is the callback
    // removed, which holds a pointer to this fixture and must not outlive it.
    env_.Stop();
    rt::log::SetOutput(nullptr);
  }

  void PutMasterKey() {
    docdb::Entity e;
    e.key = key::MasterKeyRecord();
    e.Set("Secret", docdb::Value::String(kMaster));
    ASSERT_TRUE(db_->Put(ctx_, e).ok());
  }

  void Start() {
    ASSERT_TRUE(env_.Start([](http::ResponseWriter& w, http::Request&) {
      w.header().Set("Content-Type", "text/plain");
      // 3000 bytes put this answer over the 1400-byte threshold for compression, which the gzip
      // test relies on.
      w.Write(std::string(3000, 'g')).IgnoreError();
    }));
  }

  using Answer = testing::Env::Answer;
  Answer Do(const std::string& method, const std::string& path, const std::string& body = "",
            const std::string& content_type = "") {
    Answer a = env_.Do(method, path, body, content_type);
    // A transport failure fails the test but still returns the answer; a test that expects a
    // closed connection uses client_ directly.
    EXPECT_TRUE(a.err.ok()) << a.err;
    return a;
  }
  // The "Error" of a write-API answer, after checking its form.
  std::string WriteError(const Answer& a) {
    // Refused writes also answer 200, so the error text alone tells success from failure. A 413
    // answer has to be checked without this helper.
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
    EXPECT_TRUE(absl::StartsWith(a.body, "{\"Response\":null,\"Error\":")) << a.body;
    EXPECT_TRUE(absl::EndsWith(a.body, "}\n")) << a.body;
    auto v = rt::json::Parse(a.body);
    // This text matches no expected error, so the caller's comparison fails and shows the body.
    if (!v.ok()) return "unparsable: " + a.body;
    std::string e;
    EXPECT_TRUE(rt::json::Get(*v, "Error", &e).ok());
    return e;
  }
  std::string ResultQuery(const std::string& key, const std::string& builder, const std::string& version = "1") {
    // Values are joined without URL escaping, so they must not hold characters such as & or #. An
    // empty version sends "version=", which the server reads as 0.
    return absl::StrCat("/result?version=", version, "&key=", key, "&builder=", builder);
  }
  static std::string Body(const std::string& builder, bool ok, const std::string& log = "",
                          const std::string& path = "", const std::string& zuHash = "") {
    // Values go in without JSON escaping, so a newline in the log is passed as a backslash and n.
    // Accepted posts also show that decoding ignores the case of member names and skips the
    // unknown "Extra".
    return absl::StrCat("{\"builder\":\"", builder, "\",\"packagePath\":\"", path, "\",\"Hash\":\"", kHash,
                        "\",\"ZuHash\":\"", zuHash, "\",\"OK\":", ok ? "true" : "false", ",\"Log\":\"", log,
                        "\",\"RunTime\":12345,\"Extra\":[1]}");
  }
  std::optional<Commit> StoredCommit(const std::string& path = "") { return testing::StoredCommit(*db_, kHash, path); }
  size_t Count(const std::string& kind) {
    // Only the "Git" namespace is counted, so the record LogPage puts into the default namespace
    // would not show here.
    auto all = db_->GetAll(ctx_, docdb::Query(kind).Namespace("Git"));
    return all.ok() ? all->size() : 0;
  }
  std::string Log() {
    absl::MutexLock l(&log_mu_);
    return log_;
  }

  // Must stay first: db_, dir_ and client_ are references into it. It is also destroyed last,
  // after log_ and log_mu_, so the server has to be stopped in TearDown while those still exist.
  testing::Env env_;
  std::unique_ptr<docdb::Client>& db_ = env_.db;
  const std::filesystem::path& dir_ = env_.dir;
  http::Client& client_ = env_.client;
  rt::Context ctx_;
  absl::Mutex log_mu_;
  std::string log_;
};

TEST_F(APITest, PostedResultIsStoredWithItsLog) {
  PutMasterKey();
  Start();
  std::string bk = platform::builderkey::Key(kMaster, "linux-amd64");
  // JSON decoding turns the escaped \n into a real newline, which is why the log page below ends
  // with one.
  Answer a = Do("POST", ResultQuery(bk, "linux-amd64"), Body("linux-amd64", false, "FAIL: TestX\\n"));
  EXPECT_EQ(WriteError(a), "");
  auto c = StoredCommit();
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->ResultData.size(), 1u);
  auto r = c->Result("linux-amd64", "");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->OK);
  EXPECT_EQ(Count("Package"), 1u);
  EXPECT_EQ(Count("Result"), 1u);

  // The Result record carries the run time; the log comes back by hash.
  Result want;
  want.Builder = "linux-amd64";
  want.Hash = kHash;
  auto stored = db_->Get(ctx_, want.Key());
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->Get("RunTime")->i, 12345);
  Answer log = Do("GET", "/log/" + r->LogHash);
  EXPECT_EQ(log.status, 200);
  EXPECT_EQ(log.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(log.body, "FAIL: TestX\n");

  // Posting again for the cell leaves one entry, the newer one.
  a = Do("POST", ResultQuery(kMaster, "anyone"), Body("linux-amd64", true));
  EXPECT_EQ(WriteError(a), "");
  c = StoredCommit();
  // An entry reads builder|OK|log hash|ZuHash. This post has no log and no sub-repository, so the
  // last two fields are empty.
  EXPECT_EQ(c->ResultData, std::vector<std::string>{"linux-amd64|true||"});
  EXPECT_EQ(Count("Result"), 1u);
  EXPECT_EQ(Count("Log"), 1u);
}

TEST_F(APITest, RefusedWritesStoreNothing) {
  PutMasterKey();
  Start();
  const std::string bk = platform::builderkey::Key(kMaster, "linux-amd64");
  // This is the key that really belongs to the builder, so the refusal comes from the revocation
  // and not from a mismatch.
  const std::string revoked_key = platform::builderkey::Key(kMaster, "linux-arm-kelvary");
  // The expected text names the check that refused the request, so a case refused for another
  // reason is noticed.
  struct Case {
    std::string name, method, path, body, content_type, error;
  } cases[] = {
      {"wrong key", "POST", ResultQuery("nope", "linux-amd64"), Body("linux-amd64", true), "",
       "invalid key for builder \"linux-amd64\""},
      {"no key", "POST", ResultQuery("", "linux-amd64"), Body("linux-amd64", true), "",
       "invalid key for builder \"linux-amd64\""},
      {"body names another builder", "POST", ResultQuery(bk, "linux-amd64"), Body("windows-386", true), "",
       "invalid key for builder \"windows-386\""},
      {"revoked builder's own key", "POST", ResultQuery(revoked_key, "linux-arm-kelvary"),
       Body("linux-arm-kelvary", true), "", "invalid key for builder \"linux-arm-kelvary\""},
      {"GET", "GET", ResultQuery(bk, "linux-amd64"), "", "", "bad method: GET"},
      {"missing version", "POST", ResultQuery(bk, "linux-amd64", ""), Body("linux-amd64", true), "",
       "rejecting POST from builder; need version 1 instead of 0"},
      {"version 2", "POST", ResultQuery(bk, "linux-amd64", "2"), Body("linux-amd64", true), "",
       "rejecting POST from builder; need version 1 instead of 2"},
      {"sub-repository without toolchain hash", "POST", ResultQuery(bk, "linux-amd64"),
       Body("linux-amd64", true, "", "zu.example/x/net"), "", "validating Result: invalid ZuHash"},
      {"no hash", "POST", ResultQuery(bk, "linux-amd64"), "{\"Builder\":\"linux-amd64\",\"OK\":true}", "",
       "validating Result: invalid Hash"},
      {"key in a form body", "POST", "/result?version=1&builder=linux-amd64", "key=" + bk,
       "application/x-www-form-urlencoded", "invalid key for builder \"linux-amd64\""},
  };
  for (const auto& c : cases) {
    Answer a = Do(c.method, c.path, c.body, c.content_type);
    EXPECT_EQ(WriteError(a), c.error) << c.name;
  }
  // Malformed JSON and a mistyped member.
  for (const std::string body : {"{\"Builder\":", "[1,2]", "{\"OK\":\"yes\"}"}) {
    std::string e = WriteError(Do("POST", ResultQuery(bk, "linux-amd64"), body));
    EXPECT_TRUE(absl::StartsWith(e, "decoding Body: ")) << body << " -> " << e;
  }
  EXPECT_EQ(Count("Commit"), 0u);
  EXPECT_EQ(Count("Result"), 0u);
  EXPECT_EQ(Count("Package"), 0u);
  EXPECT_EQ(Count("Log"), 0u);

  // The revoked builder may still post with the master key.
  EXPECT_EQ(WriteError(Do("POST", ResultQuery(kMaster, "linux-arm-kelvary"), Body("linux-arm-kelvary", true))), "");
  // Keys never reach the log.
  std::string log = Log();
  // This line has to be found first: it proves that the log was captured, without which the three
  // absence checks below would pass on an empty string.
  EXPECT_TRUE(absl::StrContains(log, "invalid key for builder")) << log;
  EXPECT_FALSE(absl::StrContains(log, bk)) << log;
  EXPECT_FALSE(absl::StrContains(log, revoked_key)) << log;
  EXPECT_FALSE(absl::StrContains(log, kMaster)) << log;
}

// The stored record's fields: a builder name that would forge summary
// entries, hashes that are not commit hashes.
TEST_F(APITest, MalformedResultFieldsAreRefused) {
  PutMasterKey();
  Start();
  // The builder is marshalled, so a newline or quote reaches the server as valid JSON and is
  // refused by validation, not by decoding. hash and extra are pasted in as they are.
  auto body = [](const std::string& builder, const std::string& hash, const std::string& extra = "") {
    return absl::StrCat("{\"Builder\":", rt::json::Marshal(rt::json::Value(builder)), ",\"Hash\":\"", hash,
                        "\",\"OK\":true", extra, "}");
  };
  // In the first case the bars are the separators of a commit's entries, so that name would read
  // as an entry for linux-arm64 with further fields behind it.
  struct Case {
    std::string name, body, error;
  } cases[] = {
      {"forged entry", body("linux-arm64|false|deadbeef|zz|true||", kHash), "validating Result: invalid Builder"},
      {"control character", body("linux-amd64\n", kHash), "validating Result: invalid Builder"},
      {"no builder", body("", kHash), "validating Result: invalid Builder"},
      {"a path as hash", body("linux-amd64", "../../etc/passwd"), "validating Result: invalid Hash"},
      {"abbreviated hash", body("linux-amd64", "0123456"), "validating Result: invalid Hash"},
      {"short toolchain hash", body("linux-amd64", kHash, ",\"PackagePath\":\"zu.example/x/net\",\"ZuHash\":\"feed\""),
       "validating Result: invalid ZuHash"},
      {"log hash without a log", body("linux-amd64", kHash, ",\"LogHash\":\"x|false|\""),
       "validating Result: invalid LogHash"},
  };
  for (const auto& c : cases) {
    // The master key is valid for any builder name, so the odd names get past authentication and
    // reach the Result check.
    EXPECT_EQ(WriteError(Do("POST", ResultQuery(kMaster, "linux-amd64"), c.body)), c.error) << c.name;
  }
  EXPECT_EQ(Count("Commit"), 0u);
  EXPECT_EQ(Count("Result"), 0u);
  EXPECT_EQ(Count("Package"), 0u);
  // A sub-repository result with both commit hashes is stored.
  EXPECT_EQ(WriteError(Do("POST", ResultQuery(kMaster, "linux-amd64"),
                          body("linux-amd64", kHash, ",\"PackagePath\":\"zu.example/x/net\",\"ZuHash\":\"" + kZuHash + "\""))),
            "");
  EXPECT_EQ(StoredCommit("zu.example/x/net")->ResultData, std::vector<std::string>{"linux-amd64|true||" + kZuHash});
}

// A reader that never ends, counting what it hands out.
class EndlessReader : public rt::Reader {
 public:
  // Fills the whole buffer and never reports an end or an error, so only the caller's own limit
  // stops the reading, and read equals the bytes it asked for.
  absl::StatusOr<size_t> Read(char* buf, size_t n) override {
    std::fill(buf, buf + n, ' ');
    read += static_cast<int64_t>(n);
    return n;
  }
  int64_t read = 0;
};

// Bodies past the limit get 413 and are never read whole.
TEST_F(APITest, ResultBodiesAreBounded) {
  PutMasterKey();
  // Has to be set before Start, since App is read-only once the server runs.
  env_.app.maxResultBytes = 4096;
  Start();
  const std::string q = ResultQuery(kMaster, "linux-amd64");
  auto refused = [&](const Answer& a, const std::string& name) {
    EXPECT_EQ(a.status, 413) << name;
    EXPECT_EQ(a.body, "{\"Response\":null,\"Error\":\"result body larger than 4096 bytes\"}\n") << name;
  };
  refused(Do("POST", q, Body("linux-amd64", false, std::string(5000, 'x'))), "known length");
  {
    // No length given: refused once the bytes pass the limit.
    http::Request req = http::NewRequest(ctx_, "POST", env_.base() + q);
    req.body = std::make_shared<rt::StringReader>(Body("linux-amd64", false, std::string(5000, 'x')));
    // -1 marks the length as unknown, so the server cannot refuse the request from a header and
    // has to count while reading.
    req.content_length = -1;
    auto resp = client_.Do(std::move(req));
    ASSERT_TRUE(resp.ok()) << resp.status();
    Answer a;
    a.status = (*resp)->status_code;
    a.body = (*resp)->ReadBody().value_or("");
    refused(a, "chunked");
  }
  EXPECT_EQ(Count("Log"), 0u);
  EXPECT_EQ(Count("Result"), 0u);
  // Up to the limit is fine.
  std::string fits = Body("linux-amd64", false, "x");
  // The first body measures the overhead: it is 153 bytes with a one-byte log, so 152 without. A
  // log of 4096 - 153 + 1 = 3944 bytes brings the body to exactly 4096.
  fits = Body("linux-amd64", false, std::string(4096 - fits.size() + 1, 'x'));
  ASSERT_EQ(fits.size(), 4096u);
  EXPECT_EQ(WriteError(Do("POST", q, fits)), "");
  EXPECT_EQ(Count("Log"), 1u);

  // The handler reads one byte past the limit, no more.
  EndlessReader endless;
  http::Request r;
  r.method = "POST";
  // The reader lives on the stack, so the deleter does nothing; an ordinary shared_ptr would try
  // to free it.
  r.body = std::shared_ptr<rt::Reader>(&endless, [](rt::Reader*) {});
  http::Values query;
  query.Set("version", "1");
  absl::Status s = resultHandler(env_.app, r, query);
  EXPECT_TRUE(absl::IsResourceExhausted(s)) << s;
  // 4096 + 1: the extra byte tells a body of exactly the limit from a longer one.
  EXPECT_EQ(endless.read, 4097);
}

// A huge number in a body: the answer and the log line stay short.
TEST_F(APITest, ErrorTextsAreCut) {
  PutMasterKey();
  Start();
  const std::string q = ResultQuery(kMaster, "linux-amd64");
  // A million digits stay far below the default limit of 32 MiB, so the decoder and not the size
  // check refuses the body.
  const std::string digits(1000000, '7');
  Answer a = Do("POST", q, "{\"Builder\":\"linux-amd64\",\"Hash\":\"" + kHash + "\",\"RunTime\":" + digits + "}");
  std::string e = WriteError(a);
  EXPECT_TRUE(absl::StartsWith(e, "decoding Body: ")) << e.substr(0, 200);
  // The bound is 500 + 64 = 564 bytes. The JSON around the text takes 29 of the 64, leaving 35 for
  // characters that need escaping.
  EXPECT_LE(a.body.size(), kMaxErrorTextBytes + 64);
  EXPECT_TRUE(absl::EndsWith(e, "...")) << e.substr(0, 200);
  std::string log = Log();
  EXPECT_TRUE(absl::StrContains(log, "decoding Body: ")) << log.substr(0, 200);
  // Everything logged in this test has to fit in 1000 bytes, which it could not if the digits were
  // written out.
  EXPECT_LE(log.size(), 2 * kMaxErrorTextBytes) << log.substr(0, 200);
}

TEST_F(APITest, UnloadableMasterKeyClosesTheConnection) {
  Start();  // no master-key record
  // Sent with client_ because Do would record the missing answer as a failure.
  http::Request req = http::NewRequest(ctx_, "POST", env_.base() + ResultQuery("k", "b"), Body("b", true));
  auto resp = client_.Do(std::move(req));
  EXPECT_FALSE(resp.ok());
  EXPECT_TRUE(absl::StrContains(Log(), "lost key from ledgerwell")) << Log();
  // Nothing was cached: once the record exists the next request is served.
  PutMasterKey();
  EXPECT_EQ(WriteError(Do("POST", ResultQuery(kMaster, "b"), Body("b", true))), "");
}

TEST_F(APITest, ClearResults) {
  PutMasterKey();
  Start();
  for (const std::string b : {"linux-amd64", "windows-386"}) {
    ASSERT_EQ(WriteError(Do("POST", ResultQuery(kMaster, b), Body(b, false, "log of " + b))), "");
  }
  ASSERT_EQ(WriteError(Do("POST", ResultQuery(kMaster, "linux-amd64"),
                          Body("linux-amd64", false, "", "zu.example/x/net", kZuHash))),
            "");
  const std::string bk = platform::builderkey::Key(kMaster, "linux-amd64");
  auto clear = [&](const std::string& q) { return WriteError(Do("POST", "/clear-results?" + q)); };
  // Authentication runs before the parameter checks: without a builder the name is empty and bk
  // does not fit it. The master key passes, so the next call gets as far as the missing parameter.
  EXPECT_EQ(clear("key=" + bk + "&hash=" + kHash), "invalid key for builder \"\"");
  EXPECT_EQ(clear("key=" + kMaster + "&hash=" + kHash), "missing 'builder'");
  EXPECT_EQ(clear("key=" + bk + "&builder=linux-amd64"), "missing 'hash'");
  EXPECT_EQ(WriteError(Do("GET", "/clear-results?builder=linux-amd64&hash=" + kHash)), "bad method: GET");
  // Unknown commits, abbreviated hashes and builders without a result change nothing.
  EXPECT_EQ(clear("key=" + bk + "&builder=linux-amd64&hash=0123456"), "");
  EXPECT_EQ(clear("key=" + kMaster + "&builder=darwin-amd64&hash=" + kHash), "");
  EXPECT_EQ(StoredCommit()->ResultData.size(), 2u);
  EXPECT_EQ(Count("Result"), 3u);

  EXPECT_EQ(clear("key=" + bk + "&builder=linux-amd64&hash=" + kHash), "");
  auto c = StoredCommit();
  EXPECT_EQ(c->ResultData, std::vector<std::string>{"windows-386|false|" + c->Result("windows-386", "")->LogHash + "|"});
  // Three becomes two: the Result record is deleted along with its entry in the commit.
  EXPECT_EQ(Count("Result"), 2u);
  // The sub-repository result of the builder stays.
  EXPECT_EQ(StoredCommit("zu.example/x/net")->ResultData.size(), 1u);
}

TEST_F(APITest, LogPage) {
  Start();
  auto missing = Do("GET", "/log/0000000000000000000000000000000000000000");
  // A missing log is 500 and not 404, since logErr answers with that status whatever the error.
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "Error: ledgerwell: no such entity");

  // A log stored in the default namespace by an earlier version.
  auto gz = GzipText("old <log>", 9);
  docdb::Entity e;
  // This key is built without a namespace, while posted logs are counted under "Git"; the handler
  // has to find both.
  e.key = docdb::Key::Named("Log", "oldhash");
  e.Set("CompressedLog", docdb::Value::Bytes(*gz), true);
  ASSERT_TRUE(db_->Put(ctx_, e).ok());
  auto old = Do("GET", "/log/oldhash");
  EXPECT_EQ(old.status, 200);
  EXPECT_EQ(old.body, "old <log>");

  // A corrupt record: the error text is escaped.
  e.key = LogKey("<bad>");
  e.Set("CompressedLog", docdb::Value::Bytes("<junk>"), true);
  ASSERT_TRUE(db_->Put(ctx_, e).ok());
  auto bad = Do("GET", "/log/%3Cbad%3E");
  EXPECT_EQ(bad.status, 500);
  EXPECT_TRUE(absl::StartsWith(bad.body, "Error: reading log data: gzip: ")) << bad.body;
  EXPECT_FALSE(absl::StrContains(bad.body, "<")) << bad.body;
}

TEST_F(APITest, EveryAnswerCarriesHSTSAndLargeOnesAreCompressed) {
  std::filesystem::create_directories(dir_ / "static");
  ASSERT_TRUE(rt::WriteFile((dir_ / "static" / "style.css").string(), "body{}").ok());
  Start();
  const char* kHSTS = "max-age=31536000; preload";
  // The list mixes pages, errors and redirects. The paths with ".." are cleaned by the mux itself,
  // which answers without running a route's wrapper, so the header there depends on NewHandler
  // wrapping the mux too.
  for (const std::string path : {"/", "/no/such/page", "/favicon.ico", "/log/x", "/result", "/static/style.css",
                                 "/static/missing.css", "/static/../../etc/passwd", "/log/../result"}) {
    Answer a = Do("GET", path);
    EXPECT_EQ(a.header.Get("Strict-Transport-Security"), kHSTS) << path;
  }
  Answer fav = Do("GET", "/favicon.ico");
  EXPECT_EQ(fav.status, 302);
  EXPECT_EQ(fav.header.Get("Location"), "https://zu.example/favicon.ico");
  Answer css = Do("GET", "/static/style.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "body{}");

  // The grid's 3000 bytes come gzipped to a client that asks; a short
  // answer does not.
  http::Request req = http::NewRequest(ctx_, "GET", env_.base() + "/");
  // Asking for gzip by hand leaves the answer compressed, so the test sees the encoding and
  // unpacks the body itself.
  req.header.Set("Accept-Encoding", "gzip");
  auto resp = client_.Do(std::move(req));
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ((*resp)->header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ((*resp)->header.Get("Strict-Transport-Security"), kHSTS);
  auto body = (*resp)->ReadBody();
  EXPECT_EQ(*GunzipText(*body), std::string(3000, 'g'));

  req = http::NewRequest(ctx_, "GET", env_.base() + "/result");
  req.header.Set("Accept-Encoding", "gzip");
  resp = client_.Do(std::move(req));
  ASSERT_TRUE(resp.ok());
  EXPECT_EQ((*resp)->header.Get("Content-Encoding"), "");
  EXPECT_EQ(*(*resp)->ReadBody(), "{\"Response\":null,\"Error\":\"bad method: GET\"}\n");

  req = http::NewRequest(ctx_, "GET", env_.base() + "/");
  // A weight of 0 means the coding is not acceptable, so finding the word gzip in the header is
  // not enough.
  req.header.Set("Accept-Encoding", "gzip;q=0, identity");
  resp = client_.Do(std::move(req));
  EXPECT_EQ((*resp)->header.Get("Content-Encoding"), "");
}

TEST(Helpers, LimitStringLength) {
  const std::string two = "\xc3\xa9";         // é
  const std::string three = "\xe2\x82\xac";   // €
  // With 98 letters and a three-byte character, a cut at 100 would leave two of its bytes, so 98
  // bytes remain; with 97 letters it ends exactly at 100 and is kept. In "a" + two + two the limit
  // of 4 splits the second character, leaving 3 bytes.
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"short", 100, "short"},
      {std::string(100, 'a'), 100, std::string(100, 'a')},
      {std::string(99, 'a') + two, 100, std::string(99, 'a')},  // 101 bytes, 100th starts é
      {std::string(98, 'a') + three, 100, std::string(98, 'a')},
      {std::string(97, 'a') + three + "b", 100, std::string(97, 'a') + three},
      {"a" + two + two, 4, "a" + two},
      {"ab", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(limitStringLength(c.in, c.n), c.want) << c.in.size() << "/" << c.n;
}

TEST(Helpers, StatusOfCorpusErrors) {
  EXPECT_EQ(httpStatusOfErr(absl::InvalidArgumentError("invalid page")), 400);
  EXPECT_EQ(httpStatusOfErr(absl::NotFoundError("unknown branch")), 404);
  EXPECT_EQ(httpStatusOfErr(absl::UnknownError("x")), 500);
  // Codes other than the two named ones, Unavailable included, fall back to 500 rather than 503.
  EXPECT_EQ(httpStatusOfErr(absl::UnavailableError("x")), 500);
}

}  // namespace
}  // namespace hostdeck
