/*
 * Mirrors a server's segmented log into a cache directory and turns the bytes not yet delivered
 * into mutation events. Each GetMutations call spawns a task that lists the log, brings every
 * listed segment's copy up to date, compares the result with the previous listing and only then
 * replays records, so no event precedes a completed sync. TailNetworkMutationSource drives the
 * same State directly, but keeps its own position as a segment number and size and hands events to
 * a callback instead of a queue. A pass reads and replaces the remembered listing without a lock,
 * so one pass must end before the next begins.
 */
#include "corpex/netsource.h"

#include <fcntl.h>
#include <netdb.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "corpex/corpexpb/corpex.pb.h"
#include "corpex/corpus.h"
#include "corpex/reclog/reclog.h"
#include "runtime/digest.h"
#include "runtime/format.h"
#include "runtime/hex.h"
#include "runtime/http/client.h"
#include "runtime/http/url.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/random.h"
#include "runtime/status.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "settings/settings.h"

namespace corpex {

namespace {

settings::Setting kPublicHost("qcslog.objstore_public_host", "storage.qcloudapis.example",
                              "host of the object store's public addresses in the log index");

// Used only once something has been delivered; a first pass without a network turns to the cache
// instead of waiting.
constexpr absl::Duration kOfflineWait = absl::Seconds(15);
constexpr absl::Duration kUnchangedWait = absl::Seconds(1);

// One local segment.
struct fileSeg {
  int64_t seg = 0;
  // Path of the local copy, under either its completed or its growing name.
  std::string file;
  // Digest of the first size bytes. Comparing histories relies on this: equal digests mean equal
  // segments, and a shorter segment's digest can be checked against a prefix of a longer one.
  std::string sha224;
  int64_t skip = 0;  // bytes an earlier pass delivered already
  // Replay reads up to this length and no further, even if the file holds more.
  int64_t size = 0;
};

// The sum serves both as the size sent with a long poll and as the count of bytes delivered so
// far, which works because the segments are treated as one continuous log.
int64_t SumSizes(const std::vector<fileSeg>& s) {
  int64_t n = 0;
  for (const fileSeg& f : s) n += f.size;
  return n;
}

// The name carries no digest, so each newer copy of the growing segment replaces the older one.
// OfflineList recognises these files by the same suffix.
std::string GrowingFileName(int64_t num) { return absl::StrFormat("%04d.growing.mutlog", num); }

// True when err says that there is no network: a failed name lookup of
// the kind "no such host", however it is wrapped.
bool IsNoNetwork(const absl::Status& err) {
  if (err.ok()) return false;
  absl::string_view msg = err.message();
  // Only the end of the message is compared with the resolver's text, so prefixes added by callers
  // do not matter.
  if (absl::StrContains(msg, "lookup ") && absl::EndsWith(msg, gai_strerror(EAI_NONAME))) return true;
  // Every other failure is logged here and answered with false, which makes FindNewSegments end
  // the pass with that error rather than wait or use the cache.
  rt::log::Printf("Unknown error type %s: %s", absl::StatusCodeToString(err.code()), rt::ErrorText(err));
  return false;
}

// The lower-case hex SHA-224 of the first n bytes of path; "" when the file
// is missing (silently), unreadable or shorter (logged).
std::string PrefixHash(const std::string& path, int64_t n) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return "";
  absl::StatusOr<std::unique_ptr<rt::File>> f = rt::File::Open(path);
  if (!f.ok()) {
    rt::log::Printf("%s", rt::ErrorText(f.status()));
    return "";
  }
  rt::Hasher h(rt::DigestKind::kSHA224);
  absl::StatusOr<int64_t> got = rt::CopyN(h, **f, n);
  // A short read counts as failure: a digest over fewer than n bytes would say nothing about the
  // prefix asked for.
  if (!got.ok() || *got < n) {
    rt::log::Printf("hashing first %d bytes of %s: %s", n, path,
                    got.ok() ? std::string("unexpected EOF") : rt::ErrorText(got.status()));
    return "";
  }
  return h.Hex();
}

// The bytes of a and b's common history: see NetMutSource.
int64_t CommonPrefixSize(const std::vector<fileSeg>& a, const std::vector<fileSeg>& b) {
  // Example: a previous listing of 100 and 50 bytes against a new one of 100 and 80. The first
  // pair has equal digests and adds 100; if the first 50 bytes of the 80-byte copy hash to the old
  // digest, 50 more are added, giving 150, so nothing delivered was rewritten.
  int64_t sum = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); i++) {
    const fileSeg& x = a[i];
    const fileSeg& y = b[i];
    if (x.sha224 == y.sha224) {
      sum += x.size;
      continue;
    }
    if (x.size == y.size) break;  // the histories forked
    // Sizes differ, so one segment may be an earlier state of the other. The larger one's local
    // file is read, which is why segments must be synced before they are compared.
    const fileSeg& smaller = x.size < y.size ? x : y;
    const fileSeg& larger = x.size < y.size ? y : x;
    if (PrefixHash(larger.file, smaller.size) == smaller.sha224) sum += smaller.size;
    // Whatever the prefix test says, the common history ends inside this pair, so later segments
    // cannot add to it.
    break;
  }
  return sum;
}

}  // namespace

