/*
 * Stores an append-only mutation log as numbered segment objects in a bucket, with the segment
 * being filled held in memory. Log frames a record into the buffer and arms a timer; a flush
 * uploads the whole buffer under a name made of number and digest, then deletes the version it
 * replaces. At start InitLoad rebuilds the segment table from the bucket listing and reloads a
 * small last segment, after which GetMutations can replay the stored objects. The "/logs" pages
 * list the segments, redirect to finished ones and serve the current one from memory. One mutex
 * guards the table, buffer and timer, and it stays held during uploads.
 */
#include "corpex/corpexd/qcslog/qcslog.h"

#include <algorithm>
#include <map>
#include <utility>

#include "absl/cleanup/cleanup.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/reclog/reclog.h"
#include "re2/re2.h"
#include "runtime/backoff.h"
#include "runtime/digest.h"
#include "runtime/format.h"
#include "runtime/hex.h"
#include "runtime/json/json.h"
#include "runtime/log.h"
#include "runtime/status.h"
#include "runtime/sync.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "settings/settings.h"

namespace qcslog {

namespace {

// Counted from the first record after a flush, not from the latest: it bounds how long a record
// normally exists in memory alone.
constexpr absl::Duration kFlushDelay = absl::Minutes(10);
constexpr absl::Duration kFlushRetry = absl::Minutes(1);
constexpr absl::Duration kTimerFlushDeadline = absl::Minutes(5);
constexpr absl::Duration kLongPoll = absl::Seconds(55);
constexpr int kUploadAttempts = 4;

// Drops empty path parts, so prefix "a//b/" and name "x" give "a/b/x", and an empty prefix gives
// just the name. With an empty name the result is the listing prefix "a/b/".
std::string CleanJoin(const std::string& prefix, const std::string& name) {
  std::string out;
  for (absl::string_view part : absl::StrSplit(prefix, '/', absl::SkipEmpty())) {
    absl::StrAppend(&out, part, "/");
  }
  return out + name;
}

}  // namespace

// Segment 7 becomes "0007.<digest>.mutlog". The zero padding makes path order equal segment order
// for numbers of up to four digits, and InitLoad's pattern must keep matching this form.
std::string Segment::ObjectName() const { return absl::StrFormat("%04d.%s.mutlog", num, sha224); }

std::string Segment::String() const {
  return absl::StrCat("{qcsLogSegment num=", num, ", size=", size, ", sha=", sha224,
                      ", created=", rt::json::FormatTime(created), "}");
}

std::string EncodeIndex(const std::vector<LogSegmentJSON>& segs) {
  if (segs.empty()) return "[]";
  return rt::json::MarshalIndent(segs, "", "\t");
}

// Shared, because HTTP handlers, parked requests and replay tasks hold it and may outlive the
// QCSLog that created it.
struct QCSLog::State : std::enable_shared_from_this<State> {
  std::shared_ptr<platform::objstore::Client> client;
  std::string bucket, prefix;
  Options opts;
  rt::Clock* clock = nullptr;

  mutable absl::Mutex mu;
  // Fired (and made anew) when the log grows: the wake-up of parked long polls.
  rt::Event grown ABSL_GUARDED_BY(mu);
  bool debug ABSL_GUARDED_BY(mu) = false;
  // The stored version of each segment. The entry for cur, if there is one, describes its last
  // upload and can lag behind buf.
  std::map<int64_t, Segment> seg ABSL_GUARDED_BY(mu);
  int64_t cur ABSL_GUARDED_BY(mu) = 0;
  // The entire content of segment cur, kept after a flush too, since each upload writes the
  // segment from its first byte.
  std::string buf ABSL_GUARDED_BY(mu);
  // Running digest of buf, which lets the index show the current segment's hash without hashing
  // the buffer again.
  rt::Hasher sha ABSL_GUARDED_BY(mu){rt::DigestKind::kSHA224};
  // Set while a flush is pending; Append arms a new one only when this is null.
  std::unique_ptr<rt::Timer> timer ABSL_GUARDED_BY(mu);

  std::string ObjectPath(const Segment& s) const { return CleanJoin(prefix, s.ObjectName()); }
  std::string PublicURL(const Segment& s) const {
    std::string host = opts.public_host.empty() ? corpex::ObjstorePublicHost() : opts.public_host;
    return absl::StrCat("https://", host, "/", bucket, "/", ObjectPath(s));
  }

