#include "corpex/netsource.h"

#include <netdb.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/corpus.h"
#include "corpex/reclog/reclog.h"
#include "runtime/digest.h"
#include "gtest/gtest.h"
#include "runtime/http/client.h"
#include "runtime/http/server.h"
#include "runtime/http/testing_server.h"
#include "runtime/io.h"
#include "runtime/net/testing_certs.h"
#include "runtime/net/tls.h"
#include "runtime/task.h"
#include "runtime/sync.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "runtime/testing_clock.h"
#include "runtime/testing_env.h"
#include "runtime/testing_log.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"

namespace corpex {
namespace {

using rt::testutil::LogCapture;
using rt::testutil::TempDir;

// A segment of framed records, each a mutation naming one project.
std::string Records(const std::vector<std::string>& names, int64_t offset = 0) {
  std::string out;
  for (const std::string& n : names) {
    corpexpb::Mutation m;
    m.mutable_gerrit()->set_project(n);
    std::string p = m.SerializeAsString();
    out += reclog::Header(offset + static_cast<int64_t>(out.size()), p.size()) + p;
  }
  return out;
}

// A corpus server's log endpoints as the source sees them: "/logs" (with
// its long poll) and "/logs/N" for the growing segment on plain HTTP, the
// completed segments at the object store's public address over TLS.
class FakeLog {
 public:
  struct Seg {
    std::string data;
    bool final = false;
    std::string listedSha{};  // empty: the data's
    std::string served{};     // empty: the data
  };

  FakeLog() {
    pki_.Init();
    auto cfg = std::make_shared<rt::tls::Config>();
    cfg->certificates.push_back(pki_.Issue("store", {"IP:127.0.0.1"}));
    auto l = rt::net::Listen("tcp", "127.0.0.1:0");
    pubHost_ = (*l)->Addr();
    pub_ = std::make_unique<rt::http::Server>([this](rt::http::ResponseWriter& w, rt::http::Request& r) {
      ServeObject(w, r);
    });
    std::shared_ptr<rt::net::Listener> tl = rt::tls::NewListener(std::move(*l), cfg);
    (void)serving_.Spawn([this, tl] { pub_->ServeShared(tl).IgnoreError(); });
    host_.emplace("qcslog.objstore_public_host", pubHost_);
    client_ = std::make_unique<rt::http::Client>(options());
  }
  ~FakeLog() {
    host_.reset();
    pub_->Close();
    serving_.Wait();
  }

  rt::http::Handler Handler() {
    return [this](rt::http::ResponseWriter& w, rt::http::Request& r) { ServeLog(w, r); };
  }
  rt::http::Client* client() { return client_.get(); }
  rt::http::ClientOptions options() const {
    rt::http::ClientOptions o;
    o.tls.root_cas_pem = pki_.ca_pem;
    return o;
  }

  void Set(std::vector<Seg> segs) {
    absl::MutexLock l(&mu_);
    segs_ = std::move(segs);
  }
  // Serve every segment whole, whatever range was asked for.
  void IgnoreRanges() {
    absl::MutexLock l(&mu_);
    ignoreRanges_ = true;
  }
  // The requests so far, "GET /logs?waitsizenot=10" or "GET /logs/1 bytes=10-19".
  std::vector<std::string> TakeRequests() {
    absl::MutexLock l(&mu_);
    return std::exchange(requests_, {});
  }
  // Listings asked for so far; waiting (up to limit) for the n-th.
  int Listings() {
    absl::MutexLock l(&mu_);
    return listings_;
  }
  bool WaitForListings(int n, absl::Duration limit) {
    absl::MutexLock l(&mu_);
    auto reached = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return listings_ >= n; };
    return mu_.AwaitWithTimeout(absl::Condition(&reached), limit);
  }

