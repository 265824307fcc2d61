/*
 * Tests the mutation log against an object store kept in a temporary directory, from appending and
 * uploading to start-up loading, failed writes, copying and the HTTP endpoints. One fixture owns
 * the store, a fake clock and a channel that receives the result of each timer flush. Tests open a
 * second log on the same store to stand for a restart. A derived fixture serves the log on
 * loopback for the endpoint tests. Tests that depend on timers first wait until the expected
 * number is pending, then advance the clock or append, so the outcome does not hang on scheduling.
 */
#include "corpex/corpexd/qcslog/qcslog.h"


#include <atomic>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "gtest/gtest.h"
#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/digest.h"
#include "runtime/http/client.h"
#include "runtime/http/server.h"
#include "runtime/net/conn.h"
#include "runtime/task.h"
#include "runtime/testing_tempdir.h"
#include "runtime/testing_threads.h"

namespace qcslog {
namespace {

namespace os = platform::objstore;

std::string Sha224Hex(const std::string& b) { return rt::DigestHex(rt::DigestKind::kSHA224, b); }

// pad lengthens the repo name with 'x' bytes. With pad = kMaxSegmentSize the name alone is longer
// than 16 MiB, so a single record overfills a segment and the next Log has to close it.
corpexpb::Mutation RepoMutation(const std::string& repo, size_t pad = 0) {
  corpexpb::Mutation m;
  m.mutable_git()->mutable_repo()->set_zu_repo(repo + std::string(pad, 'x'));
  return m;
}

// Drains a fresh replay queue until the end event, an error or a closed queue. Err and End are
// checked before Mutation is dereferenced, because such events need not carry one. Records that
// are only in memory do not show up here, so callers flush first when they expect them.
std::vector<std::string> Replay(QCSLog& log) {
  std::vector<std::string> out;
  auto q = log.GetMutations(rt::Context());
  while (auto ev = q->Recv()) {
    EXPECT_TRUE(ev->Err.ok()) << ev->Err;
    if (!ev->Err.ok() || ev->End) break;
    out.push_back(ev->Mutation->git().repo().zu_repo());
  }
  return out;
}

// Writes an object straight into the store, past the log, to set up what a starting log will find.
// A failed ASSERT returns from this helper only; the calling test runs on.
void Put(os::Client& c, const std::string& bucket, const std::string& name, const std::string& data) {
  auto w = c.NewWriter(rt::Context(), bucket, name);
  ASSERT_TRUE(w.ok()) << w.status();
  ASSERT_TRUE((*w)->Write(data).ok());
  ASSERT_TRUE((*w)->Close().ok());
}

class QCSLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = os::OpenLocal(dir_ / "store");
    ASSERT_TRUE(c.ok()) << c.status();
    store_ = *c;
  }
  // The default argument has a doubled and a trailing slash on purpose of coverage: object names
  // must still come out as "some/prefix/0000...". The short retry base keeps any upload retries
  // from slowing the tests.
  absl::StatusOr<std::unique_ptr<QCSLog>> Open(const std::string& arg = "corpus-log/some//prefix/") {
    Options o;
    o.clock = &clock_;
    o.public_host = "store.example";
    o.retry_base = absl::Milliseconds(1);
    o.on_timer_flush = [this](const absl::Status& st) { timer_flushes_.Send(st).IgnoreError(); };
    return NewQCSLogWithClient(rt::Context(), store_, arg, o);
  }
  // A listing that fails reads as an empty list, the same as a bucket with no objects.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    auto l = store_->List(rt::Context(), "corpus-log");
    if (l.ok()) {
      for (const auto& o : *l) out.push_back(o.name);
    }
    return out;
  }

  // Declared first and so destroyed last: the directory outlives the store client that works in
  // it.
  rt::testutil::TempDir dir_;
  rt::FakeClock clock_;
  std::shared_ptr<os::Client> store_;
  // Room for 16 results, so timer flushes can report even in tests that do not receive them.
  rt::Chan<absl::Status> timer_flushes_{16};
};