  // The buffer writer: resets the digest when the buffer is empty.
  void WriteBufLocked(std::string_view b) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    // Append clears buf alone when it moves to a new segment, so the previous segment's digest is
    // dropped here, at the first write.
    if (buf.empty()) sha.Reset();
    if (!sha.Write(b).ok()) rt::log::Fatalf("unexpected write (%d, %s) for %d bytes", 0, "sha224", b.size());
    buf.append(b.data(), b.size());
  }

  int64_t SumSizeLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    int64_t n = 0;
    for (const auto& [num, s] : seg) {
      // The current segment counts through buf, not through its table entry. With segment 0 of 100
      // bytes, segment 1 last uploaded at 40 and buf now at 55, the total is 155, not 195.
      if (num != cur) n += s.size;
    }
    return n + static_cast<int64_t>(buf.size());
  }

  // A failure is only logged: if two versions of a segment remain, InitLoad picks the one created
  // later.
  void DeleteOldSegment(const rt::Context& ctx, const std::string& path) {
    absl::Status st = client->Delete(ctx, bucket, path);
    if (st.ok()) {
      rt::log::Printf("deleted old segment version %s", path);
    } else {
      rt::log::Printf("Warning: error deleting old segment version %s: %s", path, rt::ErrorText(st));
    }
  }

  absl::Status UploadOnce(const rt::Context& ctx, const std::string& path, absl::Time* created)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    platform::objstore::WriterOptions wo;
    wo.content_type = "application/octet-stream";
    wo.public_read = opts.public_read;
    RT_ASSIGN_OR_RETURN(auto w, client->NewWriter(ctx, bucket, path, wo));
    RT_RETURN_IF_ERROR(w->Write(buf));
    // Closing completes the object, so an error here counts as a failed upload; the creation time
    // is read only after it succeeds.
    RT_RETURN_IF_ERROR(w->Close());
    *created = w->Attrs().created;
    return absl::OkStatus();
  }

  // Uploads the buffer as a new version of segment cur and leaves the buffer in place. The lock is
  // held through uploads and retry waits, so the content cannot change under its digest, but
  // appends and index requests wait meanwhile. On failure the table and buffer stay as they were,
  // ready for another try.
  absl::Status FlushLocked(const rt::Context& ctx) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (buf.empty()) return absl::OkStatus();
    Segment s{cur, static_cast<int64_t>(buf.size()), rt::DigestHex(rt::DigestKind::kSHA224, buf), absl::Time()};
    std::string path = ObjectPath(s);
    rt::log::Printf("flushing %s (%d bytes)", path, s.size);
    absl::Status err;
    rt::Backoff retry(opts.retry_base, absl::InfiniteDuration(), *clock);
    for (int i = 0; i < kUploadAttempts; i++) {
      if (i > 0) {
        // Up to four uploads with three waits between them. If ctx ends a wait, its error replaces
        // that of the upload.
        if (absl::Status sl = retry.Wait(ctx); !sl.ok()) {
          err = sl;
          break;
        }
      }
      err = UploadOnce(ctx, path, &s.created);
      if (err.ok()) break;
    }
    if (!err.ok()) return err;
    std::optional<Segment> old;
    if (auto it = seg.find(cur); it != seg.end()) old = it->second;
    seg[cur] = s;
    // The old version goes only after the new one is stored. Equal digests mean an equal path, as
    // when Flush runs twice without a new record; deleting then would remove the object just
    // written.
    if (old && !old->sha224.empty() && old->sha224 != s.sha224) DeleteOldSegment(ctx, ObjectPath(*old));
    return absl::OkStatus();
  }

  void StartTimerLocked(absl::Duration d) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    // The state owns the timer, so a strong pointer in the callback would form a cycle and keep
    // both alive.
    std::weak_ptr<State> weak = weak_from_this();
    timer = std::make_unique<rt::Timer>(
        d,
        [weak] {
          if (auto s = weak.lock()) s->OnFlushTimer();
        },
        *clock);
  }

  void OnFlushTimer() {
    rt::log::Printf("flush timer fired.");
    auto [ctx, cancel] = rt::WithTimeout(rt::Context(), kTimerFlushDeadline, *clock);
    absl::Status st = Flush(ctx);
    cancel();
    if (opts.on_timer_flush) opts.on_timer_flush(st);
  }

  // Dropping the timer lets the next Append arm a fresh one. After a failure a retry is scheduled
  // here, so buffered records don't depend on another append to get stored.
  absl::Status Flush(const rt::Context& ctx) {
    absl::MutexLock l(&mu);
    if (timer) {
      timer->Stop();
      timer.reset();
    }
    absl::Status st = FlushLocked(ctx);
    if (!st.ok()) {
      StartTimerLocked(kFlushRetry);
      rt::log::Printf("Error background flushing: %s", rt::ErrorText(st));
    }
    return st;
  }

  absl::Status Append(std::string_view payload) {
    rt::Event fired;
    // Declared before the lock, hence destroyed after it: woken readers need mu themselves. On an
    // early error return, fired is still this call's own event, on which no reader waits.
    absl::Cleanup wake = [&fired] { fired.Fire(); };  // after the lock is released
    absl::MutexLock l(&mu);
    // An empty buffer takes a record of any size, so one larger than the limit gets a segment to
    // itself instead of causing endless rolls.
    if (!buf.empty() && static_cast<int64_t>(buf.size() + payload.size()) > kMaxSegmentSize) {
      rt::log::Printf("Log: record requires buffer flush.");
      // Must succeed before cur advances and buf is cleared, or the segment's unsaved records
      // would be lost. On failure the new record is refused and the log is unchanged.
      RT_RETURN_IF_ERROR(FlushLocked(rt::Context()));
      cur++;
      buf.clear();
      rt::log::Printf("cur log file now %d", cur);
    }
    // The header carries the record's offset within its segment, so it is built after a possible
    // roll and before the write.
    std::string rec = reclog::Header(static_cast<int64_t>(buf.size()), payload.size());
    rec.append(payload.data(), payload.size());
    WriteBufLocked(rec);
    // Swapped under the same lock as the write: a reader that saw the old total holds the event
    // about to fire, and later readers get the new one.
    fired = grown;
    grown = rt::Event();
    if (!timer) {
      StartTimerLocked(kFlushDelay);
      rt::log::Printf("wrote record; flush timer registered.");
    } else {
      rt::log::Printf("wrote record; using existing flush timer.");
    }
    return absl::OkStatus();
  }

  // Rebuilds the table, cur and buf from the bucket. A listing that reports "not found" counts as
  // an empty log, while other listing errors stop the start.
  absl::Status InitLoad(const rt::Context& ctx) {
    auto objs = client->List(ctx, bucket);
    if (!objs.ok() && !absl::IsNotFound(objs.status())) {
      return absl::Status(objs.status().code(),
                          absl::StrFormat("iterating over %s bucket: %s", bucket, rt::ErrorText(objs.status())));
    }
    // Anchored at the end only, so a prefix may come first. The 56 hex digits are the 28 bytes of
    // a SHA-224 digest.
    static const LazyRE2 kName = {R"((\d{4})\.([0-9a-f]{56})\.mutlog$)"};
    absl::MutexLock l(&mu);
    int64_t max = -1;
    std::string want_prefix = CleanJoin(prefix, "");
    std::map<int64_t, std::string> names;  // the stored name of each table entry
    for (const auto& o : objs.ok() ? *objs : std::vector<platform::objstore::ObjectAttrs>{}) {
      if (!absl::StartsWith(o.name, want_prefix)) {
        rt::log::Printf("Ignoring QCS object with invalid prefix %s", rt::Quote(o.name));
        continue;
      }
      std::string digits, hash;
      if (!RE2::PartialMatch(o.name, *kName, &digits, &hash)) {
        rt::log::Printf("Ignoring unrecognized QCS object %s", rt::Quote(o.name));
        continue;
      }
      int64_t num = 0;
      (void)absl::SimpleAtoi(digits, &num);
      max = std::max(max, num);
      Segment s{num, o.size, hash, o.created};
      auto it = seg.find(num);
      // Two versions of one number can exist when an upload succeeded but the old object wasn't
      // deleted. The later created wins; an earlier one already in the table is deleted by its
      // listed name.
      if (it == seg.end() || it->second.created < s.created) {
        std::optional<Segment> old;
        if (it != seg.end()) old = it->second;
        seg[num] = s;
        rt::log::Printf("seg[%d] = %s", num, s.String());
        if (old) DeleteOldSegment(ctx, names[num]);
        names[num] = o.name;
      }
    }
    cur = std::max<int64_t>(max, 0);
    if (seg.empty()) return absl::OkStatus();
    // Numbers must run from 0 without gaps. Objects 0, 1 and 3 give max 3, and the check fails at
    // 2 rather than replaying an incomplete history.
    for (int64_t i = 0; i < max; i++) {
      if (!seg.count(i)) return absl::FailedPreconditionError(absl::StrFormat("saw max segment number %d but missing segment %d", max, i));
    }
    const Segment& last = seg[max];
    // A last segment this large is left closed and writing starts in the next number with an empty
    // buffer. A smaller one is read back below and grows further, its next flush replacing the
    // stored version.
    if (last.size >= kClosedSegmentSize) {
      cur = max + 1;
      return absl::OkStatus();
    }
    RT_ASSIGN_OR_RETURN(auto r, client->NewReader(ctx, bucket, names[max]));
    auto data = rt::ReadAll(*r);
    r->Close().IgnoreError();
    if (!data.ok()) return data.status();
    // Goes through the buffer writer so that the running digest covers the loaded bytes. No timer
    // is needed, as these bytes are already stored.
    WriteBufLocked(*data);
    return absl::OkStatus();
  }

  std::vector<LogSegmentJSON> GetJSONLogsLocked(int64_t start) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    // A start beyond the current segment yields the full index. With cur 2, start 1 lists segments
    // 1 and 2, but start 5 lists all from 0.
    if (start < 0 || start > cur) start = 0;
    std::vector<LogSegmentJSON> out;
    for (int64_t i = start; i < cur; i++) {
      auto it = seg.find(i);
      if (it == seg.end()) continue;
      out.push_back({i, it->second.size, it->second.sha224, PublicURL(it->second)});
    }
    if (!buf.empty()) {
      // The current segment points back to this server, because its stored object may be missing
      // or shorter than the buffer.
      out.push_back({cur, static_cast<int64_t>(buf.size()), sha.Hex(), absl::StrCat("/logs/", cur)});
    }
    return out;
  }

  void ServeIndex(rt::http::ResponseWriter& w, rt::http::Request& r) {
    if (r.method != "GET" && r.method != "HEAD") return rt::http::Error(w, "bad method", 400);
    int64_t start = 0;
    // Reset because a failed SimpleAtoi leaves its output unspecified; a missing or malformed
    // startseg thus means 0, whereas a negative one is refused.
    if (!absl::SimpleAtoi(r.FormValue("startseg"), &start)) start = 0;
    if (start < 0) return rt::http::Error(w, "bad startseg", 400);
    if (std::string v = r.FormValue("waitsizenot"); !v.empty()) {
      int64_t have = 0;
      if (!absl::SimpleAtoi(v, &have) || have < 0) return rt::http::Error(w, "bad waitsizenot", 400);
      // The deadline is fixed once and handed on through each wake-up, so a request waits 55
      // seconds in total.
      return WaitSizeNot(w, r, start, have, clock->Now() + kLongPoll);
    }
    WriteIndex(w, start);
  }

  // Answers with the index once the total differs from have; with 304 at
  // the deadline or when the client went away. Parked meanwhile.
  void WaitSizeNot(rt::http::ResponseWriter& w, rt::http::Request& r, int64_t start, int64_t have,
                   absl::Time deadline) {
    rt::Event next;
    bool changed;
    {
      absl::MutexLock l(&mu);
      int64_t total = SumSizeLocked();
      changed = total != have;
      if (changed && debug) rt::log::Printf("qcslog: waitSize fired. from %d => %d", have, total);
      // Copied under the lock that read the total; an append between the two steps would otherwise
      // go unnoticed until the deadline.
      next = grown;
    }
    if (changed) return WriteIndex(w, start);
    if (r.ctx.Done() || clock->Now() >= deadline) {
      w.WriteHeader(304);
      return;
    }
    // Keeps the state alive while the request is parked. The callback runs the whole check again,
    // whether the event or the deadline woke it.
    std::shared_ptr<State> self = shared_from_this();
    rt::http::ParkUntil(w, r, {.event = next, .deadline = deadline, .clock = clock},
                        [self, start, have, deadline](rt::http::ResponseWriter& w, rt::http::Request& r) {
                          self->WaitSizeNot(w, r, start, have, deadline);
                        });
  }

  void WriteIndex(rt::http::ResponseWriter& w, int64_t start) {
    std::vector<LogSegmentJSON> segs;
    {
      absl::MutexLock l(&mu);
      segs = GetJSONLogsLocked(start);
    }
    // Sums the listed segments alone: with sizes 100 and 55, startseg=1 gives 55, while
    // waitsizenot is compared with the full 155.
    int64_t sum = 0;
    for (const auto& s : segs) sum += s.Size;
    w.header().Set("Content-Type", "application/json");
    w.header().Set("X-Sum-Segment-Size", absl::StrCat(sum));
    w.Write(EncodeIndex(segs)).IgnoreError();
  }

  void ServeLogFile(rt::http::ResponseWriter& w, rt::http::Request& r) {
    if (r.method != "GET" && r.method != "HEAD") return rt::http::Error(w, "bad method", 400);
    // The prefix is 6 characters, so "/logs/12" leaves "12"; the minimum keeps substr in range for
    // a shorter path.
    std::string rest = r.url.path.substr(std::min(r.url.path.size(), sizeof("/logs/") - 1));
    int64_t num = 0;
    // SimpleAtoi would accept a leading plus sign or space, so these are refused separately.
    if (rest.empty() || !absl::SimpleAtoi(rest, &num) || rest[0] == '+' || rest[0] == ' ') {
      return rt::http::Error(w, "bad path", 400);
    }
    std::string body, url;
    {
      absl::MutexLock l(&mu);
      if (num < 0 || num > cur) return rt::http::Error(w, "bad segment number", 400);
      if (num == cur) {
        // Copied so that the response is sent without holding the lock.
        body = buf;
      } else {
        auto it = seg.find(num);
        if (it == seg.end()) return rt::http::Error(w, "bad segment number", 400);
        url = PublicURL(it->second);
      }
    }
    if (!url.empty()) return rt::http::Redirect(w, r, url, 302);
    w.header().Set("Content-Type", "application/octet-stream");
    rt::StringReader rd(body);
    rt::http::ServeContent(w, r, "", absl::InfinitePast(), rd, static_cast<int64_t>(body.size()));
  }
};