 private:
  int64_t TotalLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    int64_t n = 0;
    for (const Seg& s : segs_) n += s.data.size();
    return n;
  }
  void Note(rt::http::Request& r) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    std::string range = r.header.Get("Range");
    requests_.push_back(absl::StrCat(r.method, " ", r.url.RequestURI(), range.empty() ? "" : " ", range));
  }
  void ServeRange(rt::http::ResponseWriter& w, rt::http::Request& r, const std::string& data)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    std::string range = ignoreRanges_ ? "" : r.header.Get("Range");
    std::vector<std::string> ab = absl::StrSplit(absl::StripPrefix(range, "bytes="), '-');
    int64_t a = 0, b = 0;
    if (ab.size() == 2 && absl::SimpleAtoi(ab[0], &a) && absl::SimpleAtoi(ab[1], &b) && a <= b &&
        b < static_cast<int64_t>(data.size())) {
      w.WriteHeader(206);
      w.Write(data.substr(a, b - a + 1)).IgnoreError();
      return;
    }
    w.Write(data).IgnoreError();
  }
  void ServeLog(rt::http::ResponseWriter& w, rt::http::Request& r) {
    absl::MutexLock l(&mu_);
    Note(r);
    if (r.url.path == "/logs") {
      listings_++;
      if (std::string v = r.FormValue("waitsizenot"); !v.empty()) {
        int64_t have = 0;
        (void)absl::SimpleAtoi(v, &have);
        // The long poll: until the log's size changes or the client goes.
        bool gone = false;
        auto reg = r.ctx.OnDone([&] {
          absl::MutexLock l2(&mu_);
          gone = true;
        });
        auto cond = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) { return gone || TotalLocked() != have; };
        mu_.Await(absl::Condition(&cond));
        if (gone) return;
      }
      std::vector<LogSegmentJSON> out;
      for (size_t i = 0; i < segs_.size(); i++) {
        const Seg& s = segs_[i];
        std::string sha = s.listedSha.empty() ? rt::DigestHex(rt::DigestKind::kSHA224, s.data) : s.listedSha;
        out.push_back({static_cast<int64_t>(i), static_cast<int64_t>(s.data.size()), sha,
                       s.final ? absl::StrCat("https://", pubHost_, "/b/", SegmentFileName(i, sha))
                               : absl::StrCat("/logs/", i)});
      }
      w.Write(out.empty() ? "[]" : rt::json::Marshal(out)).IgnoreError();
      return;
    }
    int64_t n = 0;
    if (!absl::SimpleAtoi(absl::StripPrefix(r.url.path, "/logs/"), &n) || n >= static_cast<int64_t>(segs_.size())) {
      return rt::http::NotFound(w, r);
    }
    const Seg& s = segs_[n];
    ServeRange(w, r, s.served.empty() ? s.data : s.served);
  }
  void ServeObject(rt::http::ResponseWriter& w, rt::http::Request& r) {
    absl::MutexLock l(&mu_);
    Note(r);
    for (size_t i = 0; i < segs_.size(); i++) {
      const Seg& s = segs_[i];
      std::string sha = s.listedSha.empty() ? rt::DigestHex(rt::DigestKind::kSHA224, s.data) : s.listedSha;
      if (s.final && r.url.path == "/b/" + SegmentFileName(i, sha)) return ServeRange(w, r, s.served.empty() ? s.data : s.served);
    }
    rt::http::NotFound(w, r);
  }

  rt::tls::testing::TestPKI pki_;
  std::string pubHost_;
  std::optional<settings::ScopedOverride> host_;
  std::unique_ptr<rt::http::Server> pub_;
  std::unique_ptr<rt::http::Client> client_;
  rt::TaskGroup serving_;
  absl::Mutex mu_;
  std::vector<Seg> segs_ ABSL_GUARDED_BY(mu_);
  std::vector<std::string> requests_ ABSL_GUARDED_BY(mu_);
  bool ignoreRanges_ ABSL_GUARDED_BY(mu_) = false;
  int listings_ ABSL_GUARDED_BY(mu_) = 0;  // requests for "/logs"
};

struct PassResult {
  std::vector<std::string> projects;
  absl::Status err;
  std::string String() const { return absl::StrJoin(projects, " "); }
};

PassResult Pass(MutationSource& src, const rt::Context& ctx = rt::Context()) {
  PassResult out;
  std::shared_ptr<MutationQueue> q = src.GetMutations(ctx);
  while (true) {
    std::optional<MutationStreamEvent> ev = q->Recv();
    if (!ev) {
      out.err = absl::InternalError("queue closed");
      return out;
    }
    if (!ev->Err.ok()) {
      out.err = ev->Err;
      return out;
    }
    if (ev->End) return out;
    out.projects.push_back(ev->Mutation->gerrit().project());
  }
}