TEST_F(QCSLogTest, AppendFlushOnTimerAndReloadAfterRestart) {
  auto log = Open();
  ASSERT_TRUE(log.ok()) << log.status();
  EXPECT_EQ((*log)->CurrentNumber(), 0);
  EXPECT_EQ((*log)->TotalSize(), 0);
  ASSERT_TRUE((*log)->Log(RepoMutation("a")).ok());
  ASSERT_TRUE((*log)->Log(RepoMutation("b")).ok());
  // Log has only filled the buffer so far; nothing reaches the store before a flush.
  EXPECT_TRUE(Names().empty());
  // Records not yet uploaded are not replayed.
  EXPECT_TRUE(Replay(**log).empty());

  // One timer for both records; it uploads after 10 minutes.
  ASSERT_TRUE(clock_.WaitForPending(1));
  clock_.Advance(absl::Minutes(9));
  EXPECT_TRUE(Names().empty());
  clock_.Advance(absl::Minutes(1));
  // The callback passes on the flush result, so receiving it first makes sure the upload is over
  // before the table and the bucket are read.
  std::optional<absl::Status> flushed = timer_flushes_.Recv();
  ASSERT_TRUE(flushed && flushed->ok());
  std::vector<Segment> segs = (*log)->Segments();
  ASSERT_EQ(segs.size(), 1u);
  // Segment 0 is the only one, so its stored size is the whole total.
  EXPECT_EQ(segs[0].size, (*log)->TotalSize());
  EXPECT_EQ(Names(), std::vector<std::string>{"some/prefix/0000." + segs[0].sha224 + ".mutlog"});
  EXPECT_EQ(Replay(**log), (std::vector<std::string>{"a", "b"}));

  // A later upload supersedes the earlier object, which is deleted.
  ASSERT_TRUE((*log)->Log(RepoMutation("c")).ok());
  ASSERT_TRUE((*log)->Flush(rt::Context()).ok());
  // Flushing unchanged bytes writes the same name and deletes nothing.
  ASSERT_TRUE((*log)->Flush(rt::Context()).ok());
  std::string sha = (*log)->Segments()[0].sha224;
  EXPECT_EQ(Names(), std::vector<std::string>{"some/prefix/0000." + sha + ".mutlog"});

  // A restart reads the last segment back into the buffer and appends to it.
  int64_t total = (*log)->TotalSize();
  // Destroys the first log before another opens the same bucket. Everything was flushed above, so
  // the second log can find all three records. From here on the old handle is null.
  log->reset();
  auto again = Open();
  ASSERT_TRUE(again.ok()) << again.status();
  EXPECT_EQ((*again)->TotalSize(), total);
  // The stored segment is far below the closed size, so the number stays 0 and "d" joins the same
  // segment.
  EXPECT_EQ((*again)->CurrentNumber(), 0);
  ASSERT_TRUE((*again)->Log(RepoMutation("d")).ok());
  ASSERT_TRUE((*again)->Flush(rt::Context()).ok());
  EXPECT_EQ(Replay(**again), (std::vector<std::string>{"a", "b", "c", "d"}));
}

TEST_F(QCSLogTest, FullSegmentIsClosedBeforeTheNextRecord) {
  auto log = Open("corpus-log");
  ASSERT_TRUE(log.ok());
  // A payload beyond the limit alone goes into an empty segment.
  ASSERT_TRUE((*log)->Log(RepoMutation("big", kMaxSegmentSize)).ok());
  // The record is over the limit, yet it stays in segment 0: closing is decided when the next
  // payload arrives, not when this one is written.
  EXPECT_EQ((*log)->CurrentNumber(), 0);
  int64_t total = (*log)->TotalSize();
  ASSERT_TRUE((*log)->Log(RepoMutation("small")).ok());
  EXPECT_EQ((*log)->CurrentNumber(), 1);
  EXPECT_GT((*log)->TotalSize(), total);
  // The table lists stored segments only. Closing uploaded segment 0, while segment 1 with "small"
  // is still just in memory and counts only towards the total.
  ASSERT_EQ((*log)->Segments().size(), 1u);
  EXPECT_EQ((*log)->Segments()[0].size, total);
  ASSERT_TRUE((*log)->Flush(rt::Context()).ok());
  std::vector<std::string> got = Replay(**log);
  // The first entry is a name of more than 16 MiB, so only the count and the second entry are
  // compared.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], "small");
  // Each segment is a record file of its own: offsets start again at 0.
  auto r = store_->NewReader(rt::Context(), "corpus-log", (*log)->ObjectPath((*log)->Segments()[1]));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(rt::ReadAll(**r)->substr(0, 5), "REC@0");
}