// Stops the timer without uploading: the owner must call Flush first, or records added since the
// last upload are lost.
QCSLog::~QCSLog() {
  absl::MutexLock l(&s_->mu);
  if (s_->timer) s_->timer->Stop();
  s_->timer.reset();
}

// Success means the record is in the buffer, not yet in the bucket.
absl::Status QCSLog::Log(const corpexpb::Mutation& m) {
  std::string payload;
  if (!m.SerializeToString(&payload)) return absl::InternalError("proto: cannot encode mutation");
  return s_->Append(payload);
}

// Replays the stored segments from a separate task. The paths are collected once under the lock,
// so records that exist only in the buffer are not included.
std::shared_ptr<corpex::MutationQueue> QCSLog::GetMutations(const rt::Context& ctx) {
  auto q = std::make_shared<corpex::MutationQueue>(corpex::kMutationQueueCap);
  std::shared_ptr<State> s = s_;
  auto run = [s, q, ctx] {
    std::vector<std::string> paths;
    {
      absl::MutexLock l(&s->mu);
      for (const auto& [num, seg] : s->seg) paths.push_back(s->ObjectPath(seg));
    }
    std::sort(paths.begin(), paths.end());
    absl::Status err;
    for (size_t i = 0; i < paths.size() && err.ok(); i++) {
      const std::string& p = paths[i];
      rt::log::Printf("Reading %d/%d: %s ...", i + 1, paths.size(), p);
      auto r = s->client->NewReader(ctx, s->bucket, p);
      if (!r.ok()) {
        err = absl::Status(r.status().code(), absl::StrFormat("failed to open %s: %s", p, rt::ErrorText(r.status())));
        break;
      }
      absl::Status st = reclog::ForeachRecord(**r, 0, [&](int64_t, std::string_view, std::string_view payload) {
        auto m = std::make_shared<corpexpb::Mutation>();
        RT_RETURN_IF_ERROR(corpex::DecodeMutation(payload, m.get()));
        corpex::MutationStreamEvent ev;
        ev.Mutation = std::move(m);
        return q->Send(ctx, std::move(ev));
      });
      (*r)->Close().IgnoreError();
      if (!st.ok()) err = absl::Status(st.code(), absl::StrFormat("error processing %s: %s", p, rt::ErrorText(st)));
    }
    // The stream finishes with a single event, either End or the first error, unless ctx ends
    // before it can be sent.
    corpex::MutationStreamEvent last;
    if (err.ok()) {
      last.End = true;
    } else {
      last.Err = err;
    }
    q->Send(ctx, std::move(last)).IgnoreError();
  };
  if (absl::Status st = rt::Spawn(run); !st.ok()) {
    corpex::MutationStreamEvent ev;
    ev.Err = rt::Prefix("qcslog replay", st);
    q->TrySend(std::move(ev));
  }
  return q;
}