std::vector<std::string> CacheFiles(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class NetSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!log_.client()) GTEST_SKIP();
    std::filesystem::create_directories(cache_);
  }
  std::unique_ptr<NetMutSource> Source(rt::Clock* clock = nullptr) {
    NetSourceOptions o;
    o.client = log_.client();
    o.clock = clock;
    return NewNetworkMutationSource(srv_.base() + "/logs", cache_, o);
  }

  TempDir tmp_;
  std::string cache_ = tmp_.path() + "/cache";
  FakeLog log_;
  rt::testutil::LoopbackServer srv_{log_.Handler()};
};

TEST_F(NetSourceTest, FollowsAGrowingLogDownloadingOnlyWhatIsMissing) {
  std::string s0 = Records({"a", "b"});
  std::string s1 = Records({"c"});
  log_.Set({{s0, true}, {s1, false}});
  auto src = Source();
  LogCapture logs;
  PassResult p = Pass(*src);
  ASSERT_TRUE(p.err.ok()) << p.err;
  EXPECT_EQ(p.String(), "a b c");
  EXPECT_EQ(CacheFiles(cache_), (std::vector<std::string>{SegmentFileName(0, rt::DigestHex(rt::DigestKind::kSHA224, s0)), "0001.growing.mutlog"}));
  std::vector<std::string> reqs = log_.TakeRequests();
  ASSERT_EQ(reqs.size(), 3u) << absl::StrJoin(reqs, "\n");
  EXPECT_EQ(reqs[0], "GET /logs");
  EXPECT_EQ(reqs[2], absl::StrCat("GET /logs/1 bytes=0-", s1.size() - 1));

  // The growing segment grows: the listing waits on the delivered size, and
  // only the new bytes are asked for and replayed.
  std::string s1b = s1 + Records({"d", "e"}, s1.size());
  log_.Set({{s0, true}, {s1b, false}});
  p = Pass(*src);
  ASSERT_TRUE(p.err.ok()) << p.err;
  EXPECT_EQ(p.String(), "d e");
  EXPECT_EQ(log_.TakeRequests(),
            (std::vector<std::string>{absl::StrCat("GET /logs?waitsizenot=", s0.size() + s1.size()),
                                      absl::StrCat("GET /logs/1 bytes=", s1.size(), "-", s1b.size() - 1)}));

  // It is completed as it stood and a new segment begins: the copy is
  // renamed without a download, and only the new segment is replayed.
  std::string s2 = Records({"f", "g"});
  log_.Set({{s0, true}, {s1b, true}, {s2, false}});
  p = Pass(*src);
  ASSERT_TRUE(p.err.ok()) << p.err;
  EXPECT_EQ(p.String(), "f g");
  reqs = log_.TakeRequests();
  ASSERT_EQ(reqs.size(), 2u) << absl::StrJoin(reqs, "\n");
  EXPECT_EQ(reqs[1], absl::StrCat("GET /logs/2 bytes=0-", s2.size() - 1));
  EXPECT_EQ(CacheFiles(cache_), (std::vector<std::string>{SegmentFileName(0, rt::DigestHex(rt::DigestKind::kSHA224, s0)),
                                                          SegmentFileName(1, rt::DigestHex(rt::DigestKind::kSHA224, s1b)),
                                                          "0002.growing.mutlog"}));

  // A corpus loaded through a new source on the same cache downloads
  // nothing but the growing segment, whose copy here was rewritten: it is
  // thrown away and fetched whole.
  ASSERT_TRUE(rt::WriteFile(cache_ + "/0002.growing.mutlog", Records({"X"})).ok());
  auto again = Source();
  p = Pass(*again);
  ASSERT_TRUE(p.err.ok()) << p.err;
  EXPECT_EQ(p.String(), "a b c d e f g");
  reqs = log_.TakeRequests();
  ASSERT_EQ(reqs.size(), 3u) << absl::StrJoin(reqs, "\n");
  EXPECT_EQ(reqs[1], absl::StrCat("GET /logs/2 bytes=", Records({"X"}).size(), "-", s2.size() - 1));
  EXPECT_EQ(reqs[2], absl::StrCat("GET /logs/2 bytes=0-", s2.size() - 1));
  for (const std::string& f : CacheFiles(cache_)) EXPECT_EQ(f.find("tempseg"), std::string::npos) << f;
}

