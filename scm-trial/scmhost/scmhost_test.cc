/*
 * Drives the server over real HTTP connections against a local object store, with trees zipped and
 * uploaded by each test. The fixture puts a counting wrapper around the store, a fake clock behind
 * the load cache and a small local server in place of Subversion; the counters show whether a
 * request was answered from the cache. Tests change an uploaded archive and then force a reload or
 * advance the clock to make the server look again. Those that need a version-control client are
 * skipped where it is not installed.
 */
#include "scm-trial/scmhost/scmhost.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include <unistd.h>

#include "gtest/gtest.h"
#include "absl/cleanup/cleanup.h"
#include "runtime/net/testing_ports.h"
#include "absl/strings/str_join.h"
#include "runtime/http/server.h"
#include "runtime/net/tls.h"
#include "runtime/net/testing_certs.h"
#include "platform/objstore/objstore.h"
#include "re2/re2.h"
#include "runtime/clock.h"
#include "runtime/digest.h"
#include "runtime/hex.h"
#include "runtime/http/client.h"
#include "runtime/http/testing_server.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/task.h"
#include "runtime/testing_chromium.h"
#include "runtime/testing_log.h"
#include "runtime/testing_tempdir.h"

namespace scmhost {
namespace {

using V = std::vector<std::string>;

// Runs a shell script in dir; its combined output on failure.
void Sh(const std::string& dir, const std::string& script) {
  // The environment is fixed, with the home directory inside dir and a made-up identity for each
  // tool, so commits work on a machine without any configuration.
  rt::Command cmd({"sh", "-ec", script});
  cmd.dir = dir;
  cmd.env = V{"PATH=/usr/bin:/bin", "HOME=" + dir, "GIT_CONFIG_NOSYSTEM=1", "GIT_AUTHOR_NAME=t",
              "GIT_AUTHOR_EMAIL=t@example.com", "GIT_COMMITTER_NAME=t", "GIT_COMMITTER_EMAIL=t@example.com",
              "HGUSER=t", "HGRCPATH=", "BRZ_EMAIL=t <t@example.com>", "USER=t"};
  std::string out;
  absl::Status st = cmd.CombinedOutput(&out);
  // A failed ASSERT returns from this helper and not from the test that called it; the test is
  // marked as failed but runs on.
  ASSERT_TRUE(st.ok()) << script << ": " << st << "\n" << out;
}

// The exit status is dropped and error output is mixed in, so a failing command shows up as a
// mismatch in the caller's comparison.
std::string ShOut(const std::string& dir, const std::string& script) {
  rt::Command cmd({"sh", "-ec", script});
  cmd.dir = dir;
  cmd.env = V{"PATH=/usr/bin:/bin", "HOME=" + dir, "GIT_CONFIG_NOSYSTEM=1", "HGRCPATH=", "USER=t"};
  std::string out;
  cmd.CombinedOutput(&out).IgnoreError();
  return out;
}

// An object store that counts downloads and can lie about an object's MD5.
class CountingStore : public platform::objstore::Client {
 public:
  explicit CountingStore(std::shared_ptr<platform::objstore::Client> inner) : inner_(std::move(inner)) {}
  absl::StatusOr<std::unique_ptr<platform::objstore::ObjectWriter>> NewWriter(
      const rt::Context& ctx, const std::string& bucket, const std::string& name,
      const platform::objstore::WriterOptions& opts) override {
    return inner_->NewWriter(ctx, bucket, name, opts);
  }
  absl::StatusOr<std::unique_ptr<rt::ReadCloser>> NewRangeReader(const rt::Context& ctx, const std::string& bucket,
                                                                 const std::string& name, int64_t offset,
                                                                 int64_t length) override {
    // load() opens objects through NewReader, which is not overridden here, so the download counts
    // rely on that call ending up in this method.
    downloads++;
    return inner_->NewRangeReader(ctx, bucket, name, offset, length);
  }
  absl::StatusOr<platform::objstore::ObjectAttrs> Attrs(const rt::Context& ctx, const std::string& bucket,
                                                        const std::string& name) override {
    // Counted before the store answers, so a look at a missing object counts too.
    attrs++;
    auto a = inner_->Attrs(ctx, bucket, name);
    // Taken after the inner call, so the lock is not held while the store works. The false digest
    // changes just this answer, while the stored bytes keep their true one.
    absl::MutexLock lock(&mu_);
    if (a.ok() && fake_md5_.count(name)) a->md5 = fake_md5_[name];
    return a;
  }
  absl::StatusOr<platform::objstore::ObjectAttrs> SetPublic(const rt::Context& ctx, const std::string& bucket,
                                                            const std::string& name, bool pub) override {
    return inner_->SetPublic(ctx, bucket, name, pub);
  }
  absl::Status Delete(const rt::Context& ctx, const std::string& bucket, const std::string& name) override {
    return inner_->Delete(ctx, bucket, name);
  }
  absl::StatusOr<std::vector<platform::objstore::ObjectAttrs>> List(const rt::Context& ctx, const std::string& bucket,
                                                                    const platform::objstore::ListQuery& q) override {
    return inner_->List(ctx, bucket, q);
  }
  absl::StatusOr<platform::objstore::ObjectAttrs> Copy(const rt::Context& ctx, const std::string& src_bucket,
                                                       const std::string& src, const std::string& dst_bucket,
                                                       const std::string& dst,
                                                       const platform::objstore::WriterOptions& opts) override {
    return inner_->Copy(ctx, src_bucket, src, dst_bucket, dst, opts);
  }
  // An empty md5 ends the lie.
  void FakeMD5(const std::string& name, std::string md5) {
    absl::MutexLock lock(&mu_);
    if (md5.empty()) {
      fake_md5_.erase(name);
      return;
    }
    fake_md5_[name] = std::move(md5);
  }