// Shared by the source and its running task through a shared_ptr, so a pass can outlive the
// NetMutSource that started it. The clock and client are borrowed pointers and must stay valid for
// as long as that.
struct NetMutSource::State {
  std::string server;
  rt::http::URL base;
  std::string cacheDir;
  rt::Clock* clock = nullptr;
  rt::http::Client* client = nullptr;
  absl::Mutex mu;
  bool quiet ABSL_GUARDED_BY(mu) = false;
  // The listing as it stood after the last successful pass; only the pass
  // in progress touches it.
  std::vector<fileSeg> last;

  // Takes the lock so that SetQuiet may be called while a pass is downloading.
  bool Quiet() {
    absl::MutexLock l(&mu);
    return quiet;
  }
  std::string Path(const std::string& name) const { return cacheDir + "/" + name; }

  absl::StatusOr<std::vector<LogSegmentJSON>> ListSegments(const rt::Context& ctx, int64_t waitSize) {
    std::string url = server;
    // With a size of 0 the query is left out and the request is a plain listing; otherwise it asks
    // the server to answer once the total differs from waitSize.
    if (waitSize > 0) absl::StrAppend(&url, "?waitsizenot=", waitSize);
    while (true) {
      RT_ASSIGN_OR_RETURN(std::unique_ptr<rt::http::Response> res, client->Get(ctx, url));
      // A 304 means the long poll ran out with no change, so the same request is sent again at
      // once. Without a waitSize a 304 is treated like any other unexpected status.
      if (waitSize > 0 && res->status_code == 304) {
        res->body->Close().IgnoreError();
        continue;
      }
      if (res->status_code != 200) {
        res->body->Close().IgnoreError();
        return rt::Errorf("%s: %s", server, res->status);
      }
      RT_ASSIGN_OR_RETURN(std::string body, res->ReadBody());
      std::vector<LogSegmentJSON> segs;
      if (absl::Status st = rt::json::Unmarshal(body, &segs); !st.ok()) {
        return rt::Errorf("decoding %s JSON: %s", server, st.message());
      }
      return segs;
    }
  }