// Nothing else may log during the copy, since the emptiness check and the copying don't share one
// lock. After a failure partway, records already taken over make a second attempt on this log fail
// that check.
absl::Status QCSLog::CopyFrom(corpex::MutationSource& src) {
  {
    absl::MutexLock l(&s_->mu);
    if (!s_->seg.empty() || !s_->buf.empty()) {
      return absl::FailedPreconditionError(
          absl::StrFormat("refusing to copy into a non-empty log (bucket %s holds %d segments)", s_->bucket,
                          s_->seg.size()));
    }
    s_->cur = 0;
  }
  auto q = src.GetMutations(rt::Context());
  if (!q) return absl::FailedPreconditionError("copy source has no mutations to give");
  while (true) {
    std::optional<corpex::MutationStreamEvent> ev = q->Recv();
    if (!ev) rt::log::Fatalf("unexpected channel close");
    if (!ev->Err.ok()) {
      rt::log::Printf("Corpus.Initialize: %s", rt::ErrorText(ev->Err));
      return ev->Err;
    }
    if (ev->End) {
      rt::log::Printf("reached end. flushing.");
      // Full segments were uploaded along the way; the remainder is still only in the buffer until
      // this flush.
      absl::Status st = s_->Flush(rt::Context());
      rt::log::Printf("final flush = %s", st.ok() ? std::string("<nil>") : rt::ErrorText(st));
      return st;
    }
    RT_RETURN_IF_ERROR(Log(*ev->Mutation));
  }
}