// Each case fills a bucket by hand and opens a log on it. The closed size is 16777216 - 4096 =
// 16773120 bytes: an object of 16773119 keeps number 0 current, while one of 16773120 makes 1
// current. In the last case "0001.xyz.mutlog" lacks a proper digest, so it neither raises the
// number nor counts as a gap.
TEST_F(QCSLogTest, StartUpLoading) {
  const std::string h(56, 'a'), h2(56, 'b');
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, int64_t>> objects;  // name, size
    std::string error;                                     // empty: loads
    int64_t cur = 0;
  } cases[] = {
      {"just below the closed size keeps appending", {{"0000." + h + ".mutlog", kClosedSegmentSize - 1}}, "", 0},
      {"closed size starts the next number", {{"0000." + h + ".mutlog", kClosedSegmentSize}}, "", 1},
      {"gap", {{"0000." + h + ".mutlog", 10}, {"0002." + h + ".mutlog", 10}},
       "saw max segment number 2 but missing segment 1"},
      {"foreign names are passed over", {{"README", 3}, {"0000." + h + ".mutlog.bak", 3}, {"0001.xyz.mutlog", 3}}, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so objects from an earlier case cannot change the numbering.
    rt::testutil::TempDir d;
    auto st = os::OpenLocal(d.path());
    ASSERT_TRUE(st.ok());
    // The bodies are runs of 'z', neither framed records nor bytes matching the digest in the
    // name. Loading succeeds all the same, so these cases turn on names and sizes alone.
    for (const auto& [n, size] : c.objects) Put(**st, "b", n, std::string(size, 'z'));
    Options o;
    o.clock = &clock_;
    auto log = NewQCSLogWithClient(rt::Context(), *st, "b", o);
    if (!c.error.empty()) {
      ASSERT_FALSE(log.ok());
      EXPECT_EQ(log.status().message(), c.error);
      continue;
    }
    ASSERT_TRUE(log.ok()) << log.status();
    EXPECT_EQ((*log)->CurrentNumber(), c.cur);
  }
}

// Two objects carry number 0. Loading keeps the one created later, whose body "newer" gives the
// total of 5, and deletes the other from the bucket.
TEST_F(QCSLogTest, NewerObjectOfOneNumberWins) {
  const std::string a(56, 'a'), b(56, 'b');
  Put(*store_, "corpus-log", "0000." + a + ".mutlog", "old");
  // Written once the first is closed: a later creation time (kept to the microsecond).
  Put(*store_, "corpus-log", "0000." + b + ".mutlog", "newer");
  auto log = Open("corpus-log");
  ASSERT_TRUE(log.ok()) << log.status();
  EXPECT_EQ((*log)->Segments()[0].sha224, b);
  EXPECT_EQ((*log)->TotalSize(), 5);
  EXPECT_EQ(Names(), std::vector<std::string>{"0000." + b + ".mutlog"});
}

