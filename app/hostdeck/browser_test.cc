// End to end: the hostdeck program on a port with a fresh embedded store and
// a corpus test server over verified TLS; a result posted with a builder
// key, read back through the JSON view, the failure list and the log page,
// both pages rendered by headless Chromium, and the cell cleared again.
// Skipped when Chromium is not installed.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/synchronization/mutex.h"
#include "app/hostdeck/ui.h"
#include "app/key/key.h"
#include "corpex/corpexd/apipb/api.pb.h"
#include "corpex/corpexd/apipb/testing_server.h"
#include "gtest/gtest.h"
#include "internal/loghash/loghash.h"
#include "platform/builderkey/builderkey.h"
#include "platform/docdb/docdb.h"
#include "runtime/http/client.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/net/testing_certs.h"
#include "runtime/net/testing_ports.h"
#include "runtime/process.h"
#include "runtime/testing_chromium.h"
#include "runtime/testing_tempdir.h"
#include "runtime/testing_env.h"
#include "types/status.h"

namespace {

using rt::testutil::Chromium;

namespace docdb = platform::docdb;

// Runs the built hostdeck program as a child process and checks it from outside, through HTTP, its
// output and a real browser. The order of the main test matters: the corpus server and a store
// holding the master key must exist before the program starts, and the store is closed again
// before the program opens it. A result is then posted, read back and cleared, and the child is
// stopped before its collected output is searched for keys. The help test needs none of this.
const std::string kMaster = "5f4dcc3b5aa765d61d8327deb882cf99aabbccdd";
const std::string kCommit = "c0ffee00c0ffee00c0ffee00c0ffee00c0ffee00";

std::string Src() { return rt::testutil::SourceDir(); }
std::string Bin() { return rt::testutil::BinaryDir(); }

// Collects a child's output and fires once a line holds want.
class Watch : public rt::Writer {
 public:
  explicit Watch(std::string want) : want_(std::move(want)) {}
  // Both output streams of the child end up here, so the text is guarded. The search covers all
  // text so far, so a marker split over two writes is still found; it also means Fire is called
  // again on later writes.
  absl::Status Write(std::string_view d) override {
    absl::MutexLock l(&mu_);
    text_.append(d);
    if (absl::StrContains(text_, want_)) seen_.Fire();
    return absl::OkStatus();
  }
  std::string text() {
    absl::MutexLock l(&mu_);
    return text_;
  }
  rt::Event seen_;