absl::Status QCSLog::Flush(const rt::Context& ctx) { return s_->Flush(ctx); }

void QCSLog::SetDebug(bool on) {
  absl::MutexLock l(&s_->mu);
  s_->debug = on;
}

void QCSLog::RegisterHandlers(rt::http::ServeMux& mux) {
  // The handlers hold the state itself, so they remain usable after the QCSLog is destroyed.
  std::shared_ptr<State> s = s_;
  mux.Handle("/logs", [s](rt::http::ResponseWriter& w, rt::http::Request& r) { s->ServeIndex(w, r); });
  mux.Handle("/logs/", [s](rt::http::ResponseWriter& w, rt::http::Request& r) { s->ServeLogFile(w, r); });
}

int64_t QCSLog::CurrentNumber() const {
  absl::MutexLock l(&s_->mu);
  return s_->cur;
}

int64_t QCSLog::TotalSize() const {
  absl::MutexLock l(&s_->mu);
  return s_->SumSizeLocked();
}

std::vector<Segment> QCSLog::Segments() const {
  absl::MutexLock l(&s_->mu);
  std::vector<Segment> out;
  for (const auto& [n, s] : s_->seg) out.push_back(s);
  return out;
}

std::string QCSLog::bucket() const { return s_->bucket; }
std::string QCSLog::ObjectPath(const Segment& s) const { return s_->ObjectPath(s); }