// Wraps a real store and passes every call through, except that opening a writer fails while fail
// is set. The fields are atomic because uploads can run on another thread than the test.
class FailingWrites : public os::Client {
 public:
  explicit FailingWrites(std::shared_ptr<os::Client> c) : c_(std::move(c)) {}
  std::atomic<bool> fail{false};
  std::atomic<int> attempts{0};
  absl::StatusOr<std::unique_ptr<os::ObjectWriter>> NewWriter(const rt::Context& ctx, const std::string& b,
                                                              const std::string& n,
                                                              const os::WriterOptions& o) override {
    // Counted before the failure check, so refused attempts are included.
    attempts++;
    if (fail) return absl::UnavailableError("store down");
    return c_->NewWriter(ctx, b, n, o);
  }
  absl::StatusOr<std::unique_ptr<rt::ReadCloser>> NewRangeReader(const rt::Context& ctx, const std::string& b,
                                                                 const std::string& n, int64_t off,
                                                                 int64_t len) override {
    return c_->NewRangeReader(ctx, b, n, off, len);
  }
  absl::StatusOr<os::ObjectAttrs> Attrs(const rt::Context& ctx, const std::string& b, const std::string& n) override {
    return c_->Attrs(ctx, b, n);
  }
  absl::StatusOr<os::ObjectAttrs> SetPublic(const rt::Context& ctx, const std::string& b, const std::string& n,
                                            bool p) override {
    return c_->SetPublic(ctx, b, n, p);
  }
  absl::Status Delete(const rt::Context& ctx, const std::string& b, const std::string& n) override {
    return c_->Delete(ctx, b, n);
  }
  absl::StatusOr<std::vector<os::ObjectAttrs>> List(const rt::Context& ctx, const std::string& b,
                                                    const os::ListQuery& q) override {
    return c_->List(ctx, b, q);
  }
  absl::StatusOr<os::ObjectAttrs> Copy(const rt::Context& ctx, const std::string& sb, const std::string& sn,
                                       const std::string& db, const std::string& dn,
                                       const os::WriterOptions& o) override {
    return c_->Copy(ctx, sb, sn, db, dn, o);
  }

 private:
  std::shared_ptr<os::Client> c_;
};

TEST_F(QCSLogTest, FailedUploads) {
  auto failing = std::make_shared<FailingWrites>(store_);
  Options o;
  o.clock = &rt::RealClock();
  o.retry_base = absl::Milliseconds(1);
  auto log = NewQCSLogWithClient(rt::Context(), failing, "corpus-log", o);
  ASSERT_TRUE(log.ok());
  // Fills segment 0 past the limit without uploading it. The later Log of "b" therefore has to
  // store this segment before it can start number 1.
  ASSERT_TRUE((*log)->Log(RepoMutation("a", kMaxSegmentSize)).ok());
  failing->fail = true;
  // A failed flush keeps the buffer; four attempts each.
  EXPECT_FALSE((*log)->Flush(rt::Context()).ok());
  // Nothing was uploaded before this flush, so the count is the first attempt plus three retries.
  EXPECT_EQ(failing->attempts.load(), 4);
  int64_t total = (*log)->TotalSize();
  // Closing a full segment that cannot be stored fails Log, and nothing moves.
  EXPECT_FALSE((*log)->Log(RepoMutation("b")).ok());
  EXPECT_EQ((*log)->CurrentNumber(), 0);
  EXPECT_EQ((*log)->TotalSize(), total);
  failing->fail = false;
  // The same call now succeeds because the failed one left the full buffer in place: segment 0 is
  // stored first, then "b" opens segment 1.
  ASSERT_TRUE((*log)->Log(RepoMutation("b")).ok());
  EXPECT_EQ((*log)->CurrentNumber(), 1);
}

// A source with a fixed list of events, used to feed CopyFrom.
class EventsSource : public corpex::MutationSource {
 public:
  std::vector<std::string> repos;
  std::shared_ptr<corpex::MutationQueue> GetMutations(const rt::Context&) override {
    // Sized for every mutation plus the end event, since all are queued before anyone reads and
    // TrySend does not wait for room. Two repos need a capacity of 3.
    auto q = std::make_shared<corpex::MutationQueue>(repos.size() + 1);
    for (const auto& r : repos) {
      corpex::MutationStreamEvent ev;
      ev.Mutation = std::make_shared<corpexpb::Mutation>(RepoMutation(r));
      q->TrySend(std::move(ev));
    }
    corpex::MutationStreamEvent end;
    end.End = true;
    q->TrySend(std::move(end));
    return q;
  }
  std::string TypeName() const override { return "events"; }
};

