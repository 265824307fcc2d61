#include "cmd/release/upload.h"

#include <atomic>
#include <filesystem>
#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "cmd/release/testing_dlsite.h"
#include "gtest/gtest.h"
#include "runtime/clock.h"
#include "runtime/digest.h"
#include "runtime/io.h"
#include "runtime/testing_env.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace release {
namespace {

namespace fs = std::filesystem;
namespace objstore = platform::objstore;

// Needs neither store nor network: each function here works from its arguments alone.
TEST(UploadNames, ChooseBestFilesAndRecords) {
  const std::string a = "zu1.14.2.linux-amd64.tar.gz";
  // A signed object-store copy wins in either order; otherwise the first.
  EXPECT_EQ(chooseBestFiles({"out/" + a, "qs://b/x/signed/" + a}), std::vector<std::string>{"qs://b/x/signed/" + a});
  EXPECT_EQ(chooseBestFiles({"qs://b/x/signed/" + a, "out/" + a}), std::vector<std::string>{"qs://b/x/signed/" + a});
  EXPECT_EQ(chooseBestFiles({"one/" + a, "two/" + a, "qs://b/unsigned/" + a}), std::vector<std::string>{"one/" + a});
  // Different base names are both kept, and come out sorted by full path rather than in argument
  // order.
  EXPECT_EQ(chooseBestFiles({"z/zu1.src.tar.gz", "a/zu1.linux-386.zip"}),
            (std::vector<std::string>{"a/zu1.linux-386.zip", "z/zu1.src.tar.gz"}));

  struct Case {
    std::string name, os, arch, version, kind;
  };
  // Covers the three kinds. The architecture is taken as the name spells it, so "armv6l" stays as
  // it is, and a beta suffix belongs to the version.
  for (const Case& c : std::vector<Case>{{"zu1.14.2.src.tar.gz", "", "", "zu1.14.2", "source"},
                                         {"zu1.14.2.darwin-amd64.pkg", "darwin", "amd64", "zu1.14.2", "installer"},
                                         {"zu1.14.2.windows-amd64.msi", "windows", "amd64", "zu1.14.2", "installer"},
                                         {"zu1.15beta1.linux-armv6l.tar.gz", "linux", "armv6l", "zu1.15beta1", "archive"},
                                         {"zu1.14.2.windows-386.zip", "windows", "386", "zu1.14.2", "archive"}}) {
    auto f = fileRecord(c.name, "ab", 3);
    ASSERT_TRUE(f.ok()) << c.name;
    EXPECT_EQ(f->OS, c.os);
    EXPECT_EQ(f->Arch, c.arch);
    EXPECT_EQ(f->Version, c.version);
    EXPECT_EQ(f->Kind, c.kind) << c.name;
  }
  EXPECT_EQ(fileRecord("notes.txt", "", 0).status().message(), "unrecognized file: \"notes.txt\"");
  // Compared as text, so it also fixes the order of the keys and that an empty os and arch are
  // still written.
  EXPECT_EQ(FileJSON(*fileRecord("zu1.14.2.src.tar.gz", "ab", 3)),
            R"({"filename":"zu1.14.2.src.tar.gz","os":"","arch":"","version":"zu1.14.2","sha256":"ab","size":3,"kind":"source"})");

  EXPECT_EQ(*qcsParts("qs://b/dir/x"), std::make_pair(std::string("b"), std::string("dir/x")));
  // In turn: no slash, nothing after the slash, nothing before it.
  for (const char* bad : {"qs://b", "qs://b/", "qs:///x"}) EXPECT_FALSE(qcsParts(bad).ok()) << bad;
}

// The release bucket and a staging bucket in an embedded store, the stand-in
// host and site, the user's token, and a task that moves the waits' fake
// clock on whenever they sleep.
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = *objstore::OpenLocal((tmp_ / "store").c_str());
    fs::create_directories(tmp_ / "home/.config/lorrin");
    // The "&" would split the query if the key were sent unescaped, and the newline must not
    // become part of the key; the query checked in the listing test shows both.
    ASSERT_TRUE(rt::WriteFile(tmp_ / "home/.config/lorrin/user-rel.token", "s3cr&t\n").ok());
    // Moves time by one second per round while something waits, so a 5-second tick takes five
    // rounds. The poll returns after 20 ms at the latest, which lets the loop notice stop_.
    ticking_ = std::thread([this] {
      while (!stop_) {
        // A bounded poll: the waits tell nobody when they sleep.
        if (clock_.WaitForPending(1, absl::Milliseconds(20))) clock_.Advance(absl::Seconds(1));
      }
    });
  }
  // The thread uses clock_ and must end before the members go; destroying a std::thread that is
  // still joinable would end the whole process.
  void TearDown() override {
    stop_ = true;
    ticking_.join();
  }
  // A failed assertion returns from this helper only; the calling test goes on.
  void Stage(const std::string& bucket, const std::string& name, const std::string& data) {
    auto w = *store_->NewWriter(rt::Background(), bucket, name);
    ASSERT_TRUE(w->Write(data).ok());
    ASSERT_TRUE(w->Close().ok());
  }
  // Reads from the release bucket under its default name. An error comes back as its message in
  // angle brackets, so a missing object can be checked with one comparison.
  std::string Object(const std::string& name) {
    auto r = store_->NewReader(rt::Background(), "zuorg", name);
    if (!r.ok()) return "<" + std::string(r.status().message()) + ">";
    return *rt::ReadAllAtMost(**r, 1 << 20);
  }
  // The overrides last for this one call, so each call can pair a working host with a broken site
  // or the reverse.
  absl::Status Upload(const std::vector<std::string>& args, const std::string& host, const std::string& site) {
    settings::ScopedOverride s({{"release.download_host", host}, {"release.download_site", site},
                                {"release.project_number", "4242"}});
    UploadOptions o{.store = store_, .user = "rel", .edgeKickCommand = "", .clock = &clock_};
    return upload(rt::Background(), o, args);
  }

  // The order of the members matters: env_ is built from tmp_, which must exist first and is
  // destroyed after it.
  rt::testutil::TempDir tmp_{"release-upload-"};
  rt::testutil::ScopedEnv env_{{{"HOME", (tmp_ / "home")}, {"XDG_CONFIG_HOME", std::nullopt}}};
  std::shared_ptr<objstore::Client> store_;
  rt::FakeClock clock_;
  std::atomic<bool> stop_{false};
  std::thread ticking_;
};