TEST_F(NetSourceTest, ARewrittenHistoryIsASplit) {
  std::string s0 = Records({"a", "b"});
  log_.Set({{s0, false}});
  auto src = Source();
  ASSERT_TRUE(Pass(*src).err.ok());
  // Same size, other contents, and a record more so that the long poll answers.
  log_.Set({{Records({"a", "x"}), false}, {Records({"c"}), false}});
  PassResult p = Pass(*src);
  EXPECT_TRUE(IsErrSplit(p.err)) << p.err;
  EXPECT_EQ(p.String(), "");

  // A completed segment whose listed hash changed likewise.
  auto other = Source();
  log_.Set({{s0, true}});
  ASSERT_TRUE(Pass(*other).err.ok());
  std::string o0 = Records({"a", "y"});
  log_.Set({{o0, true}, {Records({"c"}), false}});
  EXPECT_TRUE(IsErrSplit(Pass(*other).err));
}

TEST_F(NetSourceTest, DownloadFailures) {
  std::string s0 = Records({"a"});
  struct Case {
    const char* name;
    FakeLog::Seg seg;
    const char* want;
  } cases[] = {
      {"served bytes differ from the listed hash", {s0, false, "", Records({"b"})}, "syncing segment 0: "},
      {"listed hash differs from the bytes", {s0, true, std::string(56, 'a'), ""}, "corrupt download"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Set({c.seg});
    PassResult p = Pass(*Source());
    EXPECT_FALSE(p.err.ok());
    EXPECT_NE(p.err.ToString().find(c.want), std::string::npos) << p.err;
    EXPECT_NE(p.err.ToString().find("corrupt download"), std::string::npos) << p.err;
    EXPECT_EQ(p.String(), "");
  }
  // A listing the source cannot read.
  rt::testutil::LoopbackServer bad([](rt::http::ResponseWriter& w, rt::http::Request&) { w.Write("{").IgnoreError(); });
  NetSourceOptions o;
  o.client = log_.client();
  PassResult p = Pass(*NewNetworkMutationSource(bad.base() + "/logs", cache_, o));
  EXPECT_NE(p.err.ToString().find("decoding " + bad.base() + "/logs JSON"), std::string::npos) << p.err;
  rt::testutil::LoopbackServer down([](rt::http::ResponseWriter& w, rt::http::Request&) { w.WriteHeader(503); });
  p = Pass(*NewNetworkMutationSource(down.base() + "/logs", cache_, o));
  EXPECT_NE(p.err.ToString().find(down.base() + "/logs: 503 Service Unavailable"), std::string::npos) << p.err;
}

// A growing copy at least as long as the listed segment but with another
// hash (left by a log that was since rewritten) cannot be extended: it is
// thrown away and the segment fetched whole, rather than asking for a range
// that starts at or past its end.
TEST_F(NetSourceTest, AGrowingCopyNotAPrefixIsFetchedAgain) {
  std::string s0 = Records({"a"});
  struct Case {
    const char* name;
    std::string copy;
  } cases[] = {
      {"longer", Records({"x", "y", "z"})},
      {"as long", Records({"x"})},
  };
  ASSERT_EQ(Records({"x"}).size(), s0.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(rt::WriteFile(cache_ + "/0000.growing.mutlog", c.copy).ok());
    log_.Set({{s0, false}});
    log_.TakeRequests();
    PassResult p = Pass(*Source());
    ASSERT_TRUE(p.err.ok()) << p.err;
    EXPECT_EQ(p.String(), "a");
    EXPECT_EQ(log_.TakeRequests(),
              (std::vector<std::string>{"GET /logs", absl::StrCat("GET /logs/0 bytes=0-", s0.size() - 1)}));
    EXPECT_EQ(*rt::ReadFile(cache_ + "/0000.growing.mutlog"), s0);
  }
}

// The listing names the cache's files by segment number and hash: an entry
// whose number is negative or whose hash is not 56 lower-case hex digits
// fails the pass before any file is touched or any byte fetched.
TEST_F(NetSourceTest, IndexEntriesThatCannotNameACacheFileAreRefused) {
  const std::string good = std::string(56, 'a');
  struct Case {
    const char* name;
    std::string entry;
  } cases[] = {
      {"negative number", absl::StrCat(R"({"number": -1, "size": 4, "sha224": ")", good, R"(", "url": "/logs/0"})")},
      {"a path in the hash", absl::StrCat(R"({"number": 0, "size": 4, "sha224": "../../../escaped)", std::string(40, 'a'),
                                          R"(", "url": "/logs/0"})")},
      {"upper-case hash", absl::StrCat(R"({"number": 0, "size": 4, "sha224": ")", std::string(56, 'A'), R"(", "url": "/logs/0"})")},
      {"short hash", R"({"number": 0, "size": 4, "sha224": "abc", "url": "/logs/0"})"},
      {"negative size", absl::StrCat(R"({"number": 0, "size": -4, "sha224": ")", good, R"(", "url": "/logs/0"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> fetches{0};
    rt::testutil::LoopbackServer srv([&](rt::http::ResponseWriter& w, rt::http::Request& r) {
      if (r.url.path != "/logs") {
        fetches++;
        w.Write("data").IgnoreError();
        return;
      }
      w.Write("[" + c.entry + "]").IgnoreError();
    });
    NetSourceOptions o;
    o.client = log_.client();
    PassResult p = Pass(*NewNetworkMutationSource(srv.base() + "/logs", cache_, o));
    EXPECT_NE(p.err.ToString().find("syncing segment "), std::string::npos) << p.err;
    EXPECT_NE(p.err.ToString().find("bad index entry"), std::string::npos) << p.err;
    EXPECT_EQ(fetches.load(), 0);
    EXPECT_TRUE(CacheFiles(cache_).empty());
    EXPECT_EQ(CacheFiles(tmp_.path()), std::vector<std::string>{"cache"});
  }
}

// A body cut short (the server closes before its Content-Length) fails the
// pass, and the cache keeps nothing of it.
TEST_F(NetSourceTest, ATruncatedSegmentIsNotKept) {
  std::string s0 = Records({"a", "b"});
  const std::string sha = rt::DigestHex(rt::DigestKind::kSHA224, s0);
  rt::testutil::LoopbackServer srv([&](rt::http::ResponseWriter& w, rt::http::Request& r) {
    if (r.url.path == "/logs") {
      w.Write(absl::StrCat(R"([{"number": 0, "size": )", s0.size(), R"(, "sha224": ")", sha, R"(", "url": "/logs/0"}])"))
          .IgnoreError();
      return;
    }
    w.header().Set("Content-Length", absl::StrCat(s0.size()));
    w.Write(s0.substr(0, s0.size() / 2)).IgnoreError();
  });
  NetSourceOptions o;
  o.client = log_.client();
  PassResult p = Pass(*NewNetworkMutationSource(srv.base() + "/logs", cache_, o));
  EXPECT_FALSE(p.err.ok());
  EXPECT_NE(p.err.ToString().find("syncing segment 0: "), std::string::npos) << p.err;
  EXPECT_EQ(p.String(), "");
  EXPECT_TRUE(CacheFiles(cache_).empty());
}

// A growing copy completed by a ranged download under its final name is
// removed, so the cache holds each segment once.
TEST_F(NetSourceTest, ACompletedSegmentReplacesItsGrowingCopy) {
  std::string s0 = Records({"a"});
  std::string s0b = s0 + Records({"b"}, s0.size());
  log_.Set({{s0, false}});
  auto src = Source();
  ASSERT_EQ(Pass(*src).String(), "a");
  log_.Set({{s0b, true}, {Records({"c"}), false}});
  log_.TakeRequests();
  PassResult p = Pass(*src);
  ASSERT_TRUE(p.err.ok()) << p.err;
  EXPECT_EQ(p.String(), "b c");
  std::vector<std::string> reqs = log_.TakeRequests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_NE(reqs[1].find(absl::StrCat(" bytes=", s0.size(), "-", s0b.size() - 1)), std::string::npos) << reqs[1];
  EXPECT_EQ(CacheFiles(cache_), (std::vector<std::string>{SegmentFileName(0, rt::DigestHex(rt::DigestKind::kSHA224, s0b)),
                                                          "0001.growing.mutlog"}));
}

TEST_F(NetSourceTest, AnEmptyLogIsListedAgainEverySecond) {
  log_.Set({});
  rt::FakeClock clock;
  auto src = Source(&clock);
  LogCapture logs;
  PassResult p;
  rt::TaskGroup g;
  ASSERT_TRUE(g.Spawn([&] { p = Pass(*src); }).ok());
  ASSERT_TRUE(clock.WaitForPending(1));
  EXPECT_TRUE(logs.Has("server returned unchanged log segments; old server?"));
  log_.Set({{Records({"a"}), false}});
  clock.Advance(absl::Seconds(1));
  g.Wait();
  ASSERT_TRUE(p.err.ok()) << p.err;
  EXPECT_EQ(p.String(), "a");
  EXPECT_EQ(log_.TakeRequests().front(), "GET /logs");
}

// Once a pass has delivered something, losing the network makes the next
// pass wait (15 s at a time) instead of failing.
TEST_F(NetSourceTest, LaterPassesWaitForTheNetwork) {
  std::atomic<bool> online{true};
  rt::http::ClientOptions co = log_.options();
  co.disable_keep_alives = true;
  co.dial = [&](const rt::Context& ctx, const std::string& network,
                const std::string& addr) -> absl::StatusOr<rt::net::ConnPtr> {
    if (!online) return absl::NotFoundError(absl::StrCat("lookup host: ", gai_strerror(EAI_NONAME)));
    return rt::net::Dial(ctx, network, addr);
  };
  rt::http::Client client(co);
  rt::FakeClock clock;
  NetSourceOptions o;
  o.client = &client;
  o.clock = &clock;
  auto src = NewNetworkMutationSource(srv_.base() + "/logs", cache_, o);
  std::string s0 = Records({"a"});
  log_.Set({{s0, false}});
  ASSERT_TRUE(Pass(*src).err.ok());

  online = false;
  LogCapture logs;
  PassResult p;
  rt::TaskGroup g;
  ASSERT_TRUE(g.Spawn([&] { p = Pass(*src); }).ok());
  ASSERT_TRUE(clock.WaitForPending(1));
  EXPECT_TRUE(logs.Has("No internet; blocking."));
  clock.Advance(absl::Seconds(15));
  ASSERT_TRUE(clock.WaitForPending(1));
  EXPECT_EQ(logs.Count("No internet; blocking."), 2);
  log_.Set({{s0 + Records({"b"}, s0.size()), false}});
  online = true;
  clock.Advance(absl::Seconds(15));
  g.Wait();
  ASSERT_TRUE(p.err.ok()) << p.err;
  EXPECT_EQ(p.String(), "b");
}

// Without a network (the name lookup fails), the first pass replays the cache.
TEST(NetSourceOffline, FirstPassReplaysTheCache) {
  std::string s0 = Records({"a"}), s1 = Records({"b"}), s2 = Records({"c"}), s3 = Records({"d"});
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;  // name -> contents
    std::string want;
  } cases[] = {
      {"empty cache", {}, ""},
      {"a gap ends the list",
       {{SegmentFileName(0, rt::DigestHex(rt::DigestKind::kSHA224, s0)), s0}, {SegmentFileName(1, rt::DigestHex(rt::DigestKind::kSHA224, s1)), s1},
        {SegmentFileName(3, rt::DigestHex(rt::DigestKind::kSHA224, s3)), s3}},
       "a b"},
      {"the first growing file ends the list",
       {{SegmentFileName(0, rt::DigestHex(rt::DigestKind::kSHA224, s0)), s0}, {"0001.growing.mutlog", s1}, {"0002.growing.mutlog", s2}},
       "a b"},
      {"a growing copy beside its final file is passed over",
       {{SegmentFileName(0, rt::DigestHex(rt::DigestKind::kSHA224, s0)), s0}, {"0000.growing.mutlog", s0}}, "a"},
      {"other names are passed over",
       {{SegmentFileName(0, rt::DigestHex(rt::DigestKind::kSHA224, s0)), s0}, {"tempseg0123", s1}, {"0001.x.mutlog", s1}, {"notes", s1}},
       "a"},
  };
  rt::http::ClientOptions co;
  co.dial = [](const rt::Context&, const std::string&, const std::string& addr) -> absl::StatusOr<rt::net::ConnPtr> {
    return absl::NotFoundError(absl::StrCat("lookup ", addr.substr(0, addr.find(':')), ": ", gai_strerror(EAI_NONAME)));
  };
  rt::http::Client offline(co);
  NetSourceOptions o;
  o.client = &offline;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    for (const auto& [name, data] : c.files) ASSERT_TRUE(rt::WriteFile(t.path() + "/" + name, data).ok());
    LogCapture logs;
    PassResult p = Pass(*NewNetworkMutationSource("https://corpex.example/logs", t.path(), o));
    ASSERT_TRUE(p.err.ok()) << p.err;
    EXPECT_EQ(p.String(), c.want);
    EXPECT_TRUE(logs.Has("No network connection; using ")) << absl::StrJoin(logs.Lines(), "\n");
  }
  TempDir t;
  LogCapture logs;
  PassResult p = Pass(*NewNetworkMutationSource("https://corpex.example/logs", t.path() + "/missing", o));
  EXPECT_FALSE(p.err.ok());
  EXPECT_TRUE(logs.Has("No network connection and failed to use local cache: "));
}