TEST_F(QCSLogTest, CopyFromFillsAnEmptyBucketOnly) {
  EventsSource src;
  src.repos = {"x", "y"};
  auto log = Open("corpus-log");
  ASSERT_TRUE(log.ok());
  ASSERT_TRUE((*log)->CopyFrom(src).ok());
  // No explicit flush is needed before the replay, because CopyFrom ends with one.
  EXPECT_EQ(Replay(**log), (std::vector<std::string>{"x", "y"}));
  auto again = Open("corpus-log");
  ASSERT_TRUE(again.ok());
  // The reopened log has loaded the stored segment, so it is no longer empty and refuses. The
  // replay below shows that x and y were not appended a second time.
  absl::Status st = (*again)->CopyFrom(src);
  EXPECT_FALSE(st.ok());
  EXPECT_EQ(Replay(**again), (std::vector<std::string>{"x", "y"}));
}

// The endpoints, served on loopback.
class LogsHTTPTest : public QCSLogTest {
 protected:
  // The base set-up comes first because Open needs its store. Port 0 lets the system choose a free
  // port, so the base address is read back from the listener. The serving task holds its own
  // reference to the listener, which keeps it alive after this method returns.
  void SetUp() override {
    QCSLogTest::SetUp();
    auto log = Open("corpus-log/p");
    ASSERT_TRUE(log.ok());
    log_ = std::move(*log);
    log_->RegisterHandlers(mux_);
    srv_ = std::make_unique<rt::http::Server>(mux_.AsHandler());
    auto l = rt::net::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(l.ok());
    std::shared_ptr<rt::net::Listener> lp(*std::move(l));
    base_ = "http://" + lp->Addr();
    ASSERT_TRUE(tasks_.Spawn([this, lp] { srv_->ServeShared(lp).IgnoreError(); }).ok());
  }
  // Closing the server ends the serving task; waiting before that would block. The wait must
  // finish before the members go, since the task uses srv_.
  void TearDown() override {
    srv_->Close();
    tasks_.Wait();
  }
  struct Answer {
    int status = 0;
    std::string body;
    rt::http::Header header;
  };
  Answer Do(const std::string& method, const std::string& path, const std::string& range = "") {
    rt::http::ClientOptions co;
    // Redirects are not followed, so the 302 for a closed segment comes back as the answer instead
    // of a request to store.example.
    co.max_redirects = 0;
    rt::http::Client c(co);
    rt::http::Request req = rt::http::NewRequest(rt::Context(), method, base_ + path);
    if (!range.empty()) req.header.Set("Range", range);
    auto resp = c.Do(std::move(req));
    EXPECT_TRUE(resp.ok()) << resp.status();
    if (!resp.ok()) return {};
    Answer a{(*resp)->status_code, "", (*resp)->header};
    a.body = *(*resp)->ReadBody();
    return a;
  }

  rt::http::ServeMux mux_;
  std::unique_ptr<QCSLog> log_;
  std::unique_ptr<rt::http::Server> srv_;
  rt::TaskGroup tasks_;
  std::string base_;
};

TEST_F(LogsHTTPTest, EmptyLogAndBadRequests) {
  Answer a = Do("GET", "/logs");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "[]");
  EXPECT_EQ(a.header.Get("X-Sum-Segment-Size"), "0");
  EXPECT_EQ(a.header.Get("Content-Type"), "application/json");
  // Segment 0 is current even with no records, so it answers 200 with an empty body although the
  // index lists nothing.
  a = Do("GET", "/logs/0");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");

  // "x" does not parse as a number and is a bad path, whereas -1 and 1 do parse but lie outside
  // the range, whose only number here is 0.
  struct {
    const char *method, *path, *body;
  } bad[] = {
      {"POST", "/logs", "bad method\n"},
      {"POST", "/logs/0", "bad method\n"},
      {"GET", "/logs?startseg=-1", "bad startseg\n"},
      {"GET", "/logs?waitsizenot=abc", "bad waitsizenot\n"},
      {"GET", "/logs?waitsizenot=-5", "bad waitsizenot\n"},
      {"GET", "/logs/", "bad path\n"},
      {"GET", "/logs/x", "bad path\n"},
      {"GET", "/logs/0/1", "bad path\n"},
      {"GET", "/logs/1", "bad segment number\n"},
      {"GET", "/logs/-1", "bad segment number\n"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(absl::StrCat(b.method, " ", b.path));
    Answer x = Do(b.method, b.path);
    EXPECT_EQ(x.status, 400);
    EXPECT_EQ(x.body, b.body);
  }
}