  // Atomic because server tasks add to them while the test reads them.
  std::atomic<int> downloads{0}, attrs{0};

 private:
  std::shared_ptr<platform::objstore::Client> inner_;
  absl::Mutex mu_;
  std::map<std::string, std::string> fake_md5_ ABSL_GUARDED_BY(mu_);
};

class ScmhostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto local = platform::objstore::OpenLocal(tmp_ / "objstore");
    ASSERT_TRUE(local.ok()) << local.status();
    store_ = std::make_shared<CountingStore>(*local);
    std::filesystem::create_directories(tmp_ / "data");
    std::filesystem::create_directories(tmp_ / "work");
    // Started before the options are filled in, because its address becomes svn_target. It notes
    // the request it saw so that a test can check what was forwarded.
    svn_ = std::make_unique<rt::testutil::LoopbackServer>([this](rt::http::ResponseWriter& w, rt::http::Request& r) {
      absl::MutexLock lock(&mu_);
      svn_seen_ = absl::StrCat(r.method, " ", r.request_uri, " host=", r.host);
      w.header().Set("X-Svn", "1");
      w.Write("svn answer").IgnoreError();
    });
    Options o;
    o.data_dir = tmp_ / "data";
    o.store = store_;
    o.public_host = "scm.test";
    // Holds markup characters so that the overview test can see them escaped.
    o.build_info = "b<1>";
    o.svn_target = svn_->base() + "/";
    o.clock = &clock_;
    // Runs on the server's tasks, hence the lock shared with Access().
    o.access_log = [this](std::string_view l) {
      absl::MutexLock lock(&mu_);
      access_.emplace_back(l);
    };
    auto s = Server::New(std::move(o));
    ASSERT_TRUE(s.ok()) << s.status();
    srv_ = std::move(*s);
    // The handler points into srv_, which is declared before http_ and so is destroyed after it.
    http_ = std::make_unique<rt::testutil::LoopbackServer>(srv_->Handler());
  }

  // Zips the tree at dir (optionally without directory entries) and
  // stores it as object D/N.zip.
  void Upload(const std::string& object, const std::string& dir, bool dir_entries = true) {
    const std::string zip = tmp_ / "work/upload.zip";
    // zip adds to an archive that already exists, so files of an earlier upload would otherwise
    // turn up in this one.
    std::filesystem::remove(zip);
    // Run from inside dir, so the entry names are relative to the tree's top and unpack directly
    // under D/N.
    Sh(dir, absl::StrCat("zip -q -r ", dir_entries ? "" : "-D ", zip, " ."));
    PutObject(object, *rt::ReadFile(zip));
  }
  void PutObject(const std::string& object, const std::string& bytes) {
    // Writes to the default bucket, which is also the one the fixture's server reads, as its
    // options leave the bucket unset.
    auto w = store_->NewWriter(rt::Background(), kBucket, object, {});
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE((*w)->Write(bytes).ok());
    ASSERT_TRUE((*w)->Close().ok());
  }
  // A git repository with n commits in a fresh directory.
  std::string GitRepo(const std::string& name, int n) {
    const std::string d = tmp_ / ("work/" + name);
    std::filesystem::create_directories(d);
    Sh(d, "git init -q -b main .");
    AddCommits(d, n);
    return d;
  }
  void AddCommits(const std::string& d, int n, int first = 0) {
    // Numbers run from first to first + n - 1: AddCommits(d, 1, 3) adds the single commit c3 to a
    // repository that has c0 to c2.
    for (int i = first; i < first + n; i++) {
      Sh(d, absl::StrCat("echo ", i, " >> f.txt && git add f.txt && git commit -q -m c", i));
    }
  }
  struct Answer {
    int code = 0;
    std::string body;
    rt::http::Header header;
  };
  Answer Get(const std::string& path, const std::string& user = "", const std::string& pass = "") {
    rt::http::ClientOptions co;
    // Redirects are handed back as they are, so tests can check the 301 and its Location.
    co.max_redirects = 0;
    rt::http::Client c(co);
    rt::http::Request req = rt::http::NewRequest(rt::Background(), "GET", http_->base() + path);
    // Either value alone is enough to send credentials; with both empty the request has no
    // Authorization header.
    if (!user.empty() || !pass.empty()) req.SetBasicAuth(user, pass);
    req.header.Set("User-Agent", "scm-test/1");
    auto resp = c.Do(std::move(req));
    // A request that gets no answer at all shows as code 0, which no expected status equals.
    if (!resp.ok()) return {};
    Answer a;
    a.code = (*resp)->status_code;
    a.header = (*resp)->header;
    a.body = *(*resp)->ReadBody();
    return a;
  }
  std::vector<std::string> Access() {
    absl::MutexLock lock(&mu_);
    return access_;
  }
  // The log lines of a git clone's history.
  std::string Clone(const std::string& url, const std::string& into) {
    Sh(tmp_ / "work", absl::StrCat("rm -rf ", into, " && git clone -q ", url, " ", into));
    // git log lists the newest commit first, so three commits read c2, c1, c0.
    return ShOut(tmp_ / ("work/" + into), "git log --format=%s");
  }

