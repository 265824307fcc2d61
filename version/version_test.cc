#include "version/version.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <thread>

#include "absl/strings/str_cat.h"
#include "gtest/gtest.h"
#include "platform/objstore/objstore.h"
#include "platform/objstore/server/server.h"
#include "runtime/digest.h"
#include "runtime/http/server.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "runtime/process.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace version {
namespace {

namespace fs = std::filesystem;
using platform::objstore::WriterOptions;

// The release bucket "zuorg" of an embedded store behind its public server,
// and archives made with tar and zip from a tree whose bin/zu is a script
// that prints its arguments and environment.
class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = platform::objstore::OpenLocal((tmp_ / "store"));
    ASSERT_TRUE(s.ok());
    store_ = *s;
    srv_ = platform::objstore::NewPublicServer(store_);
    auto l = rt::net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.ok()) << l.status();
    base_ = absl::StrCat("http://", (*l)->Addr(), "/zuorg/");
    serving_ = std::thread([this, l = std::move(*l)]() mutable { srv_->Serve(std::move(l)).IgnoreError(); });
    home_ = (tmp_ / "home");
    fs::create_directories(home_);
  }
  void TearDown() override {
    srv_->Close();
    serving_.join();
  }

  void Put(const std::string& name, const std::string& data, bool pub = true) {
    WriterOptions o;
    if (pub) o.acl = {{"allUsers", "READER"}};
    auto w = store_->NewWriter(rt::Background(), "zuorg", name, o);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE((*w)->Write(data).ok());
    ASSERT_TRUE((*w)->Close().ok());
  }
  void Sh(const std::string& script) {
    rt::Command c({"sh", "-c", script});
    c.dir = tmp_.path();
    std::string out;
    ASSERT_TRUE(c.CombinedOutput(&out).ok()) << script << ": " << out;
  }
  // A release archive of version, published with its companion.
  void Publish(const std::string& version, const std::string& sha = "") {
    Sh("rm -rf t && mkdir -p t/zu/bin t/zu/src && printf '#!/bin/sh\\necho \"args:$*\"\\necho \"root:$ZUROOT\"\\n"
       "echo \"path:$PATH\"\\nexit ${ZUEXIT:-0}\\n' > t/zu/bin/zu && chmod 755 t/zu/bin/zu && "
       "echo hi > t/zu/src/a.txt && chmod 4644 t/zu/src/a.txt && tar -C t -czf a.tgz zu");
    auto data = rt::ReadFile((tmp_ / "a.tgz"));
    ASSERT_TRUE(data.ok());
    std::string file = version + ".linux-amd64.tar.gz";
    Put(file, *data);
    Put(file + ".sha256", sha.empty() ? rt::DigestHex(rt::DigestKind::kSHA256, *data) + "\n" : sha);
  }
  rt::testutil::RunResult Wrapper(const std::string& prog, std::vector<std::string> args,
                                  std::vector<std::string> env = {}) {
    args.insert(args.begin(), rt::testutil::BinaryPath(prog));
    env.push_back("HOME=" + home_);
    env.push_back("ZU_SETTING_VERSION_DOWNLOAD_BASE=" + base_);
    return rt::testutil::RunProgram(args, env);
  }
  std::string Root(const std::string& v) { return home_ + "/sdk/" + v; }

  rt::testutil::TempDir tmp_{"version-test-"};
  std::shared_ptr<platform::objstore::Client> store_;
  std::unique_ptr<rt::http::Server> srv_;
  std::thread serving_;
  std::string base_, home_;
};