  // Writes data to a temporary file of the cache and renames it to name.
  absl::StatusOr<std::string> Install(const std::string& data, const std::string& name) {
    // The temporary file lies in the cache directory itself, so the rename stays within one file
    // system. The random suffix and O_EXCL keep writers sharing the directory from opening the
    // same file.
    std::string tmp = Path("tempseg" + rt::RandHex(16));
    absl::StatusOr<std::unique_ptr<rt::File>> f = rt::File::OpenFile(tmp, O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (!f.ok()) return f.status();
    absl::Status st = (*f)->Write(data);
    // Close runs even after a failed write, and its own error counts too, since a write failure
    // may only show up there. The file is renamed only if both succeeded.
    absl::Status cst = (*f)->Close();
    if (st.ok()) st = cst;
    if (st.ok()) {
      std::error_code ec;
      std::filesystem::rename(tmp, Path(name), ec);
      if (ec) st = rt::Errorf("rename %s %s: %s", tmp, Path(name), ec.message());
    }
    if (!st.ok()) {
      std::error_code ec;
      std::filesystem::remove(tmp, ec);
      return st;
    }
    return Path(name);
  }

  // Brings the local copy of one listed segment up to date. The listed
  // number and hash name the cache's files, so they must be a number and a
  // digest, never a path.
  absl::StatusOr<fileSeg> SyncSegment(const rt::Context& ctx, const LogSegmentJSON& ls) {
    if (ls.Number < 0 || ls.Size < 0 || ls.SHA224.size() != 56 || !rt::IsLowerHex(ls.SHA224, 56)) {
      return absl::DataLossError(absl::StrFormat("bad index entry: number %d, size %d, sha224 %s", ls.Number, ls.Size,
                                                 rt::Quote(rt::Truncate(ls.SHA224, 80))));
    }
    // The slash after the host makes the whole host name match: a longer host that merely begins
    // with the same letters does not mark a segment as completed.
    const bool isFinal = absl::StartsWith(ls.URL, absl::StrCat("https://", kPublicHost.Get(), "/"));
    RT_ASSIGN_OR_RETURN(rt::http::URL rel, rt::http::ParseURL(ls.URL));
    // A growing segment's address such as "/logs/3" is resolved against the server's URL, while an
    // absolute address passes through unchanged.
    const std::string url = base.ResolveReference(rel).String();
    const std::string finalName = SegmentFileName(ls.Number, ls.SHA224);
    {
      std::error_code ec;
      uintmax_t n = std::filesystem::file_size(Path(finalName), ec);
      // A completed copy is accepted by name and size without hashing it again, because this code
      // gives a file that name only after its contents matched the digest. This is what keeps a
      // reload cheap.
      if (!ec && static_cast<int64_t>(n) == ls.Size) return fileSeg{ls.Number, Path(finalName), ls.SHA224, 0, ls.Size};
    }
    const std::string growingName = GrowingFileName(ls.Number);
    // Runs at most twice: once building on the growing copy, and once more from nothing if that
    // copy turned out not to be a prefix of the listed segment.
    for (bool again = false;; again = true) {
      std::string have;
      if (absl::StatusOr<std::string> g = rt::ReadFile(Path(growingName)); g.ok()) have = std::move(*g);
      // The growing copy already equals the listed segment, so nothing is downloaded. If the
      // segment has been completed since, only its name changes.
      if (static_cast<int64_t>(have.size()) == ls.Size && rt::DigestHex(rt::DigestKind::kSHA224, have) == ls.SHA224) {
        if (!isFinal) return fileSeg{ls.Number, Path(growingName), ls.SHA224, 0, ls.Size};
        std::error_code ec;
        // (A rename is atomic: no moment shows both names or neither.)
        std::filesystem::rename(Path(growingName), Path(finalName), ec);
        if (ec) return rt::Errorf("rename %s %s: %s", Path(growingName), Path(finalName), ec.message());
        return fileSeg{ls.Number, Path(finalName), ls.SHA224, 0, ls.Size};
      }
      // Stays empty when the body fits neither expected length, so the digest test below then runs
      // on empty data instead of a wrongly joined copy.
      std::string candidate;
      // A copy as long as the listed segment or longer, with another hash,
      // is not a prefix of it: it is fetched whole instead of by a range
      // that would start at or past the segment's end.
      bool mismatch = static_cast<int64_t>(have.size()) >= ls.Size;
      if (!mismatch) {
        rt::http::Request req = rt::http::NewRequest(ctx, "GET", url);
        // Byte ranges include their last position, hence Size - 1. With 300 bytes held of 1000 the
        // header is "bytes=300-999": a body of 700 bytes is appended to the held ones, while a
        // body of 1000, from a server that ignored the range, is taken as the whole segment.
        req.header.Set("Range", absl::StrFormat("bytes=%d-%d", have.size(), ls.Size - 1));
        if (!Quiet()) rt::log::Printf("Downloading %d bytes of %s ...", ls.Size - static_cast<int64_t>(have.size()), url);
        RT_ASSIGN_OR_RETURN(std::unique_ptr<rt::http::Response> res, client->Do(std::move(req)));
        if (res->status_code != 200 && res->status_code != 206) {
          res->body->Close().IgnoreError();
          return rt::Errorf("%s: %s", url, res->status);
        }
        RT_ASSIGN_OR_RETURN(std::string body, res->ReadBody());
        if (static_cast<int64_t>(body.size()) == ls.Size) {
          candidate = std::move(body);
        } else if (static_cast<int64_t>(have.size() + body.size()) == ls.Size) {
          candidate = have + body;
        }
        mismatch = rt::DigestHex(rt::DigestKind::kSHA224, candidate) != ls.SHA224;
      }
      if (!mismatch) {
        RT_ASSIGN_OR_RETURN(std::string path, Install(candidate, isFinal ? finalName : growingName));
        if (!Quiet()) rt::log::Printf("wrote %s", path);
        if (isFinal && !have.empty()) {
          // The completed copy replaces the growing one, which would only be
          // read again (and hashed) by a later pass.
          std::error_code ec;
          std::filesystem::remove(Path(growingName), ec);
        }
        return fileSeg{ls.Number, path, ls.SHA224, 0, ls.Size};
      }
      // With no local bytes involved, the download itself must be at fault, so trying again would
      // not help. Otherwise the growing copy is the suspect: it is deleted and the next round
      // fetches the whole segment.
      if (have.empty() || again) return absl::DataLossError("corrupt download");
      std::error_code ec;
      std::filesystem::remove(Path(growingName), ec);
    }
  }

  // The segments of the cache alone, for a first pass without a network.
  absl::StatusOr<std::vector<fileSeg>> OfflineList() {
    auto fail = [](const absl::Status& st) {
      rt::log::Printf("No network connection and failed to use local cache: %s", rt::ErrorText(st));
      return st;
    };
    std::map<int64_t, std::string> finals, growing;
    std::error_code ec;
    std::filesystem::directory_iterator it(cacheDir, ec);
    if (ec) return fail(rt::Errorf("open %s: %s", cacheDir, ec.message()));
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      std::string name = it->path().filename().string();
      int64_t n = 0;
      // Names that do not start with a four-character number, such as the temporary files, are
      // passed over.
      if (name.size() < 4 || !absl::SimpleAtoi(name.substr(0, 4), &n)) continue;
      if (absl::EndsWith(name, ".growing.mutlog")) {
        growing[n] = name;
      } else if (name.size() == 68 && absl::EndsWith(name, ".mutlog") && name == SegmentFileName(n, name.substr(5, 56))) {
        finals[n] = name;
      }
    }
    // A failed increment turns the iterator into the end iterator, so the loop stops as if
    // finished and the error has to be looked for here.
    if (ec) return fail(rt::Errorf("reading %s: %s", cacheDir, ec.message()));
    std::vector<fileSeg> out;
    // Takes an unbroken run from segment 0, since records after a gap would be replayed without
    // those before them. With completed copies 0, 1 and 3, only 0 and 1 are used. A completed copy
    // wins over a growing one of the same number, and a growing one ends the run.
    for (int64_t n = 0;; n++) {
      if (auto f = finals.find(n); f != finals.end()) {
        uintmax_t size = std::filesystem::file_size(Path(f->second), ec);
        if (ec) return fail(rt::Errorf("stat %s: %s", Path(f->second), ec.message()));
        out.push_back({n, Path(f->second), f->second.substr(5, 56), 0, static_cast<int64_t>(size)});
        continue;
      }
      if (auto g = growing.find(n); g != growing.end()) {
        absl::StatusOr<std::string> data = rt::ReadFile(Path(g->second));
        if (!data.ok()) return fail(data.status());
        // The growing file's name holds no digest, so it is computed from the data.
        out.push_back({n, Path(g->second), rt::DigestHex(rt::DigestKind::kSHA224, *data), 0, static_cast<int64_t>(data->size())});
      }
      break;
    }
    rt::log::Printf("No network connection; using %d locally cached segments.", out.size());
    return out;
  }