  rt::testutil::TempDir tmp_{"scmhost-test-"};
  // Stands still until a test advances it, so a cached entry does not expire however long the test
  // takes.
  rt::FakeClock clock_{absl::FromUnixSeconds(1800000000)};
  std::shared_ptr<CountingStore> store_;
  std::unique_ptr<Server> srv_;
  std::unique_ptr<rt::testutil::LoopbackServer> svn_, http_;
  absl::Mutex mu_;
  std::vector<std::string> access_ ABSL_GUARDED_BY(mu_);
  std::string svn_seen_ ABSL_GUARDED_BY(mu_);
};

TEST_F(ScmhostTest, GitCloneLoadsOnceThenOnForceOrExpiry) {
  Upload("git/repo1.zip", GitRepo("repo1", 3));
  // One clone sends several requests. The first loads the archive and the later ones find the
  // entry fresh, so the count below is 1.
  EXPECT_EQ(Clone(http_->base() + "/git/repo1", "c1"), "c2\nc1\nc0\n");
  EXPECT_EQ(store_->downloads, 1);

  // New history in the store: a clone within 5 minutes still sees the
  // cached tree and downloads nothing.
  AddCommits(tmp_ / "work/repo1", 1, 3);
  Upload("git/repo1.zip", tmp_ / "work/repo1");
  EXPECT_EQ(Clone(http_->base() + "/git/repo1", "c2"), "c2\nc1\nc0\n");
  EXPECT_EQ(store_->downloads, 1);

  // Only the value "1" forces a reload.
  for (const char* q : {"?scmhost-force-reload=true", "?zu-get=0"}) {
    EXPECT_EQ(Get(absl::StrCat("/git/repo1/info/refs", q)).code, 200);
  }
  EXPECT_EQ(store_->downloads, 1);
  // The store now has a different MD5, so the forced check leads to a second download.
  EXPECT_EQ(Get("/git/repo1/info/refs?service=git-upload-pack&scmhost-force-reload=1").code, 200);
  EXPECT_EQ(store_->downloads, 2);
  EXPECT_EQ(Clone(http_->base() + "/git/repo1", "c3"), "c3\nc2\nc1\nc0\n");

  // After 5 minutes the attributes are read again; an unchanged MD5
  // downloads nothing.
  const int attrs = store_->attrs;
  // Advances by exactly the lifetime, which puts the clock on the expiry time itself. The cache
  // asks for a time strictly before it, so the entry has expired.
  clock_.Advance(kCacheLifetime);
  EXPECT_EQ(Get("/git/repo1/info/refs").code, 200);
  EXPECT_EQ(store_->attrs, attrs + 1);
  EXPECT_EQ(store_->downloads, 2);
  // zu-get=1 forces too.
  EXPECT_EQ(Get("/git/repo1/info/refs?zu-get=1").code, 200);
  // The request just before renewed the expiry time, so this second look at the attributes can
  // only come from the force parameter.
  EXPECT_EQ(store_->attrs, attrs + 2);
}

TEST_F(ScmhostTest, SimultaneousFirstRequestsDownloadOnce) {
  Upload("git/repo2.zip", GitRepo("repo2", 1));
  rt::TaskGroup g;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; i++) {
    // Whichever task gets the entry's mutex first does the load. The other three wait for it and
    // then find an entry that has not expired.
    ASSERT_TRUE(g.Spawn([&] { ok += Get("/git/repo2/info/refs").code == 200; }).ok());
  }
  g.Wait();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(store_->downloads, 1);
}

TEST_F(ScmhostTest, RequestsThatLoadNothing) {
  // Each path drops out for its own reason: "/" is the overview, "/git/" and "/git//x" have an
  // empty name, "a.b" has a dot, "nope" is no load directory and "/tls" has no third part.
  for (const char* path : {"/", "/git/", "/git/a.b/x", "/git//x", "/nope/x/y", "/tls"}) {
    Get(path);
  }
  EXPECT_EQ(store_->attrs, 0);
}

TEST_F(ScmhostTest, FailedLoadsKeepTheLiveTree) {
  const std::string good = tmp_ / "work/good";
  std::filesystem::create_directories(good + "/a/b");
  ASSERT_TRUE(rt::WriteFile(good + "/a/b/c.txt", "v1").ok());
  // File entries without directory entries still unpack.
  Upload("zu/t.zip", good, /*dir_entries=*/false);
  EXPECT_EQ(Get("/zu/t/a/b/c.txt").body, "v1");

  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string log;
  };
  const std::string climbing = tmp_ / "work/climb.zip";
  // The cases run in order and build on each other: the false digest set in the second is
  // withdrawn in the third, and the fourth deletes the object the third stored. The tree loaded
  // above must survive all of them.
  std::vector<Case> cases = {
      {"climbing entry",
       [&] {
         // Written with Python because its zipfile module stores the name as given. The first ".."
         // takes back a, and the second has nothing left to take back.
         Sh(tmp_ / "work", "python3 -c \"import zipfile; z = zipfile.ZipFile('" + climbing +
                               "', 'w'); z.writestr('a/../../evil.txt', 'x'); z.close()\"");
         PutObject("zu/t.zip", *rt::ReadFile(climbing));
       },
       "zu/t: zip entry \"a/../../evil.txt\" leaves "},
      {"md5 mismatch",
       [&] {
         // The content changes to v2, so the test would notice if the rejected archive went live.
         ASSERT_TRUE(rt::WriteFile(good + "/a/b/c.txt", "v2").ok());
         Upload("zu/t.zip", good);
         // Sixteen bytes, the length of an MD5 digest, but not the digest of the archive.
         store_->FakeMD5("zu/t.zip", std::string(16, '\x01'));
       },
       "zu/t: load: unexpected md5 "},
      {"not a zip",
       [&] {
         store_->FakeMD5("zu/t.zip", "");
         PutObject("zu/t.zip", "garbage");
       },
       "zu/t: zip: "},
      {"missing archive", [&] { ASSERT_TRUE(store_->Delete(rt::Background(), kBucket, "zu/t.zip").ok()); }, "zu/t: "},
  };
  for (const Case& c : cases) {
    c.arrange();
    // Capture starts after the arrangement, so only lines from the request itself are counted.
    rt::testutil::LogCapture logs;
    // The force parameter is needed because the clock stands still and the entry from the first
    // load is still fresh.
    EXPECT_EQ(Get("/zu/t/a/b/c.txt?zu-get=1").body, "v1") << c.what;
    EXPECT_EQ(logs.Count(c.log), 1) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "data/evil.txt"));
  // Joined without a check, the entry would land here, one level above the unpack directory
  // <data>/zu/_t.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "data/zu/evil.txt"));
}