TEST_F(LogsHTTPTest, IndexSegmentsRangesAndRedirect) {
  // Leaves one segment of each kind: number 0 closed and stored, number 1 only in memory.
  ASSERT_TRUE(log_->Log(RepoMutation("a", kMaxSegmentSize)).ok());
  ASSERT_TRUE(log_->Log(RepoMutation("b")).ok());
  Segment closed = log_->Segments()[0];

  Answer a = Do("GET", "/logs");
  ASSERT_EQ(a.status, 200);
  Answer cur = Do("GET", "/logs/1");
  ASSERT_EQ(cur.status, 200);
  EXPECT_EQ(cur.header.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(cur.header.Get("Last-Modified"), "");
  // The closed segment is listed with its public address, the current one with a path on this
  // server. Size and digest of segment 1 are computed from the bytes just served, so the index is
  // checked against the content itself.
  std::string want = "[\n\t{\n\t\t\"number\": 0,\n\t\t\"size\": " + absl::StrCat(closed.size) +
                     ",\n\t\t\"sha224\": \"" + closed.sha224 +
                     "\",\n\t\t\"url\": \"https://store.example/corpus-log/p/0000." + closed.sha224 +
                     ".mutlog\"\n\t},\n\t{\n\t\t\"number\": 1,\n\t\t\"size\": " + absl::StrCat(cur.body.size()) +
                     ",\n\t\t\"sha224\": \"" + Sha224Hex(cur.body) + "\",\n\t\t\"url\": \"/logs/1\"\n\t}\n]";
  EXPECT_EQ(a.body, want);
  EXPECT_EQ(a.header.Get("X-Sum-Segment-Size"), absl::StrCat(log_->TotalSize()));

  // startseg: the current number lists it alone; beyond it, everything.
  EXPECT_EQ(Do("GET", "/logs?startseg=1").header.Get("X-Sum-Segment-Size"), absl::StrCat(cur.body.size()));
  EXPECT_EQ(Do("GET", "/logs?startseg=7").body, want);
  // Text that is not a number is ignored and gives the full index, unlike -1, which is answered
  // with 400.
  EXPECT_EQ(Do("GET", "/logs?startseg=text").body, want);

  Answer r = Do("GET", "/logs/0");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.header.Get("Location"), "https://store.example/corpus-log/p/0000." + closed.sha224 + ".mutlog");

  Answer part = Do("GET", "/logs/1", "bytes=2-");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, cur.body.substr(2));
  // The start equals the length, one past the last byte, so there is nothing to send and the range
  // is refused.
  EXPECT_EQ(Do("GET", "/logs/1", absl::StrCat("bytes=", cur.body.size(), "-")).status, 416);
}

TEST_F(LogsHTTPTest, LongPoll) {
  ASSERT_TRUE(log_->Log(RepoMutation("a")).ok());
  std::string total = absl::StrCat(log_->TotalSize());
  // A different size answers at once, larger or smaller.
  EXPECT_EQ(Do("GET", "/logs?waitsizenot=0").status, 200);
  EXPECT_EQ(Do("GET", "/logs?waitsizenot=999999").status, 200);
  // An empty value counts as no value and does not wait.
  EXPECT_EQ(Do("GET", "/logs?waitsizenot=").status, 200);

  // The same size waits for the next record.
  ASSERT_TRUE(clock_.WaitForPending(1));  // the flush timer
  Answer woken;
  rt::TaskGroup g;
  ASSERT_TRUE(g.Spawn([&] { woken = Do("GET", "/logs?waitsizenot=" + total); }).ok());
  // Two pending timers show that the request has reached its wait. Without this, "b" could be
  // logged first, and the poll would answer at once for its stale size without having waited.
  ASSERT_TRUE(clock_.WaitForPending(2));  // the poll's deadline
  ASSERT_TRUE(log_->Log(RepoMutation("b")).ok());
  g.Wait();
  EXPECT_EQ(woken.status, 200);
  EXPECT_EQ(woken.header.Get("X-Sum-Segment-Size"), absl::StrCat(log_->TotalSize()));

  // ... or for 55 seconds, then 304.
  total = absl::StrCat(log_->TotalSize());
  Answer timed_out;
  ASSERT_TRUE(g.Spawn([&] { timed_out = Do("GET", "/logs?waitsizenot=" + total); }).ok());
  ASSERT_TRUE(clock_.WaitForPending(2));
  // 54 s + 1 s reaches the 55 s deadline exactly, still well short of the 10-minute flush timer.
  clock_.Advance(absl::Seconds(54));
  clock_.Advance(absl::Seconds(1));
  g.Wait();
  EXPECT_EQ(timed_out.status, 304);
  EXPECT_EQ(timed_out.body, "");
}