// The follower, run in a task of its own; each event it is given is sent
// on a queue the test reads.
class Tail {
 public:
  Tail(const std::string& server, NetSourceOptions o, std::function<absl::Status(const MutationStreamEvent&)> fn = nullptr)
      : fn_(std::move(fn)) {
    auto [ctx, cancel] = rt::WithCancel(rt::Context());
    ctx_ = ctx;
    cancel_ = cancel;
    EXPECT_TRUE(g_.Spawn([this, server, o] {
      err_ = TailNetworkMutationSource(ctx_, server, [this](const MutationStreamEvent& ev) {
        events_.Send(ev).IgnoreError();
        return fn_ ? fn_(ev) : absl::OkStatus();
      }, o);
      done_.Fire();
    }).ok());
  }
  ~Tail() {
    cancel_();
    g_.Wait();
  }
  // The projects of the next n mutations.
  std::string Next(int n) {
    std::vector<std::string> out;
    while (static_cast<int>(out.size()) < n) {
      std::optional<MutationStreamEvent> ev = events_.Recv();
      if (!ev) break;
      out.push_back(ev->Mutation ? ev->Mutation->gerrit().project() : "err:" + ev->Err.ToString());
    }
    return absl::StrJoin(out, " ");
  }
  absl::Status Wait() {
    done_.Wait();
    return err_;
  }
  bool Pending() { return events_.Len() > 0; }
  size_t Queued() { return events_.Len(); }