  absl::StatusOr<std::vector<fileSeg>> FindNewSegments(const rt::Context& ctx) {
    while (true) {
      // Zero means no listing has been remembered yet, which is what permits the fallback to the
      // cache below.
      const int64_t sumLast = SumSizes(last);
      absl::StatusOr<std::vector<LogSegmentJSON>> listed = ListSegments(ctx, sumLast);
      if (!listed.ok()) {
        if (!IsNoNetwork(listed.status())) return listed.status();
        if (sumLast == 0) return OfflineList();
        rt::log::Printf("No internet; blocking.");
        RT_RETURN_IF_ERROR(rt::SleepFor(ctx, kOfflineWait, *clock));
        continue;
      }
      std::vector<fileSeg> segs;
      for (const LogSegmentJSON& ls : *listed) {
        absl::StatusOr<fileSeg> fs = SyncSegment(ctx, ls);
        if (!fs.ok()) return rt::Errorf("syncing segment %d: %s", ls.Number, rt::ErrorText(fs.status()));
        segs.push_back(std::move(*fs));
      }
      // Must follow the sync loop, because the comparison may hash a prefix of a local copy.
      int64_t common = CommonPrefixSize(segs, last);
      // Part of what was delivered is no longer in the server's log. The remembered listing stays
      // as it was.
      if (common != sumLast) return ErrSplit();
      if (common == SumSizes(segs)) {
        rt::log::Printf("corpex.netsource: server returned unchanged log segments; old server?");
        RT_RETURN_IF_ERROR(rt::SleepFor(ctx, kUnchangedWait, *clock));
        continue;
      }
      // Copied before the loop below sets skips and moves entries out of segs, so the remembered
      // entries stay whole.
      last = segs;
      std::vector<fileSeg> out;
      for (fileSeg& s : segs) {
        // Spends the common bytes segment by segment. With 150 in common and segments of 100 and
        // 80, the first is dropped, leaving 50, and the second is returned with a skip of 50, so
        // its last 30 bytes are replayed.
        if (common >= s.size) {
          common -= s.size;
          continue;
        }
        s.skip = common;
        common = 0;
        out.push_back(std::move(s));
      }
      return out;
    }
  }