// Waiting polls hold no thread each; the next record answers them all.
TEST_F(LogsHTTPTest, WaitingPollsHoldNoThread) {
  ASSERT_TRUE(log_->Log(RepoMutation("a")).ok());
  ASSERT_TRUE(clock_.WaitForPending(1));  // the flush timer
  EXPECT_EQ(Do("GET", "/logs").status, 200);  // the server's tasks are there
  // A bound of 0 threads cannot be met, so the call runs its full 100 ms and gives the settled
  // count as the baseline.
  const int base = rt::testutil::AwaitThreadsAtMost(0, absl::Milliseconds(100));
  constexpr int kPolls = 32;
  // Sent as raw text over bare connections, so the test needs no waiting thread of its own for
  // each poll.
  const std::string req = absl::StrCat("GET /logs?waitsizenot=", log_->TotalSize(), " HTTP/1.1\r\nHost: log\r\n\r\n");
  std::vector<rt::net::ConnPtr> polls;
  for (int i = 0; i < kPolls; ++i) {
    auto c = rt::net::Dial(rt::Background(), "tcp", base_.substr(std::string("http://").size()));
    ASSERT_TRUE(c.ok()) << c.status();
    ASSERT_TRUE((*c)->Write(req).ok());
    polls.push_back(*c);
  }
  ASSERT_TRUE(clock_.WaitForPending(1 + kPolls));  // each poll's deadline
  // With 32 polls waiting, a thread for each would put the count 32 above the baseline; at most 4
  // more are allowed.
  EXPECT_LE(rt::testutil::AwaitThreadsAtMost(base + 4, absl::Seconds(10)), base + 4);
  ASSERT_TRUE(log_->Log(RepoMutation("b")).ok());
  for (auto& c : polls) {
    auto res = rt::http::ReadResponse(rt::Background(), c, "GET");
    ASSERT_TRUE(res.ok()) << res.status();
    EXPECT_EQ((*res)->status_code, 200);
    EXPECT_EQ((*res)->header.Get("X-Sum-Segment-Size"), absl::StrCat(log_->TotalSize()));
  }
}

TEST_F(LogsHTTPTest, LongPollEndsWithItsClient) {
  ASSERT_TRUE(log_->Log(RepoMutation("a")).ok());
  ASSERT_TRUE(clock_.WaitForPending(1));
  auto [ctx, cancel] = rt::WithCancel(rt::Context());
  rt::TaskGroup g;
  absl::Status got;
  // ctx comes from a structured binding, which lambdas could not capture by reference before
  // C++20, so it is copied into a capture of its own.
  ASSERT_TRUE(g.Spawn([&, ctx = ctx] {
                 rt::http::Client c;
                 got = c.Get(ctx, base_ + "/logs?waitsizenot=" + absl::StrCat(log_->TotalSize())).status();
               }).ok());
  // The poll must be waiting before the cancel, or the test would only show a request that was
  // dropped early.
  ASSERT_TRUE(clock_.WaitForPending(2));
  cancel();
  g.Wait();
  EXPECT_FALSE(got.ok());
  // The poll's wait ends: its deadline timer is dropped.
  ASSERT_TRUE(clock_.WaitForPendingWithin(1, absl::Minutes(11)));
  srv_->Shutdown(rt::Context()).IgnoreError();
}

}  // namespace
}  // namespace qcslog