TEST_F(ScmhostTest, MD5MismatchNamesBothDigests) {
  const std::string d = tmp_ / "work/m";
  std::filesystem::create_directories(d);
  ASSERT_TRUE(rt::WriteFile(d + "/x", "x").ok());
  Upload("bzr/m.zip", d);
  store_->FakeMD5("bzr/m.zip", std::string(16, '\xab'));
  rt::testutil::LogCapture logs;
  // This first load fails, so there is no older tree to fall back on and the file is missing.
  EXPECT_EQ(Get("/bzr/m/x").code, 404);
  // The rejected archive stays on disk as <data>/bzr/m.zip, which lets the test work out the
  // digest the message must name first. The second is the byte ab sixteen times, 32 hex digits.
  const std::string got = rt::DigestHex(rt::DigestKind::kMD5, *rt::ReadFile(tmp_ / "data/bzr/m.zip"));
  EXPECT_TRUE(logs.Has("bzr/m: load: unexpected md5 " + got + " != abababababababababababababababab"));
}

TEST_F(ScmhostTest, AccessLogLine) {
  // Quotes in the query must come out escaped, or they would end the quoted request field early.
  Get("/zu/missing?x=\"1\"");
  auto lines = Access();
  ASSERT_EQ(lines.size(), 1u);
  // 19 is the length of the answer "404 page not found" with its line break. The last quoted field
  // is the host the client asked for, with its port.
  RE2 re(R"(127\.0\.0\.1:\d+ - - \[\d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d [+-]\d{4}\] )"
         R"("GET /zu/missing\?x=\\"1\\" HTTP/1\.1" 404 19 "" "scm-test/1" "127\.0\.0\.1:\d+"\n)");
  EXPECT_TRUE(RE2::FullMatch(lines[0], re)) << lines[0];
  // An empty address turns into a dash, so the line begins with three of them; the host stays at
  // the far end.
  EXPECT_EQ(accessLogLine("", absl::UnixEpoch(), "GET", "/", "HTTP/2.0", 5, 0, "", "", "h").substr(0, 6), "- - - ");
  EXPECT_NE(accessLogLine("", absl::UnixEpoch(), "GET", "/", "HTTP/1.1", 999, 0, "", "", "").find(" 999 0 "),
            std::string::npos);
}