absl::StatusOr<std::unique_ptr<QCSLog>> NewQCSLogWithClient(const rt::Context& ctx,
                                                            std::shared_ptr<platform::objstore::Client> client,
                                                            const std::string& arg, Options opts) {
  auto s = std::make_shared<QCSLog::State>();
  s->client = std::move(client);
  // Split at the first slash: "logs/a/b" means bucket "logs" and prefix "a/b".
  size_t slash = arg.find('/');
  s->bucket = arg.substr(0, slash);
  if (slash != std::string::npos) s->prefix = arg.substr(slash + 1);
  s->opts = opts;
  s->clock = opts.clock ? opts.clock : &rt::RealClock();
  RT_RETURN_IF_ERROR(platform::objstore::ValidateBucketName(s->bucket));
  // Loading finishes before the log is handed out; otherwise appends would start at segment 0
  // beside the stored ones.
  RT_RETURN_IF_ERROR(s->InitLoad(ctx));
  return std::unique_ptr<QCSLog>(new QCSLog(std::move(s)));
}

absl::StatusOr<std::unique_ptr<QCSLog>> NewQCSLog(const rt::Context& ctx, const std::string& arg, Options opts) {
  auto client = platform::objstore::NewClient(ctx);
  if (!client.ok()) return rt::Prefix("creating object store client", client.status());
  return NewQCSLogWithClient(ctx, *client, arg, opts);
}

}  // namespace qcslog
