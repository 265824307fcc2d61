// Mutation streams, sources and loggers, and the disk mutation log.
//
// A MutationSource hands out the log's mutations as a stream of events on a
// queue of capacity 50; a MutationLogger appends mutations durably. The
// disk log is both: a directory of one file of framed records (reclog) per
// UTC day, named "corpex-YYYY-MM-DD.mutlog".
//
//   auto log = corpex::NewDiskMutationLogger("/var/corpex/log");
//   RT_RETURN_IF_ERROR(log->Log(m));                 // durable when OK
//   auto q = log->GetMutations(ctx);                 // once: every file, then End
#ifndef ZU_CORPEX_MUTLOG_H_
#define ZU_CORPEX_MUTLOG_H_

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "runtime/chan.h"
#include "runtime/clock.h"
#include "runtime/context.h"

namespace corpexpb {
class Mutation;
}

namespace corpex {

// One element of a mutation stream. A stream is a run of events with only
// Mutation set, closed by one event with Err set (the pass failed) or End
// true (the source has nothing more for now); nothing follows it, and the
// queue is not closed. Consumers test Err before End.
struct MutationStreamEvent {
  std::shared_ptr<corpexpb::Mutation> Mutation;  // the receiver's own
  absl::Status Err;
  bool End = false;
};

using MutationQueue = rt::Chan<MutationStreamEvent>;

// The capacity of every source's queue.
inline constexpr size_t kMutationQueueCap = 50;

class MutationSource {
 public:
  virtual ~MutationSource() = default;
  // Starts a pass: a task of the source delivers its events on the queue
  // returned, until the last event or the end of ctx. nullptr: this source
  // has no (further) pass to give.
  virtual std::shared_ptr<MutationQueue> GetMutations(const rt::Context& ctx) = 0;
  // The source's type as log lines name it ("*corpex.DiskMutationLogger").
  virtual std::string TypeName() const = 0;
};

class MutationLogger {
 public:
  virtual ~MutationLogger() = default;
  // Appends one mutation; it is on stable storage when this returns OK.
  virtual absl::Status Log(const corpexpb::Mutation& m) = 0;
  // Appends one mutation in its place in the log, as Log does, but it need
  // be on stable storage only once the next Sync or Log returns OK: a run of
  // appends then waits for the disk once. By default, Log.
  virtual absl::Status LogUnsynced(const corpexpb::Mutation& m) { return Log(m); }
  // Puts every mutation appended before on stable storage. By default
  // nothing is left to do.
  virtual absl::Status Sync() { return absl::OkStatus(); }
};

// How many tasks the parallel stages of a replay run on: decoding the
// records of a log (the disk log's stream), and preparing their commits for
// the corpus (its load and updates), the larger part of the work.
size_t ReplayTasks();
size_t ReplayPrepareTasks();

// Decodes one record's payload. Besides malformed encodings (a truncated
// varint or length), a known field sent with another wire type is an
// error; unknown field numbers (a newer writer's) are skipped.
// Error: "proto: cannot parse invalid wire-format data".
absl::Status DecodeMutation(std::string_view payload, corpexpb::Mutation* m);

// The disk log. As a logger it may be used from any number of tasks; as a
// source it gives one pass only.
//
// Crash safety: each append is synced before Log returns. The first Log of
// a logger opens the log for writing: when the newest file ends inside a
// record (a write that a crash cut short), that torn tail is cut off, so
// appends continue right after the last whole record. The stream likewise
// ends at the last whole record of the newest file (the writer may be in
// the middle of an append); a torn record anywhere else is an error.
class DiskMutationLogger : public MutationLogger, public MutationSource {
 public:
  // The clock names each record's day.
  explicit DiskMutationLogger(std::string directory, rt::Clock& clock = rt::RealClock());
  DiskMutationLogger(const DiskMutationLogger&) = delete;
  DiskMutationLogger& operator=(const DiskMutationLogger&) = delete;
  ~DiskMutationLogger() override;

  // Encodes m and appends it to today's (UTC) file, created with mode 0600
  // when missing. Errors: the encoding error, the cut of a torn tail
  // ("opening log: ..."), or the append's error.
  absl::Status Log(const corpexpb::Mutation& m) override;
  // The same without syncing: the record is written at once (so the log's
  // order is the order of the calls, whatever else logs meanwhile) and
  // synced by the next Sync or Log.
  absl::Status LogUnsynced(const corpexpb::Mutation& m) override;
  absl::Status Sync() override;

  // Calls fn with (path, entry) for each log file of the directory, in name
  // order (so oldest day first); subdirectories and other names are passed
  // over. The logger's lock is held throughout, so appends wait. Stops at
  // the first error of the listing or of fn and returns it.
  absl::Status ForeachFile(
      const std::function<absl::Status(const std::string& path, const std::filesystem::directory_entry& e)>& fn);

  // The first call streams every record of every log file, decoded, then
  // End (or Err: the first failure, "error in <path>: ..."). The streaming
  // task holds the logger's lock until its last event is queued, so appends
  // made meanwhile wait. When ctx ends, the task stops with ctx's error (an
  // event it could not queue is dropped). Every later call returns nullptr.
  std::shared_ptr<MutationQueue> GetMutations(const rt::Context& ctx) override;
  std::string TypeName() const override { return "*corpex.DiskMutationLogger"; }

  const std::string& directory() const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// The log of a directory; an empty name stops the program with "empty
// directory".
std::unique_ptr<DiskMutationLogger> NewDiskMutationLogger(const std::string& directory);

// The name of the day's file: "corpex-2019-01-31.mutlog" (the UTC date of t).
std::string DiskLogFileName(absl::Time t);

}  // namespace corpex

#endif  // ZU_CORPEX_MUTLOG_H_