 private:
  std::function<absl::Status(const MutationStreamEvent&)> fn_;
  rt::Context ctx_;
  std::function<void()> cancel_;
  rt::Chan<MutationStreamEvent> events_{1000};
  rt::TaskGroup g_;
  rt::Event done_;
  absl::Status err_;
};

class TailTest : public NetSourceTest {
 protected:
  NetSourceOptions Options() {
    NetSourceOptions o;
    o.client = log_.client();
    o.clock = &clock_;
    return o;
  }
  // Lets the follower start its next listing (it lists at most once a second).
  void Tick() {
    ASSERT_TRUE(clock_.WaitForPending(1));
    clock_.Advance(absl::Seconds(1));
  }
  rt::FakeClock clock_;
};

TEST_F(TailTest, PassesOnExactlyWhatIsAppended) {
  std::string s0 = Records({"old0"});
  std::string s1 = Records({"old1"});
  log_.Set({{s0, true}, {s1, false}});
  Tail t(srv_.base() + "/logs", Options());
  // It starts at the end: only the last segment is fetched, and nothing of
  // it is passed on. Then the growing segment grows: only its new bytes are
  // asked for and passed on.
  ASSERT_TRUE(clock_.WaitForPending(1));
  std::string s1b = s1 + Records({"a", "b"}, s1.size());
  log_.Set({{s0, true}, {s1b, false}});
  EXPECT_EQ(t.Next(2), "a b");
  std::vector<std::string> reqs = log_.TakeRequests();
  EXPECT_EQ(reqs, (std::vector<std::string>{"GET /logs", absl::StrCat("GET /logs/1 bytes=0-", s1.size() - 1),
                                            absl::StrCat("GET /logs?waitsizenot=", s0.size() + s1.size()),
                                            absl::StrCat("GET /logs/1 bytes=", s1.size(), "-", s1b.size() - 1)}));

  // The segment is completed while it grew once more, and two new segments
  // appear in the same listing: its tail comes from its final place, and
  // every record is passed on once, in order.
  Tick();
  std::string s1c = s1b + Records({"c"}, s1b.size());
  log_.Set({{s0, true}, {s1c, true}, {Records({"d", "e"}), true}, {Records({"f"}), false}});
  EXPECT_EQ(t.Next(4), "c d e f");
  reqs = log_.TakeRequests();
  ASSERT_EQ(reqs.size(), 4u) << absl::StrJoin(reqs, "\n");
  EXPECT_EQ(reqs[1], absl::StrCat("GET /b/", SegmentFileName(1, rt::DigestHex(rt::DigestKind::kSHA224, s1c)), " bytes=",
                                  s1b.size(), "-", s1c.size() - 1));

  // A server that ignores the range and sends the whole segment: the
  // records past what was passed on are still read at their own offsets.
  Tick();
  log_.IgnoreRanges();
  std::string s3 = Records({"f"});
  std::string s3b = s3 + Records({"g", "h"}, s3.size());
  log_.Set({{s0, true}, {s1c, true}, {Records({"d", "e"}), true}, {s3b, false}});
  EXPECT_EQ(t.Next(2), "g h");
  Tick();
  ASSERT_TRUE(clock_.WaitForPending(1));
  EXPECT_FALSE(t.Pending());
}

