#include "internal/sourcecache/sourcecache.h"

#include <zlib.h>

#include <atomic>
#include <filesystem>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "gerrit/standin/standin.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "internal/spanlog/testing_recorder.h"
#include "internal/untar/untar.h"
#include "runtime/clock.h"
#include "runtime/http/server.h"
#include "runtime/net/conn.h"
#include "runtime/task.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"
#include "taskling/testing_server.h"
#include "testdata/toolchain/fixture.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A fixture repository served by a review-server stand-in as "zu".
class SourceCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(f_.Start().ok());
    rev_ = f_.rev;
  }
  // The mirror client is registered for the whole process; left in place, it would be asked first
  // by whichever test runs next.
  void TearDown() override { sourcecache::UnregisterReposyncForTest(); }

  int ArchiveFetches(const std::string& rev) { return f_.ArchiveFetches(rev); }
  // Changes the README so that the commit gets a revision of its own, which the cache cannot hold
  // yet. If the commit fails, the test is marked as failed but goes on with an empty revision.
  std::string NewRev(const std::string& tag) {
    auto r = toolchainfixture::Commit(f_.repo, "README", "revision " + tag + "\n");
    EXPECT_TRUE(r.ok()) << r.status();
    return r.value_or("");
  }

  toolchainfixture::Served f_;
  std::string rev_;
  spanlog::testing::RecordingLogger sl_;
};

TEST_F(SourceCacheTest, ParallelRequestsShareOneFetchOfARealArchive) {
  constexpr int kCallers = 8;
  std::vector<std::string> got(kCallers);
  {
    rt::TaskGroup g;
    for (int i = 0; i < kCallers; i++) {
      // Each task writes only its own element of got, so the vector needs no lock; got is read
      // after the group's scope has closed.
      ASSERT_TRUE(g.Spawn([&, i] {
        auto r = sourcecache::GetSourceTgz(sl_, "zu", rev_);
        ASSERT_TRUE(r.ok()) << r.status();
        got[i] = rt::ReadAll(**r).value_or("");
      }).ok());
    }
  }
  EXPECT_EQ(ArchiveFetches(rev_), 1);
  for (const auto& b : got) EXPECT_EQ(b, got[0]);
  // It is the repository's tree.
  std::string out = f_.tmp.path() + "/out";
  std::filesystem::create_directories(out);
  rt::StringReader r(got[0]);
  ASSERT_TRUE(untar::Untar(r, out).ok());
  EXPECT_TRUE(std::filesystem::exists(out + "/src/make.bash"));
  // Later requests are served from the cache.
  ASSERT_TRUE(sourcecache::GetSourceTgz(sl_, "zu", rev_).ok());
  EXPECT_EQ(ArchiveFetches(rev_), 1);
  // No mirror registered: no mirror span.
  EXPECT_TRUE(sl_.Has("get_source zu@" + rev_));
  EXPECT_TRUE(sl_.Has("get_source_from_gerrit zu-" + rev_ + " from gerrit"));
  // Has compares whole events, and the mirror span carries no text, so the bare name is exactly
  // what would have been recorded.
  EXPECT_FALSE(sl_.Has("get_source_from_reposync"));
}