TEST_F(ScmhostTest, OverviewListsTheCache) {
  Upload("git/repo1.zip", GitRepo("repo1", 1));
  Get("/git/repo1/info/refs");
  // There is no such archive, but the attempt leaves an entry without a digest, which the page
  // must list as well.
  Get("/hg/absent/x");
  Answer a = Get("/");
  ASSERT_EQ(a.code, 200);
  EXPECT_TRUE(absl::StartsWith(a.body, "<html>\n<title>scm.test</title>\n<pre>\n<b>scm.test</b>\n\n"
                                       "This server serves various version control repos for testing the zu "
                                       "command.\n\nDate: "))
      << a.body;
  // The angle brackets of the build text must arrive as entities, since the page is HTML.
  EXPECT_NE(a.body.find("Build: b&lt;1&gt;\n\n<b>cache</b>\n"), std::string::npos);
  const std::string md5 = rt::HexEncode(store_->Attrs(rt::Background(), kBucket, "git/repo1.zip")->md5);
  // Aligned with tabs: keys are under 8 wide, so one tab after each; the
  // digest column is 32 wide, so one tab after it.
  EXPECT_NE(a.body.find("git/repo1\t" + md5 + "\t"), std::string::npos) << a.body;
  // The empty digest cell leaves two tabs side by side between the key and the expiry time.
  EXPECT_NE(a.body.find("hg/absent\t\t"), std::string::npos) << a.body;
  EXPECT_LT(a.body.find("git/repo1"), a.body.find("hg/absent"));

  // Skipped only at this point, so the checks of the raw page above count on machines without a
  // browser too.
  if (!rt::LookPath("chromium").ok()) GTEST_SKIP() << "chromium is not installed";
  std::string dom;
  ASSERT_TRUE(rt::testutil::Chromium(tmp_ / "profile", {"--dump-dom", http_->base() + "/"}, &dom).ok());
  EXPECT_NE(dom.find("<title>scm.test</title>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<b>cache</b>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("git/repo1"), std::string::npos) << dom;
}

TEST_F(ScmhostTest, AuthTree) {
  const std::string t = tmp_ / "work/auth";
  std::filesystem::create_directories(t + "/a/b");
  std::filesystem::create_directories(t + "/c/.hidden");
  std::filesystem::create_directories(t + "/none");
  // Uses lower-case keys where the other access files use capitals; both spellings must be read.
  ASSERT_TRUE(rt::WriteFile(t + "/.access", R"({"username": "u", "password": "p"})").ok());
  ASSERT_TRUE(rt::WriteFile(t + "/top.txt", "top").ok());
  ASSERT_TRUE(rt::WriteFile(t + "/a/.access", R"({"Username": "ua", "Password": "pa"})").ok());
  ASSERT_TRUE(rt::WriteFile(t + "/a/x.txt", "ax").ok());
  // Sets its own status and message, so a refusal here must look like a missing page and not like
  // a request for a password.
  ASSERT_TRUE(rt::WriteFile(t + "/a/b/.access",
                            R"({"Username": "ub", "Password": "pb", "StatusCode": 404, "Message": "go away"})")
                  .ok());
  ASSERT_TRUE(rt::WriteFile(t + "/a/b/x.txt", "abx").ok());
  ASSERT_TRUE(rt::WriteFile(t + "/c/.hidden/f.txt", "hidden").ok());
  // A number where text is expected makes the file malformed, and what lies below c must then
  // answer 500.
  ASSERT_TRUE(rt::WriteFile(t + "/c/.access", R"({"Username": 7})").ok());
  Upload("auth/tree.zip", t);
  // A tree with no access file at all.
  const std::string bare = tmp_ / "work/bare";
  std::filesystem::create_directories(bare);
  ASSERT_TRUE(rt::WriteFile(bare + "/f.txt", "f").ok());
  // Without an access file, an existing file must answer 500 and not be served, while a missing
  // one is a plain 404.
  Upload("auth/bare.zip", bare);

  struct Case {
    std::string path, user, pass;
    int code;
    std::string body, realm;
  };
  // The access file nearest to the requested path decides: u and p open top.txt but not a/x.txt,
  // and ua and pa do not open a/b/x.txt. The realm names the directory whose file asked. The
  // .other row sends no credentials and still gets 400, so a leading dot is refused before any
  // password is asked for.
  const std::vector<Case> cases = {
      {"/auth/tree/top.txt", "", "", 401, "\n", "basic realm=tree"},
      {"/auth/tree/top.txt", "u", "p", 200, "top", ""},
      {"/auth/tree/top.txt", "u", "P", 401, "\n", "basic realm=tree"},
      {"/auth/tree/a/x.txt", "u", "p", 401, "\n", "basic realm=tree/a"},
      {"/auth/tree/a/x.txt", "ua", "pa", 200, "ax", ""},
      {"/auth/tree/a/b/x.txt", "ua", "pa", 404, "go away\n", ""},
      {"/auth/tree/a/b/x.txt", "ub", "pb", 200, "abx", ""},
      {"/auth/tree/a/.access", "ua", "pa", 400, "filename contains leading dot\n", ""},
      {"/auth/tree/a/.other/", "", "", 400, "filename contains leading dot\n", ""},
      {"/auth/tree/c/.hidden/f.txt", "", "", 500, "malformed access file\n", ""},
      {"/auth/tree/missing.txt", "u", "p", 404, "404 page not found\n", ""},
      {"/auth/bare/f.txt", "", "", 500, "failed to locate access file\n", ""},
      {"/auth/bare/nothing", "", "", 404, "404 page not found\n", ""},
      {"/auth/", "", "", 404, "404 page not found\n", ""},
  };
  for (const Case& c : cases) {
    Answer a = Get(c.path, c.user, c.pass);
    EXPECT_EQ(a.code, c.code) << c.path << " " << c.user;
    EXPECT_EQ(a.body, c.body) << c.path << " " << c.user;
    // An empty realm in the table means that no challenge header is expected.
    EXPECT_EQ(a.header.Get("WWW-Authenticate"), c.realm) << c.path << " " << c.user;
  }
}

TEST_F(ScmhostTest, StaticTreesAndRedirects) {
  const std::string d = tmp_ / "work/files";
  std::filesystem::create_directories(d + "/sub");
  ASSERT_TRUE(rt::WriteFile(d + "/sub/index.html", "<p>index</p>").ok());
  ASSERT_TRUE(rt::WriteFile(d + "/a.txt", "plain").ok());
  Upload("bzr/b1.zip", d);
  Upload("zu/z1.zip", d);
  EXPECT_EQ(Get("/bzr/b1/a.txt").body, "plain");
  // A directory path that ends in a slash is answered with its index.html. Without the slash it
  // redirects first, so that relative links in the page resolve inside the directory.
  EXPECT_EQ(Get("/zu/z1/sub/").body, "<p>index</p>");
  Answer dir = Get("/zu/z1/sub");
  EXPECT_EQ(dir.code, 301);
  EXPECT_EQ(dir.header.Get("Location"), "sub/");
  // The top directory has no index.html, so a listing is generated, with a slash after the names
  // of directories.
  Answer list = Get("/bzr/b1/");
  EXPECT_NE(list.body.find("<a href=\"a.txt\">a.txt</a>"), std::string::npos) << list.body;
  EXPECT_NE(list.body.find("<a href=\"sub/\">sub/</a>"), std::string::npos) << list.body;

  // /insecure/ sends an HTTPS client to plain HTTP on the same host.
  Answer red = Get("/insecure/git/r/info/refs?service=git-upload-pack");
  EXPECT_EQ(red.code, 301);
  EXPECT_EQ(red.header.Get("Location"),
            "http://" + http_->base().substr(7) + "/git/r/info/refs?service=git-upload-pack");
}

TEST_F(ScmhostTest, SubversionRequestsAreForwarded) {
  // The store has no svn/r1 archive, so the load fails; the request must be forwarded all the
  // same.
  Answer a = Get("/svn/r1/trunk/?p=1");
  EXPECT_EQ(a.code, 200);
  EXPECT_EQ(a.body, "svn answer");
  EXPECT_EQ(a.header.Get("X-Svn"), "1");
  {
    absl::MutexLock lock(&mu_);
    // The Subversion server must see the host the client asked for and not its own address.
    EXPECT_EQ(svn_seen_, "GET /svn/r1/trunk/?p=1 host=" + http_->base().substr(7));
  }
  svn_.reset();  // the Subversion server is gone
  // With nobody listening at the target, the proxy answers 502 itself.
  EXPECT_EQ(Get("/svn/r1/trunk/").code, 502);
}

TEST_F(ScmhostTest, FossilScriptIsWrittenOnceAndFailuresAre500) {
  // No archive means no repository file, which gives a 404 with an empty body.
  EXPECT_EQ(Get("/fossil/nope/timeline").code, 404);
  EXPECT_EQ(Get("/fossil/nope").body, "");
  const std::string d = tmp_ / "work/f1";
  std::filesystem::create_directories(d);
  // The content does not matter, since the dispatch only asks whether the file exists before it
  // writes the script.
  ASSERT_TRUE(rt::WriteFile(d + "/f1.fossil", "not really").ok());
  Upload("fossil/f1.zip", d);
  // Without fossil on this machine the script's interpreter is missing:
  // the gateway answers 500.
  Answer a = Get("/fossil/f1/timeline");
  const std::string script = tmp_ / "data/fossil/f1/f1.fossil.cgi";
  EXPECT_EQ(*rt::ReadFile(script), "#!/usr/bin/fossil\nrepository: " + tmp_ / "data/fossil/f1/f1.fossil" + "\n");
  struct stat st;
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  // The script is run directly through its "#!" line, so it must be executable.
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  if (!rt::LookPath("fossil").ok()) {
    EXPECT_EQ(a.code, 500);
  }
  // A script of our own stands in for fossil: the same repository for both
  // paths, and the script is not written again.
  ASSERT_TRUE(rt::WriteFile(script,
                            "#!/bin/sh\nprintf 'Content-Type: text/plain\\r\\n\\r\\n%s|%s' \"$SCRIPT_NAME\" "
                            "\"$PATH_INFO\"\n",
                            0755)
                  .ok());
  // The entry is still fresh, so the tree is not replaced and the script written above stays in
  // use. It prints the two variables into which the CGI root splits the path.
  EXPECT_EQ(Get("/fossil/f1/timeline").body, "/fossil/f1|/timeline");
  // A request that names just the repository leaves the path info empty.
  EXPECT_EQ(Get("/fossil/f1").body, "/fossil/f1|");
}

TEST_F(ScmhostTest, MercurialFilesNameTheDataDirectory) {
  // The doubled slash comes from the template's own slash followed by the absolute data directory.
  EXPECT_EQ(*rt::ReadFile(tmp_ / "data/hgweb.cfg"), "\n[paths]\n/hg/ = /" + tmp_ / "data" + "/hg/*\n");
  std::string py = *rt::ReadFile(tmp_ / "data/hgweb.py");
  EXPECT_TRUE(absl::StartsWith(py, "#!/usr/bin/python3\n"));
  EXPECT_NE(py.find("demandimport.enable()"), std::string::npos);
  EXPECT_NE(py.find("'../hgweb.cfg'"), std::string::npos);
  EXPECT_NE(py.find("wsgicgi.launch("), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat((tmp_ / "data/hgweb.py").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  // Both directories must exist before the first request, because the CGI programs start with them
  // as working directory.
  EXPECT_TRUE(std::filesystem::is_directory(tmp_ / "data/git"));
  EXPECT_TRUE(std::filesystem::is_directory(tmp_ / "data/hg"));
}

TEST(ScmhostNames, LoadDirsAndNames) {
  for (const char* d : {"auth", "zu", "git", "hg", "svn", "fossil", "bzr"}) {
    EXPECT_TRUE(isLoadDir(d)) << d;
  }
  // "tls" and "insecure" have routes or meanings of their own but no archives, and "Git" shows
  // that case matters.
  for (const char* d : {"", "tls", "insecure", "Git"}) {
    EXPECT_FALSE(isLoadDir(d)) << d;
  }
  for (const char* n : {"a", "repo-1_X"}) {
    EXPECT_TRUE(validName(n)) << n;
  }
  // ".." and "a.b" fail because of the dots, and "é" because its UTF-8 bytes lie outside the
  // accepted ranges.
  for (const char* n : {"", "a.b", "a b", "..", "é"}) {
    EXPECT_FALSE(validName(n)) << n;
  }
}

}  // namespace
}  // namespace scmhost

namespace scmhost {
namespace {

// scmhost's handlers over TLS, HTTP/2 offered first, as its HTTPS listener
// serves them.
class HTTPSFront : public rt::testutil::TLSLoopbackServer {
 public:
  explicit HTTPSFront(rt::http::Handler h) : TLSLoopbackServer(std::move(h)) {}
  // Gives the client tools the certificate file to trust; without it they would refuse the test
  // server's certificate.
  std::string ca() const { return ca_file(); }
};

bool Have(const char* tool) { return rt::LookPath(tool).ok(); }

// git over HTTPS speaks HTTP/2 to scmhost.
TEST_F(ScmhostTest, GitCloneOverHTTP2) {
  // Shares srv_ with the plain front, so its requests end up in the same access log and cache.
  HTTPSFront front(srv_->Handler());
  ASSERT_FALSE(front.base().empty());
  Upload("git/h2repo.zip", GitRepo("h2repo", 2));
  // git is only asked to use HTTP/2 here. Whether it did is read from the protocol field of the
  // access log below.
  Sh(tmp_ / "work", absl::StrCat("GIT_SSL_CAINFO=", front.ca(), " git -c http.version=HTTP/2 clone -q ", front.base(),
                                 "/git/h2repo h2clone"));
  EXPECT_EQ(ShOut(tmp_ / "work/h2clone", "git log --format=%s"), "c1\nc0\n");
  bool h2 = false;
  for (const auto& l : Access()) h2 = h2 || absl::StrContains(l, "\"GET /git/h2repo/info/refs?service=git-upload-pack HTTP/2.0\"");
  EXPECT_TRUE(h2) << absl::StrJoin(Access(), "");
}

// Mercurial's own client against the CGI gateway: clone, then pull what a
// new archive brings, over plain HTTP and over HTTPS.
TEST_F(ScmhostTest, MercurialCloneAndPull) {
  if (!Have("hg")) GTEST_SKIP() << "no hg";
  HTTPSFront front(srv_->Handler());
  const std::string d = tmp_ / "work/hg1";
  std::filesystem::create_directories(d);
  Sh(d, "hg init . && echo 0 > f.txt && hg add -q f.txt && hg commit -q -m c0");
  Upload("hg/hg1.zip", d);
  const std::string work = tmp_ / "work";
  // Both clones are made while the archive holds c0 alone, so c1 can reach them only through the
  // later pull.
  Sh(work, absl::StrCat("hg clone -q ", http_->base(), "/hg/hg1 plain"));
  Sh(work, absl::StrCat("hg clone -q --config web.cacerts=", front.ca(), " ", front.base(), "/hg/hg1 secure"));
  Sh(d, "echo 1 >> f.txt && hg commit -q -m c1");
  Upload("hg/hg1.zip", d);
  // The Mercurial client does not send the force parameter, so a separate request makes the server
  // fetch the new archive before the pulls.
  EXPECT_EQ(Get("/hg/hg1/?scmhost-force-reload=1").code, 200);
  Sh(work + "/plain", "hg pull -q -u");
  Sh(work + "/secure", absl::StrCat("hg pull -q -u --config web.cacerts=", front.ca()));
  for (const char* c : {"plain", "secure"}) {
    EXPECT_EQ(ShOut(work + "/" + c, "hg log -T '{desc}\\n'"), "c1\nc0\n") << c;
  }
}

// fossil's clone and pull through the CGI script that names fossil.
TEST_F(ScmhostTest, FossilCloneAndPull) {
  if (!Have("fossil")) GTEST_SKIP() << "no fossil";
  const std::string d = tmp_ / "work/fsrc";
  std::filesystem::create_directories(d + "/co");
  Sh(d, "fossil init -A t fos.fossil >/dev/null && cd co && fossil open ../fos.fossil >/dev/null && "
        "echo 0 > f.txt && fossil add f.txt >/dev/null && fossil commit -m c0 --user t >/dev/null");
  // Holds the repository file and nothing else. Its name must match the archive's, because the
  // dispatch looks for fossil/fos/fos.fossil.
  const std::string up = tmp_ / "work/fup";
  std::filesystem::create_directories(up);
  Sh(up, "cp ../fsrc/fos.fossil fos.fossil");
  Upload("fossil/fos.zip", up);
  const std::string work = tmp_ / "work";
  Sh(work, absl::StrCat("fossil clone ", http_->base(), "/fossil/fos mine.fossil >/dev/null"));
  Sh(d + "/co", "echo 1 >> f.txt && fossil commit -m c1 --user t >/dev/null");
  // Copied again after the commit, since the archive is made from this directory and not from the
  // one fossil works in.
  Sh(up, "cp ../fsrc/fos.fossil fos.fossil");
  Upload("fossil/fos.zip", up);
  // Besides loading the new repository, the reload removes the CGI script along with the old tree,
  // so this request also has it written again.
  EXPECT_EQ(Get("/fossil/fos/index?scmhost-force-reload=1").code / 100, 2);
  Sh(work, "fossil pull -R mine.fossil >/dev/null");
  std::string log = ShOut(work, "fossil timeline -R mine.fossil -t ci -F %c");
  EXPECT_NE(log.find("c1"), std::string::npos) << log;
  EXPECT_NE(log.find("c0"), std::string::npos) << log;
}

// Breezy reads a branch from the static tree.
TEST_F(ScmhostTest, BreezyBranchAndPull) {
  if (!Have("brz")) GTEST_SKIP() << "no brz";
  const std::string d = tmp_ / "work/bz1";
  std::filesystem::create_directories(d);
  Sh(d, "brz init -q . && echo 0 > f.txt && brz add -q f.txt && brz commit -q -m c0");
  Upload("bzr/bz1.zip", d);
  const std::string work = tmp_ / "work";
  Sh(work, absl::StrCat("brz branch -q ", http_->base(), "/bzr/bz1 mine"));
  Sh(d, "echo 1 >> f.txt && brz commit -q -m c1");
  Upload("bzr/bz1.zip", d);
  // The branch is served as plain files, so any path in it will do to carry the force parameter.
  EXPECT_EQ(Get("/bzr/bz1/f.txt?scmhost-force-reload=1").code, 200);
  Sh(work + "/mine", "brz pull -q");
  // sed cuts the revision number, the committer and the date from each line, leaving the messages
  // with the newest first.
  EXPECT_EQ(ShOut(work + "/mine", "brz log --line | sed 's/^[0-9]*: t [0-9-]* //'"), "c1\nc0\n");
}

// Subversion's client through scmhost's forwarding to Debian's Apache with
// mod_dav_svn, which serves the trees scmhost loads (the test starts it on
// loopback).
TEST_F(ScmhostTest, SubversionCheckoutAndUpdateThroughApache) {
  if (!Have("svn") || !Have("svnadmin") || !std::filesystem::exists("/usr/sbin/apache2") ||
      !std::filesystem::exists("/usr/lib/apache2/modules/mod_dav_svn.so")) {
    GTEST_SKIP() << "no Subversion or Apache with mod_dav_svn";
  }
  // A data directory of its own, because Apache and a second server must work on the same tree.
  const std::string data = tmp_ / "svndata";
  const std::string ap = tmp_ / "apache";
  std::filesystem::create_directories(data + "/svn");
  std::filesystem::create_directories(ap);
  const int port = rt::testutil::FreeLoopbackPort();
  const std::string mods = "/usr/lib/apache2/modules/";
  // SVNParentPath maps /svn/sv1 to <data>/svn/sv1, the place where the load step unpacks
  // svn/sv1.zip.
  std::string conf = absl::StrCat(
      "DefaultRuntimeDir ", ap, "\nPidFile ", ap, "/httpd.pid\nMutex file:", ap, "\nListen 127.0.0.1:", port,
      "\nServerName 127.0.0.1\nErrorLog ", ap, "/error.log\n",
      // As root Apache serves as www-data: it needs to read what scmhost unpacks.
      ::geteuid() == 0 ? "User www-data\nGroup www-data\n" : "",
      "LoadModule mpm_event_module ", mods, "mod_mpm_event.so\nLoadModule authz_core_module ", mods,
      "mod_authz_core.so\nLoadModule dav_module ", mods, "mod_dav.so\nLoadModule dav_svn_module ", mods,
      "mod_dav_svn.so\n<Location /svn>\n  DAV svn\n  SVNParentPath ", data, "/svn\n  Require all granted\n</Location>\n");
  ASSERT_TRUE(rt::WriteFile(ap + "/httpd.conf", conf).ok());
  // Apache may run as another user, who has to pass through the temporary directory to reach the
  // trees inside it.
  std::filesystem::permissions(tmp_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                                std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                                                std::filesystem::perms::others_exec);
  rt::Command apache({"/usr/sbin/apache2", "-f", ap + "/httpd.conf", "-DFOREGROUND"});
  apache.env = V{"PATH=/usr/bin:/bin:/usr/sbin"};
  apache.new_process_group = true;
  ASSERT_TRUE(apache.Start().ok());
  // Runs on every way out from here, failed assertions included, so Apache does not outlive the
  // test.
  absl::Cleanup stop = [&] {
    apache.Kill().IgnoreError();
    apache.Wait().IgnoreError();
  };
  ASSERT_TRUE(rt::testutil::WaitLoopbackListening(port)) << *rt::ReadFile(ap + "/error.log");

  // Sets no clock, so this server uses the real one, but it shares the fixture's object store.
  Options o;
  o.data_dir = data;
  o.store = store_;
  o.svn_target = absl::StrCat("http://127.0.0.1:", port, "/");
  o.access_log = [](std::string_view) {};
  auto srv = Server::New(std::move(o));
  ASSERT_TRUE(srv.ok()) << srv.status();
  rt::testutil::LoopbackServer front((*srv)->Handler());

  const std::string work = tmp_ / "work";
  // The working copy is checked out from the source repository on disk, so later commits change
  // that repository and not the served tree.
  Sh(work, "svnadmin create sv1 && mkdir src && echo 0 > src/f.txt && "
           "svn import -q -m c0 src file://$PWD/sv1/trunk && svn checkout -q file://$PWD/sv1/trunk wc");
  Upload("svn/sv1.zip", work + "/sv1");
  // Has to be repeated after each load, as a reload replaces the tree with newly created files
  // that carry their own permissions.
  auto readable = [&] { Sh(data, "chmod -R a+rwX svn"); };
  // The first request loads the tree; Apache can read it once it is there.
  {
    // Its answer is ignored, because Apache may not be allowed to read the tree yet. Its purpose
    // is to have the archive loaded.
    rt::http::Client c;
    (void)c.Get(rt::Background(), front.base() + "/svn/sv1/");
  }
  readable();
  Sh(work, absl::StrCat("svn checkout -q --non-interactive ", front.base(), "/svn/sv1/trunk co"));
  EXPECT_EQ(*rt::ReadFile(work + "/co/f.txt"), "0\n");
  HTTPSFront secure((*srv)->Handler());
  const std::string trust = absl::StrCat("--config-option servers:global:ssl-authority-files=", secure.ca());
  Sh(work, absl::StrCat("svn checkout -q --non-interactive ", trust, " ", secure.base(), "/svn/sv1/trunk sco"));
  EXPECT_EQ(*rt::ReadFile(work + "/sco/f.txt"), "0\n");
  Sh(work + "/wc", "echo 1 >> f.txt && svn commit -q -m c1");
  Upload("svn/sv1.zip", work + "/sv1");
  {
    // Fetches the archive with c1. The updates below go back to the addresses of their checkouts,
    // which do not carry the force parameter.
    rt::http::Client c;
    (void)c.Get(rt::Background(), front.base() + "/svn/sv1/?scmhost-force-reload=1");
  }
  readable();
  Sh(work + "/co", "svn update -q --non-interactive");
  // The second line shows that the update went through the server to the reloaded repository.
  EXPECT_EQ(*rt::ReadFile(work + "/co/f.txt"), "0\n1\n");
  Sh(work + "/sco", "svn update -q --non-interactive " + trust);
  EXPECT_EQ(*rt::ReadFile(work + "/sco/f.txt"), "0\n1\n");
}

}  // namespace
}  // namespace scmhost