 private:
  absl::Mutex mu_;
  std::string want_, text_;
};

// The program's help, from a directory that holds none of its page files.
TEST(HostdeckProgram, HelpWorksFromAnyDirectory) {
  rt::testutil::TempDir tmp;
  rt::Command hd({Bin() + "/bin/hostdeck", "-help"});
  hd.dir = tmp.path();
  std::string out;
  EXPECT_TRUE(hd.CombinedOutput(&out).ok()) << out;
  EXPECT_NE(out.find("Usage of hostdeck"), std::string::npos) << out;
  EXPECT_NE(out.find("-dev"), std::string::npos) << out;
}

TEST(Browser, GridAndLogPageEndToEnd) {
  if (!rt::LookPath("chromium").ok()) GTEST_SKIP() << "chromium is not installed";
  rt::testutil::TempDir dir("hostdeck-e2e-");
  const std::string tmp = dir.path();
  std::string shots = Bin() + "/hostdeck_browser";
  std::filesystem::create_directories(shots);

  // The corpus server, verified by a CA of the test's own under "localhost".
  rt::tls::testing::TestPKI pki;
  ASSERT_TRUE(pki.Init(tmp)) << "openssl";
  // The program connects to "localhost", so the certificate has to carry that name for the
  // verification to succeed.
  auto leaf = pki.Issue("corpex", {"DNS:localhost", "IP:127.0.0.1"});
  ASSERT_FALSE(leaf.cert_pem.empty());
  apipb::testing::TestServer::TLS tls{leaf.cert_pem, leaf.key_pem};
  apipb::testing::TestServer corpus(&tls);
  ASSERT_TRUE(corpus.ok());
  apipb::testing::Fixture f;
  auto* c = f.dashboard.add_commits();
  c->set_commit(kCommit);
  c->set_author_name("Ada Lovelace");
  c->set_author_email("ada@zu.example");
  c->set_commit_time_sec(1767000000);
  // The angle brackets have to show up escaped in the rendered grid further down.
  c->set_title("runtime: make the scheduler <fair>");
  f.dashboard.add_branches("master");
  auto* m = f.dashboard.add_releases();
  m->set_branch_name("master");
  m->set_branch_commit(kCommit);
  corpus.Set(f);

  // The store, with the master key, before the program opens it.
  const std::string db_path = tmp + "/docdb.sqlite";
  {
    // The project name must equal LEDGERWELL_PROJECT_ID below, or the program would not find the
    // key. The inner block ends this client before the child opens the same file.
    auto db = docdb::OpenLocal(db_path, "e2e");
    ASSERT_TRUE(db.ok()) << db.status();
    docdb::Entity e;
    e.key = key::MasterKeyRecord();
    e.Set("Secret", docdb::Value::String(kMaster));
    ASSERT_TRUE((*db)->Put(rt::Background(), e).ok());
  }

  // The port is picked before the start because the public URL given to the program contains it.
  const std::string port = std::to_string(rt::testutil::FreeLoopbackPort());
  const std::string base = "http://127.0.0.1:" + port;
  rt::Command hd({Bin() + "/bin/hostdeck"});
  hd.dir = Src();
  std::vector<std::string> env = rt::Environ();
  for (const std::string& kv : std::vector<std::string>{
           "PORT=127.0.0.1:" + port, "CORPEX_ADDR=localhost:" + corpus.addr().substr(corpus.addr().rfind(':') + 1),
           "LEDGERWELL_PROJECT_ID=e2e", "ZU_SETTING_DOCDB_PATH=" + db_path,
           "ZU_SETTING_HOSTDECK_CORPEX_CA_FILE=" + pki.dir + "/ca.pem", "ZU_SETTING_HOSTDECK_PUBLIC_URL=" + base,
           "ZU_SETTING_HOSTDECK_COORDINATOR_URL=http://127.0.0.1:1"}) {
    env.push_back(kv);
  }
  hd.env = env;
  Watch out("Serving dashboard on");
  hd.stderr_writer = &out;
  hd.stdout_writer = &out;
  ASSERT_TRUE(hd.Start().ok());
  ASSERT_TRUE(out.seen_.WaitFor(absl::Seconds(30))) << out.text();

  rt::http::Client client;
  auto get = [&](const std::string& path) -> std::pair<int, std::string> {
    // The program listens before it logs the start-up line.
    auto r = client.Get(rt::Background(), base + path);
    if (!r.ok()) {
      ADD_FAILURE() << path << ": " << r.status();
      // 0 is no HTTP status, so a caller that compares the status fails as well.
      return {0, ""};
    }
    EXPECT_EQ((*r)->header.Get("Strict-Transport-Security"), "max-age=31536000; preload") << path;
    return {(*r)->status_code, *(*r)->ReadBody()};
  };
  ASSERT_EQ(get("/?mode=json").first, 200) << out.text();

  // A failing result posted with its builder's key.
  const std::string builder = "linux-amd64";
  const std::string bk = platform::builderkey::Key(kMaster, builder);
  const std::string log = "--- FAIL: TestScheduler (0.01s)\n    sched_test.go:42: unfair <by design?>\n";
  rt::json::Value body = rt::json::Value::object();
  body["Builder"] = builder;
  body["Hash"] = kCommit;
  body["OK"] = false;
  body["Log"] = log;
  body["RunTime"] = int64_t{1500000000};
  auto post = client.Post(rt::Background(), absl::StrCat(base, "/result?version=1&key=", bk, "&builder=", builder),
                          "application/json", rt::json::Marshal(body));
  ASSERT_TRUE(post.ok());
  EXPECT_EQ(*(*post)->ReadBody(), "{\"Response\":null,\"Error\":\"\"}\n");
  // The server names the log by the same hash, so the log's address can be worked out here from
  // the text alone.
  const std::string hash = loghash::New(log);

  types::BuildStatus st;
  ASSERT_TRUE(types::FromJSON(get("/?mode=json").second, &st).ok());
  ASSERT_EQ(st.Revisions.size(), 1u);
  // Results run parallel to Builders, so the builder's position is the cell's index. If the
  // builder is absent, find gives the size and the next check fails.
  size_t col = std::find(st.Builders.begin(), st.Builders.end(), builder) - st.Builders.begin();
  ASSERT_LT(col, st.Builders.size());
  EXPECT_EQ(st.Revisions[0].Results[col], base + "/log/" + hash);
  EXPECT_EQ(get("/?mode=failures").second, absl::StrCat(kCommit, " ", builder, " ", base, "/log/", hash, "\n"));
  EXPECT_EQ(get("/log/" + hash).second, log);

  // Chromium renders both pages.
  std::string dom;
  ASSERT_TRUE(Chromium(tmp + "/profile", {"--dump-dom", base + "/"}, &dom).ok());
  // The dump is written out again from the parsed page, so &lt; means the title was plain text;
  // unescaped, <fair> would have become an element.
  EXPECT_TRUE(absl::StrContains(dom, "runtime: make the scheduler &lt;fair&gt;")) << dom.substr(0, 2000);
  EXPECT_TRUE(absl::StrContains(dom, "href=\"/log/" + hash + "\"")) << dom.substr(0, 2000);
  EXPECT_TRUE(absl::StrContains(dom, "c0ffee0"));
  // The builder columns come in builder order: priority, then name.
  for (size_t i = 1; i < st.Builders.size(); i++) {
    EXPECT_TRUE(hostdeck::builderOrder()(st.Builders[i - 1], st.Builders[i])) << st.Builders[i];
  }
  size_t last = 0;
  for (const auto& b : st.Builders) {
    // The closing quote keeps a name from matching a longer one that starts with it.
    size_t at = dom.find("title=\"" + b + "\"");
    ASSERT_NE(at, std::string::npos) << b;
    // Positions have to grow strictly, so the page's columns follow the order of the JSON view.
    EXPECT_GT(at, last) << b;
    last = at;
  }
  std::string logdom;
  ASSERT_TRUE(Chromium(tmp + "/profile", {"--dump-dom", base + "/log/" + hash}, &logdom).ok());
  EXPECT_TRUE(absl::StrContains(logdom, "sched_test.go:42: unfair &lt;by design?&gt;")) << logdom;
  std::string ignored;
  EXPECT_TRUE(Chromium(tmp + "/profile", {"--window-size=1600,700", "--screenshot=" + shots + "/grid.png", base + "/"},
                       &ignored)
                  .ok());
  EXPECT_TRUE(Chromium(tmp + "/profile",
                       {"--window-size=900,300", "--screenshot=" + shots + "/log.png", base + "/log/" + hash}, &ignored)
                  .ok());
  // The size shows that Chromium wrote a picture, not what is in it.
  EXPECT_GT(std::filesystem::file_size(shots + "/grid.png"), 1000u);

  // Clearing empties the cell.
  auto clear = client.Post(rt::Background(),
                           absl::StrCat(base, "/clear-results?key=", bk, "&builder=", builder, "&hash=", kCommit),
                           "text/plain", "");
  ASSERT_TRUE(clear.ok());
  EXPECT_EQ(*(*clear)->ReadBody(), "{\"Response\":null,\"Error\":\"\"}\n");
  ASSERT_TRUE(types::FromJSON(get("/?mode=json").second, &st).ok());
  // Uses the index found earlier, so the column has to stay in place when its only result goes.
  EXPECT_EQ(st.Revisions[0].Results[col], "");

  // The key never reached the program's log.
  hd.Signal(SIGTERM).IgnoreError();
  hd.Wait().IgnoreError();
  EXPECT_FALSE(absl::StrContains(out.text(), bk)) << out.text();
  EXPECT_FALSE(absl::StrContains(out.text(), kMaster));
}

}  // namespace