TEST_F(TailTest, AnEmptyLogIsFollowedFromItsFirstSegment) {
  log_.Set({});
  Tail t(srv_.base() + "/logs", Options());
  // Listings of an empty log answer at once: one a second.
  Tick();
  Tick();
  log_.Set({{Records({"a", "b"}), true}, {Records({"c"}), false}});
  // The listing under way may still have seen the empty log, and a second
  // that passes while the follower lists is lost to it (its ticker keeps
  // no backlog): it is let list until the new segments are read, a second
  // at a time, each second once it has listed again or the second was lost.
  for (int i = 0; i < 10 && t.Queued() < 3; ++i) {
    const int listed = log_.Listings();
    clock_.Advance(absl::Seconds(1));
    log_.WaitForListings(listed + 1, absl::Seconds(2));
  }
  EXPECT_EQ(t.Next(3), "a b c");
}

TEST_F(TailTest, ListingFailuresArePassedOnAndRetried) {
  rt::testutil::LoopbackServer down([](rt::http::ResponseWriter& w, rt::http::Request&) { w.WriteHeader(503); });
  {
    Tail t(down.base() + "/logs", Options());
    EXPECT_NE(t.Next(1).find("503 Service Unavailable"), std::string::npos);
    // The retry waits 5 seconds.
    ASSERT_TRUE(clock_.WaitForPending(1));
    EXPECT_FALSE(t.Pending());
    clock_.Advance(absl::Seconds(5));
    EXPECT_NE(t.Next(1).find("503 Service Unavailable"), std::string::npos);
  }
  // A function that refuses the failure ends the follower with its error.
  Tail t(down.base() + "/logs", Options(), [](const MutationStreamEvent& ev) {
    return ev.Err.ok() ? absl::OkStatus() : absl::AbortedError("enough");
  });
  EXPECT_EQ(t.Wait(), absl::AbortedError("enough"));
}

