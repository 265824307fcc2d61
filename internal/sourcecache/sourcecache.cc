/*
 * Serves gzipped source archives by repository and revision. GetSourceTgz merges concurrent
 * requests for the same key into one Fetch, which tries the in-memory cache, then the repository
 * mirror if a dial function is registered, then the review server. A downloaded body is kept only
 * after its size and gzip stream have been checked. The cached bytes are shared and immutable, and
 * each caller reads them through a reader of its own.
 */
#include "internal/sourcecache/sourcecache.h"

#include <memory>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "internal/lru/lru.h"
#include "internal/singleflight/singleflight.h"
#include "runtime/backoff.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/format.h"
#include "runtime/gzip.h"
#include "runtime/http/client.h"
#include "runtime/log.h"
#include "settings/settings.h"

namespace sourcecache {
namespace {

settings::Setting kGerritURL("sourcecache.gerrit_url", "https://zu-review.zu.example",
                             "base URL of the review server whose archive download serves source archives");
settings::Setting kReposyncHost("sourcecache.reposync_host", "reposync.zu.example",
                                "host name in requests to the repository mirror (its connections come from the "
                                "registered dial function)");

using Bytes = std::shared_ptr<const std::string>;

// Used only to give the uptime in the log line about a failed mirror fetch.
const absl::Time processStartTime = absl::Now();

lru::Cache<std::string, Bytes>& TgzCache() {
  // Allocated once and never deleted, so no destructor runs at exit while a task may still use the
  // cache.
  static auto* c = new lru::Cache<std::string, Bytes>(kCacheEntries);
  return *c;
}
singleflight::Group<Bytes>& Group() {
  static auto* g = new singleflight::Group<Bytes>();
  return *g;
}

// Null until RegisterReposyncDial; Fetch then skips the mirror.
std::shared_ptr<rt::http::Client>& ReposyncClient() {
  static auto* c = new std::shared_ptr<rt::http::Client>();
  return *c;
}
// Set together with the mirror client, before it; FetchFromReposync dereferences it and is reached
// only when that client exists.
rt::Clock* reposyncClock = nullptr;

rt::http::Client& GerritClient() {
  static auto* c = new rt::http::Client(rt::http::ClientOptions{.timeout = absl::Seconds(30)});
  return *c;
}

// Checks that b is a complete gzip stream (a truncated or foreign body
// would otherwise be kept and handed to every build of the revision).
absl::Status CheckGzip(const std::string& b) {
  rt::StringReader src(b);
  rt::GzipReader zr(&src);
  rt::DiscardWriter discard;
  // Decompresses to the end and throws the output away: a cut-off stream shows only when its end
  // is reached.
  return rt::Copy(discard, zr).status();
}

absl::StatusOr<std::string> FetchURL(rt::http::Client& c, const std::string& source, const std::string& repo,
                                     const std::string& rev, const std::string& url) {
  // Not bound to any caller's context, since others may be waiting for the same result; the 30
  // second timeout of the client limits it.
  auto res = c.Get(rt::Background(), url);
  if (!res.ok()) return absl::UnavailableError(absl::StrFormat("fetching %s/%s from %s: %s", repo, rev, source, res.status().message()));
  auto& body = *(*res)->body;
  // Closes the body on each of the return paths below.
  struct Closer {
    rt::ReadCloser& b;
    ~Closer() { (void)b.Close(); }
  } closer{body};
  int code = (*res)->status_code;
  if (code < 200 || code > 299) {
    // Quotes at most 4096 bytes of an error page in the message; if reading it fails, the status
    // alone is reported.
    rt::LimitReader lr(body, 4096);
    std::string slurp = rt::ReadAll(lr).value_or("");
    return absl::UnavailableError(
        absl::StrFormat("fetching %s/%s from %s: %s; body: %s", repo, rev, source, (*res)->status, slurp));
  }
  // One byte over the limit is read so that an oversized body can be told from one of exactly
  // kMaxArchiveSize bytes, which is accepted.
  rt::LimitReader lr(body, kMaxArchiveSize + 1);
  auto all = rt::ReadAll(lr);
  absl::Status err;
  if (!all.ok()) {
    err = all.status();
  } else if (static_cast<int64_t>(all->size()) > kMaxArchiveSize) {
    err = absl::ResourceExhaustedError(absl::StrFormat("body over %d bytes", kMaxArchiveSize));
  } else {
    err = CheckGzip(*all);
  }
  if (!err.ok()) {
    // Keeps the code and adds which archive and source it was.
    return absl::Status(err.code(), absl::StrFormat("reading %s/%s from %s: %s", repo, rev, source, err.message()));
  }
  return std::move(*all);
}

absl::StatusOr<std::string> FetchFromReposync(rt::http::Client& c, const std::string& repo, const std::string& rev) {
  std::string url = absl::StrCat("http://", kReposyncHost.Get(), "/", repo, ".tar.gz?rev=", rev);
  absl::StatusOr<std::string> last;
  // Two tries, the second one second after the first fails.
  rt::Backoff retry(absl::Seconds(1), absl::Seconds(1), *reposyncClock);
  for (int attempt = 0; attempt < 2; attempt++) {
    if (attempt > 0) retry.Wait(rt::Background()).IgnoreError();
    last = FetchURL(c, "reposync", repo, rev, url);
    if (last.ok()) return last;
    rt::http::DefaultClient().CloseIdleConnections();
  }
  return last;
}

// Runs inside the group's call for key. The archive is cached before that call ends, so a caller
// arriving just afterwards finds it here unless it has been evicted.
absl::StatusOr<Bytes> Fetch(spanlog::Logger& sl, const std::string& repo, const std::string& rev,
                            const std::string& key) {
  if (auto hit = TgzCache().Get(key)) return *hit;
  // A copy of the shared pointer, which keeps the client alive through the fetch even if it is
  // replaced or unregistered meanwhile.
  if (auto rc = ReposyncClient()) {
    auto sp = sl.CreateSpan("get_source_from_reposync");
    auto b = FetchFromReposync(*rc, repo, rev);
    if (b.ok()) {
      auto bytes = std::make_shared<const std::string>(std::move(*b));
      TgzCache().Add(key, bytes);
      (void)sp->Done(absl::OkStatus());
      return bytes;
    }
    // A mirror failure is only logged; the caller sees an error only if the review server fails as
    // well.
    rt::log::Printf("Error fetching source %s/%s from watcher (after %s uptime): %s", repo, rev,
                    rt::FormatDuration(absl::Now() - processStartTime), b.status().message());
    (void)sp->Done(absl::UnknownError("timeout"));
  }
  auto sp = sl.CreateSpan("get_source_from_gerrit", key + " from gerrit");
  std::string url = absl::StrCat(kGerritURL.Get(), "/", repo, "/+archive/", rev, ".tar.gz");
  auto b = FetchURL(GerritClient(), "gerrit", repo, rev, url);
  (void)sp->Done(b.status());
  if (!b.ok()) return b.status();
  auto bytes = std::make_shared<const std::string>(std::move(*b));
  TgzCache().Add(key, bytes);
  return bytes;
}

// Reads shared bytes without copying them.
class SharedReader : public rt::Reader {
 public:
  explicit SharedReader(Bytes b) : b_(std::move(b)) {}
  absl::StatusOr<size_t> Read(char* buf, size_t n) override {
    // pos_ never passes the end, so the subtraction cannot wrap. Reading 10 bytes with n = 4 gives
    // 4, 4, 2 and then 0.
    size_t k = std::min(n, b_->size() - pos_);
    std::memcpy(buf, b_->data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  // Shares ownership, so the bytes outlive their eviction from the cache.
  Bytes b_;
  size_t pos_ = 0;
};

}  // namespace

absl::StatusOr<std::unique_ptr<rt::Reader>> GetSourceTgz(spanlog::Logger& sl, const std::string& repo,
                                                         const std::string& rev) {
  auto sp = sl.CreateSpan("get_source", repo + "@" + rev);
  std::string key = absl::StrFormat("%s-%s", repo, rev);
  // The references stay valid because Do runs the function before it returns. Callers that join a
  // running call get only the outer span in their own log; the fetch spans go to the first
  // caller's.
  auto r = Group().Do(key, [&] { return Fetch(sl, repo, rev, key); });
  (void)sp->Done(r.val.status());
  if (!r.val.ok()) return r.val.status();
  // Each caller gets its own position over the same bytes.
  return std::unique_ptr<rt::Reader>(std::make_unique<SharedReader>(*r.val));
}

// Sends later fetches to the mirror first; a second call replaces the client. A null clock means
// the real one.
void RegisterReposyncDial(std::function<absl::StatusOr<rt::net::ConnPtr>(const rt::Context&)> dial,
                          rt::Clock* clock) {
  reposyncClock = clock != nullptr ? clock : &rt::RealClock();
  rt::http::ClientOptions o;
  o.timeout = absl::Seconds(30);
  o.idle_conn_timeout = absl::Seconds(30);
  // Ignores the network and address it is given, so the host name setting affects only the
  // request, not where the connection goes.
  o.dial = [dial](const rt::Context& ctx, const std::string&, const std::string&) { return dial(ctx); };
  ReposyncClient() = std::make_shared<rt::http::Client>(std::move(o));
}

// Later fetches that miss the cache go straight to the review server; archives already cached
// stay.
void UnregisterReposyncForTest() { ReposyncClient().reset(); }

}  // namespace sourcecache