  // Decodes the records of the local copy s from byte from up to s.size
  // and calls fn with each mutation, in order; stops at the first error.
  static absl::Status ForeachMutation(const fileSeg& s, int64_t from,
                                      const std::function<absl::Status(std::shared_ptr<corpexpb::Mutation>)>& fn) {
    if (from >= s.size) return absl::OkStatus();
    RT_ASSIGN_OR_RETURN(std::unique_ptr<rt::File> f, rt::File::Open(s.file));
    // The offset is where an earlier listing of this segment ended, so reading resumes just behind
    // the records already passed on.
    if (from > 0 && lseek(f->fd(), from, SEEK_SET) != from) return rt::Errorf("seek %s: %s", s.file, strerror(errno));
    rt::StringWriter w;
    absl::StatusOr<int64_t> n = rt::CopyN(w, *f, s.size - from);
    (void)f->Close();
    if (!n.ok()) return rt::Prefix("reading " + s.file, n.status());
    rt::StringReader r(std::move(w.str()));
    // The data begins in mid-segment, so from is handed over along with the reader.
    return reclog::ForeachRecord(r, from, [&](int64_t, std::string_view, std::string_view payload) -> absl::Status {
      auto m = std::make_shared<corpexpb::Mutation>();
      RT_RETURN_IF_ERROR(DecodeMutation(payload, m.get()));
      return fn(std::move(m));
    });
  }