TEST_F(TailTest, AMalformedRecordOrFailedDownloadEndsIt) {
  const std::string tmpdir = tmp_.path() + "/tmp";
  std::filesystem::create_directories(tmpdir);
  rt::testutil::ScopedEnv env({{"TMPDIR", tmpdir}});
  std::string s0 = Records({"a"});
  struct Case {
    const char* name;
    FakeLog::Seg next;
    const char* want;
  } cases[] = {
      {"bytes that are no record", {s0 + "REC@not a header=", false}, "malformed header"},
      {"served bytes that do not match the hash", {s0 + Records({"b"}, s0.size()), false, "", s0 + Records({"x"}, s0.size())},
       "corrupt download"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Set({{s0, false}});
    Tail t(srv_.base() + "/logs", Options());
    ASSERT_TRUE(clock_.WaitForPending(1));
    EXPECT_EQ(CacheFiles(tmpdir).size(), 1u);
    log_.Set({c.next});
    absl::Status st = t.Wait();
    EXPECT_NE(st.ToString().find(c.want), std::string::npos) << st;
    EXPECT_FALSE(t.Pending());
    // Its private cache is gone with it.
    EXPECT_TRUE(CacheFiles(tmpdir).empty());
  }
}

}  // namespace
}  // namespace corpex
