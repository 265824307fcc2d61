// The corpus server's mutation log in an object-store bucket.
//
// The log is a run of numbered segments, each a self-contained file of
// framed records (reclog) stored as one object named
// "<prefix>/NNNN.<sha224>.mutlog". The newest (current) segment is also
// held whole in memory: Log appends to it, and the whole segment is
// uploaded again under its new digest at most 10 minutes after the first
// record not yet stored (Flush uploads at once). A segment is closed when
// the next payload would take it past 16 MiB. Older segments never change.
//
//   auto log = qcslog::NewQCSLog(ctx, "corpex-log/prod");   // loads the bucket
//   log->RegisterHandlers(mux);                              // "/logs", "/logs/N"
//   corpus.Initialize(ctx, log.get()); ... log->Log(m) ...
//   log->Flush(ctx);                                         // before an orderly exit
//
// Thread-safe: one lock guards the table, the buffer and its digest.
#ifndef ZU_CORPEX_CORPEXD_QCSLOG_QCSLOG_H_
#define ZU_CORPEX_CORPEXD_QCSLOG_QCSLOG_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "corpex/mutlog.h"
#include "corpex/netsource.h"
#include "platform/objstore/objstore.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/http/http.h"

namespace qcslog {

// A segment is closed once the next payload would take it beyond this.
inline constexpr int64_t kMaxSegmentSize = 16 << 20;
// A stored last segment at least this long counts as closed at start-up.
inline constexpr int64_t kClosedSegmentSize = (16 << 20) - (4 << 10);

struct Segment {
  int64_t num = 0;
  int64_t size = 0;
  std::string sha224;  // 56 lower-case hex digits
  absl::Time created;

  // "%04d.%s.mutlog"
  std::string ObjectName() const;
  // "{qcsLogSegment num=.., size=.., sha=.., created=<RFC 3339>}"
  std::string String() const;
};

// One entry of the "/logs" index.
using LogSegmentJSON = corpex::LogSegmentJSON;

// The index body: a tab-indented JSON array, "[]" when empty.
std::string EncodeIndex(const std::vector<LogSegmentJSON>& segs);

struct Options {
  // Null: the real clock. Drives the flush timers and the long poll.
  rt::Clock* clock = nullptr;
  // Segments are written readable by everybody only when set; the index
  // and the redirects name their public addresses either way.
  bool public_read = true;
  // The host of the store's public addresses ("https://<host>/<bucket>/<path>");
  // empty: the setting "qcslog.objstore_public_host".
  std::string public_host;
  // Waits between upload attempts (1 s, 2 s, 4 s by default).
  absl::Duration retry_base = absl::Seconds(1);
  // Called with the result of each flush that a timer ran (tests wait on it).
  std::function<void(const absl::Status&)> on_timer_flush;
};

class QCSLog : public corpex::MutationLogger, public corpex::MutationSource {
 public:
  ~QCSLog() override;

  absl::Status Log(const corpexpb::Mutation& m) override;
  // Replays every stored segment (not the records still only in memory).
  std::shared_ptr<corpex::MutationQueue> GetMutations(const rt::Context& ctx) override;
  std::string TypeName() const override { return "*qcslog.QCSLog"; }

  // Copies src into this log, which must hold no segments ("refusing to
  // copy into a non-empty log"), then flushes.
  absl::Status CopyFrom(corpex::MutationSource& src);
  // Uploads the current segment now if it holds unstored records.
  absl::Status Flush(const rt::Context& ctx);
  void SetDebug(bool on);
  // "/logs" (the index, with its long poll) and "/logs/" (one segment).
  void RegisterHandlers(rt::http::ServeMux& mux);

  // For tests and the server's status.
  int64_t CurrentNumber() const;
  int64_t TotalSize() const;
  std::vector<Segment> Segments() const;  // the table, ascending
  std::string bucket() const;
  std::string ObjectPath(const Segment& s) const;

  struct State;

 private:
  explicit QCSLog(std::shared_ptr<State> s) : s_(std::move(s)) {}
  friend absl::StatusOr<std::unique_ptr<QCSLog>> NewQCSLogWithClient(const rt::Context&,
                                                                     std::shared_ptr<platform::objstore::Client>,
                                                                     const std::string&, Options);
  std::shared_ptr<State> s_;
};

// arg is "bucket" or "bucket/prefix/with/slashes". Creates the store client
// from the settings and loads the bucket.
absl::StatusOr<std::unique_ptr<QCSLog>> NewQCSLog(const rt::Context& ctx, const std::string& arg, Options opts = {});
absl::StatusOr<std::unique_ptr<QCSLog>> NewQCSLogWithClient(const rt::Context& ctx,
                                                            std::shared_ptr<platform::objstore::Client> client,
                                                            const std::string& arg, Options opts = {});

}  // namespace qcslog

#endif  // ZU_CORPEX_CORPEXD_QCSLOG_QCSLOG_H_