  // A failed Send, like a record that cannot be decoded, stops the segment and becomes the pass's
  // error.
  absl::Status Replay(const rt::Context& ctx, const fileSeg& s, MutationQueue& q) {
    return ForeachMutation(s, s.skip, [&](std::shared_ptr<corpexpb::Mutation> m) {
      MutationStreamEvent ev;
      ev.Mutation = std::move(m);
      return q.Send(ctx, std::move(ev));
    });
  }
};

NetMutSource::~NetMutSource() = default;

void NetMutSource::SetQuiet(bool quiet) {
  absl::MutexLock l(&s_->mu);
  s_->quiet = quiet;
}

std::shared_ptr<MutationQueue> NetMutSource::GetMutations(const rt::Context& ctx) {
  auto q = std::make_shared<MutationQueue>(kMutationQueueCap);
  std::shared_ptr<State> s = s_;
  // The task holds its own references to the state, the queue and the context, so it depends on
  // neither the caller's frame nor the source object.
  absl::Status started = rt::Spawn([s, q, ctx] {
    absl::StatusOr<std::vector<fileSeg>> segs = s->FindNewSegments(ctx);
    absl::Status err = segs.status();
    if (err.ok()) {
      for (const fileSeg& f : *segs) {
        err = s->Replay(ctx, f, *q);
        if (!err.ok()) break;
      }
    }
    // The stream closes with one last event: End after a full replay, otherwise Err. Mutations
    // sent before a failure are not taken back, so a reader may see some of them and then the
    // error.
    MutationStreamEvent last;
    if (err.ok()) {
      last.End = true;
    } else {
      last.Err = err;
    }
    q->Send(ctx, std::move(last)).IgnoreError();
  });
  if (!started.ok()) {
    MutationStreamEvent ev;
    ev.Err = rt::Prefix("network source", started);
    // No task exists to report the failure, so it is queued here. The queue is still empty, and
    // TrySend avoids waiting for a reader that cannot start until this method returns.
    q->TrySend(std::move(ev));
  }
  return q;
}

std::unique_ptr<NetMutSource> NewNetworkMutationSource(const std::string& server, const std::string& cacheDir,
                                                       NetSourceOptions opts) {
  auto s = std::make_shared<NetMutSource::State>();
  absl::StatusOr<rt::http::URL> u = rt::http::ParseURL(server);
  if (!u.ok()) rt::log::Fatalf("invalid URL: %s", rt::Quote(server));
  s->server = server;
  // Kept parsed beside the plain string: the string is used for listing requests, the parsed form
  // for resolving the addresses in the index.
  s->base = *u;
  s->cacheDir = cacheDir;
  s->clock = opts.clock ? opts.clock : &rt::RealClock();
  s->client = opts.client ? opts.client : &rt::http::DefaultClient();
  return std::unique_ptr<NetMutSource>(new NetMutSource(std::move(s)));
}

namespace {

// The follower's listing: retried every 5 seconds, after telling fn of
// each failure, for as long as fn accepts them and ctx lasts.
absl::StatusOr<std::vector<LogSegmentJSON>> ListWithRetry(NetMutSource::State& s, const rt::Context& ctx,
                                                          int64_t waitSize, const TailFunc& fn) {
  while (true) {
    absl::StatusOr<std::vector<LogSegmentJSON>> segs = s.ListSegments(ctx, waitSize);
    if (segs.ok()) return segs;
    // An ended context also makes the listing fail; checking it first returns its error instead of
    // reporting a listing failure to fn.
    if (!ctx.Err().ok()) return ctx.Err();
    // Fixed before fn runs, so time spent in fn counts towards the wait: if fn takes 2 seconds,
    // the sleep is 3.
    const absl::Time retryAt = s.clock->Now() + absl::Seconds(5);
    MutationStreamEvent ev;
    ev.Err = segs.status();
    RT_RETURN_IF_ERROR(fn(ev));
    RT_RETURN_IF_ERROR(rt::SleepFor(ctx, retryAt - s.clock->Now(), *s.clock));
  }
}

}  // namespace