TEST_F(UploadTest, LocalFilesAndAStagedListing) {
  // Each name answers 404 twice, so its third HEAD succeeds: requests at about 0, 5 and 10 seconds
  // of fake time after the random delay.
  testutil::DownloadStandIn dl(store_, "zuorg", "s3cr&t", /*misses=*/2);
  const std::string local = tmp_ / "zu1.15.2.src.tar.gz";
  ASSERT_TRUE(rt::WriteFile(local, "source bytes").ok());
  Stage("staging", "zu1.15.2/zu1.15.2.linux-amd64.tar.gz", "linux bytes");
  // Not a real digest on purpose: finding this text in the release bucket shows that the staged
  // sum was passed on, not computed.
  Stage("staging", "zu1.15.2/zu1.15.2.linux-amd64.tar.gz.sha256", "staged-sum\n");
  Stage("staging", "zu1.15.2/zu1.15.2.linux-amd64.tar.gz.asc", "sig");
  // Lies outside the prefix "zu1.15.2/", so the listing must leave it out.
  Stage("staging", "other/zu1.15.2.windows-amd64.zip", "not listed");

  ASSERT_TRUE(Upload({local, "qs://staging/zu1.15.2/..."}, dl.URL(), dl.URL()).ok());

  EXPECT_EQ(Object("zu1.15.2.src.tar.gz"), "source bytes");
  EXPECT_EQ(Object("zu1.15.2.src.tar.gz.sha256"), rt::DigestHex(rt::DigestKind::kSHA256, "source bytes"));
  EXPECT_EQ(Object("zu1.15.2.linux-amd64.tar.gz"), "linux bytes");
  EXPECT_EQ(Object("zu1.15.2.linux-amd64.tar.gz.sha256"), "staged-sum\n");
  EXPECT_EQ(Object("zu1.15.2.linux-amd64.tar.gz.asc"), "sig");
  EXPECT_EQ(Object("zu1.15.2.linux-amd64.tar.gz.asc.sha256"), "<objstore: object doesn't exist>");
  EXPECT_EQ(Object("zu1.15.2.windows-amd64.zip"), "<objstore: object doesn't exist>");
  // Looks at the companion, which putObject() writes, while the archive itself comes from a copy.
  // 4242 is the project number set in Upload().
  auto a = store_->Attrs(rt::Background(), "zuorg", "zu1.15.2.linux-amd64.tar.gz.sha256");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->acl, (std::vector<objstore::ACLRule>{{"allUsers", "READER"}, {"project-owners-4242", "OWNER"}}));
  EXPECT_TRUE(a->public_read);

  // Each of the five names was waited for through its 404s.
  EXPECT_EQ(dl.Probes("zu1.15.2.linux-amd64.tar.gz.asc"), 3);
  EXPECT_EQ(dl.Probes("zu1.15.2.src.tar.gz.sha256"), 3);
  EXPECT_EQ(dl.Records(),
            (std::vector<std::string>{
                absl::StrCat(R"({"filename":"zu1.15.2.src.tar.gz","os":"","arch":"","version":"zu1.15.2","sha256":")",
                             rt::DigestHex(rt::DigestKind::kSHA256, "source bytes"),
                             R"(","size":12,"kind":"source"})"),
                R"({"filename":"zu1.15.2.linux-amd64.tar.gz","os":"linux","arch":"amd64","version":"zu1.15.2","sha256":"staged-sum\n","size":11,"kind":"archive"})"}));
  // Encode() puts "key" before "user", though updateSite() sets them the other way round.
  EXPECT_EQ(dl.Queries()[0], "key=s3cr%26t&user=rel");
}