TEST_F(WrapperTest, DownloadThenRun) {
  Publish("zu1.10");
  auto r = Wrapper("zu1.10", {"download"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("Downloaded 100.0% ("), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Success. You may now run 'zu1.10'"), std::string::npos) << r.err;
  const std::string root = Root("zu1.10");
  struct stat st;
  ASSERT_EQ(::stat((root + "/.unpacked-success").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((root + "/bin/zu").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The setuid bit of the archive is not kept.
  ASSERT_EQ(::stat((root + "/src/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(fs::exists(root + "/zu1.10.linux-amd64.tar.gz"));

  // Run mode: the arguments unchanged, ZUROOT and PATH pointing at the root;
  // "download" with more arguments is not an install.
  r = Wrapper("zu1.10", {"download", "extra"}, {"PATH=/usr/bin:/bin", "ZUROOT=/old"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "args:download extra\nroot:" + root + "\npath:" + root + "/bin:/usr/bin:/bin\n");
  r = Wrapper("zu1.10", {}, {"PATH="});
  EXPECT_NE(r.out.find("path:" + root + "/bin\n"), std::string::npos) << r.out;
  // The child's own status is not passed on.
  r = Wrapper("zu1.10", {"x"}, {"PATH=/usr/bin:/bin", "ZUEXIT=3"});
  EXPECT_EQ(r.code, 1);

  // A second download does nothing, even with the server gone.
  srv_->Close();
  r = Wrapper("zu1.10", {"download"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "zu1.10: already downloaded in " + root + "\n");
}

TEST_F(WrapperTest, FailuresLeaveNoMarker) {
  // Not published: the HEAD answers 404.
  auto r = Wrapper("zu1.9", {"download"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "zu1.9: download failed: no binary release of zu1.9 for linux/amd64 at " + base_ +
                       "zu1.9.linux-amd64.tar.gz\n");
  r = Wrapper("zu1.9", {"version"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "zu1.9: not downloaded. Run 'zu1.9 download' to install to " + Root("zu1.9") + "\n");

  // A companion in upper case (or of another archive) does not verify; the
  // archive stays for the next try, the marker is not written.
  Publish("zu1.10rc2", std::string(64, 'A'));
  r = Wrapper("zu1.10rc2", {"download"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("error verifying SHA256 of " + Root("zu1.10rc2") + "/zu1.10rc2.linux-amd64.tar.gz: "),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(Root("zu1.10rc2") + "/.unpacked-success"));
  EXPECT_FALSE(fs::exists(Root("zu1.10rc2") + "/bin"));

  // A private object is refused by the public server.
  Publish("zu1.11beta1");
  Put("zu1.11beta1.linux-amd64.tar.gz", "x", false);
  r = Wrapper("zu1.11beta1", {"download"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("server returned Forbidden checking size of "), std::string::npos) << r.err;
}

// A server that declares more than it sends, one that declares nothing,
// and the unpackers' refusals.
TEST_F(WrapperTest, ShortBodiesAndBadArchives) {
  std::string body = "0123456789";
  rt::http::Server lying([&](rt::http::ResponseWriter& w, rt::http::Request& r) {
    if (r.url.path == "/short") {
      w.header().Set("Content-Length", "100");
      w.WriteHeader(200);
      (void)w.Write(body);
      w.Abort();
      return;
    }
    (void)w.Write(body);  // no length: chunked
  });
  auto l = rt::net::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  std::string base = absl::StrCat("http://", (*l)->Addr());
  std::thread t([&, l = std::move(*l)]() mutable { lying.Serve(std::move(l)).IgnoreError(); });
  const std::string dst = (tmp_ / "dl");
  EXPECT_FALSE(copyFromURL(dst, base + "/short").ok());
  EXPECT_FALSE(fs::exists(dst));
  ASSERT_TRUE(copyFromURL(dst, base + "/chunked").ok());
  EXPECT_EQ(*rt::ReadFile(dst), body);
  lying.Close();
  t.join();

  struct Case {
    std::string make, want;
  };
  const std::vector<Case> cases = {
      {"mkdir -p d/zu && echo x > d/evil && tar -C d/zu -czPf bad.tar.gz ../evil", "tar file contained invalid name \"../evil\""},
      {"mkdir -p d/zu && ln -sf /etc/passwd d/zu/link && tar -C d -czf bad.tar.gz zu/link", "unsupported file type"},
      {"mkdir -p d/zu && ln -sf /etc/passwd d/zu/link && (cd d && zip -qy ../bad.zip zu/link)", "not a regular file"},
      {"echo x > bad.rar", "unsupported archive file"},
  };
  for (const Case& c : cases) {
    Sh("rm -rf d bad.* && " + c.make);
    std::string file;
    for (const char* n : {"bad.tar.gz", "bad.zip", "bad.rar"}) {
      if (fs::exists(tmp_ / n)) file = (tmp_ / n);
    }
    const std::string out = (tmp_ / "out");
    fs::create_directories(out);
    absl::Status s = unpackArchive(out, file);
    EXPECT_NE(s.message().find(c.want), std::string::npos) << c.make << ": " << s;
    EXPECT_FALSE(fs::exists(out + "/link"));
    EXPECT_FALSE(fs::exists(tmp_ / "evil2"));
  }

  // A zip keeps only the permission bits of its entries.
  Sh("rm -rf d && mkdir -p d/zu/bin && echo x > d/zu/bin/x && chmod 6755 d/zu/bin/x && (cd d && zip -qr ../ok.zip zu)");
  const std::string out = (tmp_ / "zipout");
  ASSERT_TRUE(unpackZip(out, (tmp_ / "ok.zip")).ok());
  struct stat st;
  ASSERT_EQ(::stat((out + "/bin/x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

}  // namespace
}  // namespace version
