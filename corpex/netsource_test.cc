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
#include "runtime/testing_clock.h"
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
  // The requests so far, "GET /logs?waitsizenot=10" or "GET /logs/1 bytes=10-19".
  std::vector<std::string> TakeRequests() {
    absl::MutexLock l(&mu_);
    return std::exchange(requests_, {});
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
  void ServeRange(rt::http::ResponseWriter& w, rt::http::Request& r, const std::string& data) {
    std::string range = r.header.Get("Range");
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

// A growing copy longer than the listed segment (left by a log that was
// since rewritten) cannot be extended: it is thrown away and the segment
// fetched whole, rather than asking for a range that starts past its end.
TEST_F(NetSourceTest, AGrowingCopyLongerThanListedIsFetchedAgain) {
  ASSERT_TRUE(rt::WriteFile(cache_ + "/0000.growing.mutlog", Records({"x", "y", "z"})).ok());
  std::string s0 = Records({"a"});
  log_.Set({{s0, false}});
  PassResult p = Pass(*Source());
  ASSERT_TRUE(p.err.ok()) << p.err;
  EXPECT_EQ(p.String(), "a");
  EXPECT_EQ(log_.TakeRequests(),
            (std::vector<std::string>{"GET /logs", absl::StrCat("GET /logs/0 bytes=0-", s0.size() - 1)}));
  EXPECT_EQ(*rt::ReadFile(cache_ + "/0000.growing.mutlog"), s0);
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

}  // namespace
}  // namespace corpex