// Takes the steps of upload() in order and makes each fail in turn: name check, companion, object
// path, edge cache, registration.
TEST_F(UploadTest, Failures) {
  testutil::DownloadStandIn dl(store_, "zuorg", "s3cr&t", 0);
  const std::string ok = tmp_ / "zu1.15.2.src.tar.gz";
  ASSERT_TRUE(rt::WriteFile(ok, "x").ok());
  const std::string notes = tmp_ / "notes.txt";
  ASSERT_TRUE(rt::WriteFile(notes, "x").ok());
  Stage("staging", "zu1.15.2/zu1.15.2.linux-386.tar.gz", "no companion");

  EXPECT_EQ(Upload({notes}, dl.URL(), dl.URL()).message(), "unrecognized file: \"notes.txt\"");
  EXPECT_EQ(Upload({"qs://staging/zu1.15.2/zu1.15.2.linux-386.tar.gz"}, dl.URL(), dl.URL()).message(),
            "uploading \"qs://staging/zu1.15.2/zu1.15.2.linux-386.tar.gz\": could not get sha256: objstore: object "
            "doesn't exist");
  // The companion is read before the copy, so the failed upload leaves no archive behind.
  EXPECT_FALSE(store_->Attrs(rt::Background(), "zuorg", "zu1.15.2.linux-386.tar.gz").ok());
  // The text after the last slash is a valid archive name, so this passes the name check and fails
  // only when bucket and object are split.
  EXPECT_TRUE(absl::StartsWith(Upload({"qs://zu1.15.2.src.tar.gz"}, dl.URL(), dl.URL()).message(),
                               "uploading \"qs://zu1.15.2.src.tar.gz\": object-store name without bucket and object path"));

  // A host that refuses connections: four failures in a row end the wait.
  const std::string closed = "http://127.0.0.1:1";
  absl::Status s = Upload({ok}, closed, dl.URL());
  // The archive and its companion are polled at once and either may fail first, so the comparison
  // stops at the part their URLs share.
  EXPECT_TRUE(absl::StartsWith(s.message(), "waitForEdgeCache([zu1.15.2.src.tar.gz zu1.15.2.src.tar.gz.sha256]): HEAD "
                                            "http://127.0.0.1:1/zu/zu1.15.2."))
      << s;

  // A wrong key: the site's answer, and the key in no message.
  ASSERT_TRUE(rt::WriteFile(tmp_ / "home/.config/lorrin/user-rel.token", "wrong-key").ok());
  // Storing and waiting succeed here; updateSite() reads the token file on each call and so picks
  // up the new key.
  s = Upload({ok}, dl.URL(), dl.URL());
  EXPECT_TRUE(absl::StrContains(s.message(), "): upload failed: 403 Forbidden\nbad key\n")) << s;
  EXPECT_TRUE(absl::StartsWith(s.message(), "updateSite({Filename:zu1.15.2.src.tar.gz OS: Arch: Version:zu1.15.2 ")) << s;
  // The request itself fails this time, so the message comes from the transport, which may quote
  // the URL. Neither the key nor the query may be left in it.
  s = Upload({ok}, dl.URL(), closed);
  EXPECT_FALSE(s.ok());
  EXPECT_FALSE(absl::StrContains(s.message(), "wrong-key")) << s;
  EXPECT_FALSE(absl::StrContains(s.message(), "key=")) << s;
  // No upload in this test got as far as an accepted record.
  EXPECT_TRUE(dl.Records().empty());
}

// The program: `release -upload` with the edge-kick command, against the
// store the settings name.
TEST_F(UploadTest, ProgramWithEdgeKick) {
  // With a million misses, polling alone would not finish in any useful time, so a clean exit
  // depends on the edge-kick command having worked.
  testutil::DownloadStandIn dl(store_, "zuorg", "s3cr&t", /*misses=*/1000000);
  const std::string local = tmp_ / "zu1.15.2.linux-arm64.tar.gz";
  ASSERT_TRUE(rt::WriteFile(local, "arm").ok());
  // The command is a single argument that the program splits into five words, so curl must be on
  // the PATH. The HOME given here leads to the token file written in SetUp().
  rt::testutil::Program p({rt::testutil::BinaryPath("release"), "-upload", "-user", "rel", "-edge_kick_command",
                           "curl -s -X POST " + dl.KickURL(), local},
                          {{"HOME", tmp_ / "home"},
                           {"ZU_SETTING_OBJSTORE_DIR", tmp_ / "store"},
                           {"ZU_SETTING_RELEASE_DOWNLOAD_HOST", dl.URL()},
                           {"ZU_SETTING_RELEASE_DOWNLOAD_SITE", dl.URL()}});
  EXPECT_EQ(p.Wait(), "exit status 0") << p.err.Text();
  EXPECT_TRUE(absl::StrContains(p.err.Text(), "Running [curl -s -X POST " + dl.KickURL() + "]...")) << p.err.Text();
  EXPECT_EQ(dl.Records().size(), 1u);
  // The program opened the same store directory as store_, so its object can be read from this
  // process.
  EXPECT_EQ(Object("zu1.15.2.linux-arm64.tar.gz"), "arm");
}

}  // namespace
}  // namespace release