// Stored gzip of data (level 0), to make archives of an exact size.
std::string StoredGzip(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the 15 window bits makes zlib write a gzip header and trailer instead of its own.
  // Level 0 stores the data uncompressed, so the output grows with the input in a predictable way.
  deflateInit2(&zs, 0, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // With room for the worst case, the single deflate call below can finish the whole stream.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = data.size();
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = out.size();
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Finds by correction the input length whose stored gzip has exactly want bytes: each round adds
// the shortfall to n, or takes off the excess. Returns an empty string if 20 rounds do not hit the
// size, so callers must check the result.
std::string GzipOfSize(size_t want) {
  size_t n = want - 1000;
  for (int i = 0; i < 20; i++) {
    std::string g = StoredGzip(std::string(n, 'z'));
    if (g.size() == want) return g;
    // The difference is taken in signed arithmetic because it is negative when the archive came
    // out too large.
    n += static_cast<long>(want) - static_cast<long>(g.size());
  }
  return "";
}

TEST_F(SourceCacheTest, BadArchivesFailAndAreNotKept) {
  std::string real;
  {
    auto r = sourcecache::GetSourceTgz(sl_, "zu", rev_);
    ASSERT_TRUE(r.ok()) << r.status();
    real = *rt::ReadAll(**r);
  }
  std::string exact = GzipOfSize(sourcecache::kMaxArchiveSize);
  // 50 << 20 is 50 * 1048576 = 52428800. This also catches the empty string GzipOfSize gives when
  // it finds no fit.
  ASSERT_EQ(exact.size(), 52428800u);
  struct Case {
    std::string name;
    int status;
    std::string body;  // "" for the real archive endpoint
    std::string want;  // the error's text after "<verb> zu/<rev> from gerrit: "
  };
  // Each want is the verb, a "|" and the error text. The truncated case drops 9 bytes, one more
  // than the 8-byte gzip trailer, so the compressed data is cut too. The server error sends 5000
  // bytes, of which the message quotes the first 4096.
  std::vector<Case> cases = {
      {"unknown revision", 0, "", "fetching|404 Not Found; body: Not found\n"},
      {"over the cap", 200, exact + "x", "reading|body over 52428800 bytes"},
      {"truncated", 200, real.substr(0, real.size() - 9), "reading|unexpected EOF"},
      {"not gzip", 200, "<html>sign in</html>", "reading|gzip: incorrect header check"},
      {"server error", 500, std::string(5000, 'e'), "fetching|500 Internal Server Error; body: " + std::string(4096, 'e')},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Forty times "e" has the form of a commit hash but names no commit of the fixture. The other
    // cases use a real new revision whose answer is then replaced.
    std::string rev = tc.status == 0 ? std::string(40, 'e') : NewRev(tc.name);
    std::string path = "/zu/+archive/" + rev + ".tar.gz";
    if (tc.status != 0) f_.srv->SetAnswer("GET", path, tc.status, tc.body);
    auto verb = tc.want.substr(0, tc.want.find('|'));
    auto text = tc.want.substr(tc.want.find('|') + 1);
    for (int attempt = 1; attempt <= 2; attempt++) {
      auto r = sourcecache::GetSourceTgz(sl_, "zu", rev);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(std::string(r.status().message()), absl::StrCat(verb, " zu/", rev, " from gerrit: ", text));
      // Nothing was kept: the next request asks again.
      EXPECT_EQ(ArchiveFetches(rev), attempt);
    }
    EXPECT_TRUE(sl_.Has("finish_get_source: " + std::string(sourcecache::GetSourceTgz(sl_, "zu", rev).status().message())));
  }
  // A body of exactly the cap is accepted.
  std::string rev = NewRev("exact");
  // The body has to be a complete gzip stream as well as the right size, since broken ones are
  // refused in the cases above.
  f_.srv->SetAnswer("GET", "/zu/+archive/" + rev + ".tar.gz", 200, exact);
  auto r = sourcecache::GetSourceTgz(sl_, "zu", rev);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(rt::ReadAll(**r)->size(), 52428800u);
}

// The mirror's connections come from the registered dial function,
// whatever the host name says.
std::function<absl::StatusOr<rt::net::ConnPtr>(const rt::Context&)> DialTo(std::string addr) {
  // addr is captured by value because the function outlives this call.
  return [addr](const rt::Context& ctx) { return rt::net::Dial(ctx, "tcp", addr); };
}

TEST_F(SourceCacheTest, MirrorFirstThenReviewServer) {
  std::atomic<int> asked{0};
  std::atomic<bool> fail{true};
  std::string want_target;
  taskling::testing::TestServer m([&](rt::http::ResponseWriter& w, rt::http::Request& r) {
    asked++;
    EXPECT_EQ(r.request_uri, want_target);
    EXPECT_EQ(r.host, "reposync.zu.example");
    if (fail) return rt::http::Error(w, "busy", 503);
    w.WriteHeader(200);
    (void)w.Write(StoredGzip("mirror"));
  });
  // With a fake clock the wait between the attempts ends only when the test advances it.
  rt::FakeClock clock;
  sourcecache::RegisterReposyncDial(DialTo(m.addr()), &clock);

  // Two failed attempts a second apart, then the review server.
  std::string rev = NewRev("mirror-fails");
  // Set before the request starts, because the handler compares against it on another thread.
  want_target = "/zu.tar.gz?rev=" + rev;
  absl::StatusOr<std::string> got;
  rt::TaskGroup g;
  ASSERT_TRUE(g.Spawn([&] {
    auto r = sourcecache::GetSourceTgz(sl_, "zu", rev);
    got = r.ok() ? rt::ReadAll(**r) : absl::StatusOr<std::string>(r.status());
  }).ok());
  // Once the request is waiting on the clock, the first attempt is over and the second cannot have
  // begun, so the count of 1 is stable.
  ASSERT_TRUE(clock.WaitForPending(1));
  EXPECT_EQ(asked.load(), 1);
  clock.Advance(absl::Seconds(1));
  g.Wait();
  ASSERT_TRUE(got.ok()) << got.status();
  EXPECT_EQ(asked.load(), 2);
  EXPECT_EQ(ArchiveFetches(rev), 1);
  EXPECT_TRUE(sl_.Has("finish_get_source_from_reposync: timeout"));
  EXPECT_TRUE(sl_.Has("finish_get_source_from_gerrit"));

  // A mirror that answers is the only source asked.
  fail = false;
  sl_.Clear();
  rev = NewRev("mirror-answers");
  want_target = "/zu.tar.gz?rev=" + rev;
  // This can run on the test's own thread: the first attempt succeeds, so nothing waits on the
  // fake clock.
  auto r = sourcecache::GetSourceTgz(sl_, "zu", rev);
  ASSERT_TRUE(r.ok()) << r.status();
  EXPECT_EQ(*rt::ReadAll(**r), StoredGzip("mirror"));
  EXPECT_EQ(ArchiveFetches(rev), 0);
  // The full list in order shows that the mirror span is nested in get_source and that no
  // review-server span was opened.
  EXPECT_THAT(sl_.Events(), ::testing::ElementsAre("get_source zu@" + rev, "get_source_from_reposync",
                                                    "finish_get_source_from_reposync", "finish_get_source"));
}

}  // namespace