absl::Status TailNetworkMutationSource(const rt::Context& ctx, const std::string& server, const TailFunc& fn,
                                       NetSourceOptions opts) {
  std::string dir = opts.cache_dir;
  if (dir.empty()) {
    RT_ASSIGN_OR_RETURN(dir, rt::MakeTempDir("corpextail"));
  } else {
    // Emptying the directory makes each run start without copies left by an earlier one.
    RT_RETURN_IF_ERROR(rt::RemoveAll(dir));
    RT_RETURN_IF_ERROR(rt::MkdirAll(dir, 0700));
  }
  struct Cleanup {
    std::string dir;
    // Declared before the source, so on every return the source is destroyed first and the
    // directory removed afterwards.
    ~Cleanup() { rt::RemoveAll(dir).IgnoreError(); }
  } cleanup{dir};
  std::unique_ptr<NetMutSource> src = NewNetworkMutationSource(server, dir, opts);
  src->SetQuiet(true);
  NetMutSource::State& s = *src->s_;

  // A size of 0 makes this first listing a plain request that does not wait for the log to change.
  RT_ASSIGN_OR_RETURN(std::vector<LogSegmentJSON> segs, ListWithRetry(s, ctx, 0, fn));
  int64_t total = 0;
  for (const LogSegmentJSON& ls : segs) total += ls.Size;
  // With no segment listed yet the log begins at segment 0: every segment
  // that appears later is new from its first byte.
  int64_t lastNum = 0, lastSize = 0;
  if (!segs.empty()) {
    lastNum = segs.back().Number;
    lastSize = segs.back().Size;
    // Fetches the last segment now although nothing from it is passed on, so that when it grows
    // only the added bytes need downloading.
    RT_RETURN_IF_ERROR(s.SyncSegment(ctx, segs.back()).status());
  }
  rt::Ticker tick(absl::Seconds(1), *s.clock);
  while (true) {
    // The total of the previous listing turns this into a long poll, so a quiet log costs a held
    // request rather than repeated listings.
    RT_ASSIGN_OR_RETURN(segs, ListWithRetry(s, ctx, total, fn));
    total = 0;
    for (const LogSegmentJSON& ls : segs) total += ls.Size;
    for (const LogSegmentJSON& ls : segs) {
      // Segments before the last one seen were there at the previous listing and need neither a
      // sync nor a replay.
      if (ls.Number < lastNum) continue;
      RT_ASSIGN_OR_RETURN(fileSeg f, s.SyncSegment(ctx, ls));
      // What is new is read from the local copy, past what was passed on
      // before: the same bytes whether the server sent only the missing
      // range or (ignoring the range) the whole segment.
      const int64_t from = ls.Number == lastNum ? lastSize : 0;
      // If segment 3 was last seen at 500 bytes and the listing now shows it at 800 followed by a
      // segment 4, segment 3 is read from byte 500 and segment 4 from 0. A segment that has not
      // grown yields no calls.
      RT_RETURN_IF_ERROR(NetMutSource::State::ForeachMutation(f, from, [&](std::shared_ptr<corpexpb::Mutation> m) {
        MutationStreamEvent ev;
        ev.Mutation = std::move(m);
        return fn(ev);
      }));
    }
    // Moved on only after the whole listing was handled, so each of its entries is measured
    // against the previous position. An empty listing leaves the position alone.
    if (!segs.empty()) {
      lastNum = segs.back().Number;
      lastSize = segs.back().Size;
    }
    if (!tick.Wait(ctx)) return ctx.Err();
  }
}

// OfflineList takes the digest back out of the name at offset 5 and rebuilds names with this
// function, so the layout must not change in one place alone. Number 7 gives "0007.", the digest
// and ".mutlog".
std::string SegmentFileName(int64_t num, const std::string& sha224) {
  return absl::StrFormat("%04d.%s.mutlog", num, sha224);
}

std::string ObjstorePublicHost() { return kPublicHost.Get(); }

}  // namespace corpex
