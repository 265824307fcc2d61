// The reverse pool: build machines that cannot be created on demand dial the
// coordinator, register on "/reverse" with their host type, build key, host
// name and version, and from the 101 answer on the same connection carries
// the reverse-dial protocol, over which the coordinator opens connections to
// the machine's agent.
//
//   pool::ReverseTasklingPool p({.shared = &shared});
//   mux.Handle("/reverse", [&p](auto& w, auto& r) { p.HandleReverse(w, r); });
//   mux.Handle("/revdial", revdial::ConnHandler());
//   auto c = p.GetTaskling(ctx, "host-darwin-amd64-12_0", logger);  // waits for a machine
//   ... use *c ...
//   (*c)->Close();   // halts the agent; the machine leaves the table
//
// An idle machine costs the coordinator one descriptor (its control
// connection) and no thread: a request to its agent picks up a fresh
// connection (a twentieth of the machines may keep theirs for the next
// request); registration probes and health checks pick up one of their own
// and hold no task while the agent dials back and answers (at most
// max_checking checks at once).
//
// A registration serves one holder: a machine handed out never becomes free
// again; it comes back only by registering anew. Every free machine is
// checked every 10 to 14 s (its "/status" must answer within 5 s) and is
// removed when the check fails; a machine at work counts as healthy. A
// machine also leaves when its client dies (three failed heartbeats, or
// Close) and when its control connection ends.
//
// Thread-safe: every operation may be called from any task. One lock guards
// the table; it is never held across a call to an agent or the network.
#ifndef ZU_INTERNAL_COORDINATOR_POOL_REVERSE_H_
#define ZU_INTERNAL_COORDINATOR_POOL_REVERSE_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "dashboard/hosts.h"
#include "internal/coordinator/pool/pool.h"
#include "revdial/v2/revdial.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/http/http.h"
#include "runtime/io.h"
#include "taskling/client.h"
#include "types/status.h"

namespace rt {
class TaskPool;
}  // namespace rt

namespace pool {

// The tasks of the process's pool for the machines' status requests.
inline constexpr int kReverseCheckTasks = 64;

// The builder key of name under the master key of sh: 32 lower-case hex
// digits; "" when no master key is set.
std::string builderKey(const SharedState& sh, const std::string& name);

class ReverseTasklingPool : public Taskling {
 public:
  struct Options {
    // Times health checks, waits and ages; null: the real clock. Must
    // outlive the pool and every machine it registered.
    rt::Clock* clock = nullptr;
    // The host table read by the status views (expected machines); null:
    // dashboard::Hosts().
    const dashboard::HostMap* hosts = nullptr;
    // Where the coordinator serves revdial::ConnHandler().
    std::string revdial_path = "/revdial";
    // The coordinator's shared state, whose master key checks the
    // registrations (null: every registration is refused); must outlive
    // the pool.
    const SharedState* shared = nullptr;
    // The limits of the registered machines' agent clients.
    taskling::Timing clientTiming{};
    // The keep-alives of each machine's control connection (on their own
    // clock: the real one unless set there).
    revdial::DialerOptions revdial{};
    // Registrations whose status probe is under way at once; more are
    // answered 503 before the 101 answer. A probe holds no task, and two
    // descriptors (the control connection and the one picked up for it).
    int max_registering = 1000;
    // Where the work around the machines' status requests runs: a health
    // check's start and its answer's handling (neither waits on the agent),
    // and the heartbeats of machines at work (whose requests wait: its tasks
    // bound them, the rest wait in its queue holding no thread). Null: the
    // process's pool of kReverseCheckTasks tasks. Must outlive the pool and
    // every machine it registered.
    rt::TaskPool* checks = nullptr;
    // Health checks under way at once (each holds a connection picked up
    // for it, and none a task); more that fall due wait their turn, in the
    // order they fell due.
    int max_checking = 128;
    // The descriptors the process may hold (0: its soft RLIMIT_NOFILE). A
    // tenth stays for everything else; the rest bounds the machines
    // registered and registering (each holds its control connection), past
    // which registrations are answered 503 at once.
    int64_t descriptor_limit = 0;
  };

  ReverseTasklingPool();
  explicit ReverseTasklingPool(Options o);
  ReverseTasklingPool(const ReverseTasklingPool&) = delete;
  ReverseTasklingPool& operator=(const ReverseTasklingPool&) = delete;
  // Closes the control connection of every machine still in the table.
  ~ReverseTasklingPool() override;

  // "/reverse": checks the registration request and answers a failure with
  // its status and text (500 without TLS; 400 for a missing or unknown
  // revdial version, a missing host name or host type; 412 "invalid build
  // key"; 503 "too many registrations in progress; try again later" while
  // max_registering probes are under way; 503 "too many reverse tasklings
  // for this coordinator's descriptors; try again later" once the machines
  // fill what the descriptor limit allows; refusals of a kind are logged
  // once a minute, with their count); otherwise takes the connection
  // over, answers exactly "HTTP/1.1 101 Switching Protocols\r\n\r\n",
  // starts the probe of the agent's status through the reverse-dial Dialer
  // (the answer must come within 5 s on the pool's clock, and enters the
  // machine) and returns. While the probe waits it holds no task; the
  // Dialer holds none (or one where the connection cannot be parked).
  void HandleReverse(rt::http::ResponseWriter& w, rt::http::Request& r);

  // Waits for a free machine of hostType (the earliest registered first),
  // empties its work directory and hands it over. Fails with ctx's error
  // when ctx ends first, or with the cleaning's error (the machine is then
  // closed and gone). Logs the span "wait_static_builder" and, once per call
  // when every machine of the type is taken, the event
  // "waiting_machine_in_use"; the cleaning is the span "clean_taskling".
  absl::StatusOr<std::shared_ptr<taskling::Client>> GetTaskling(const rt::Context& ctx, const std::string& hostType,
                                                                Logger& logger) override;
  // "TODO: some reverse taskling summary".
  std::string String() const override;

  // Whether any machine of hostType is in the table, free or taken.
  bool CanBuild(const std::string& hostType) const;
  // Machines in the table per host type.
  std::map<std::string, int> HostTypeCount() const;
  int SingleHostTypeCount(const std::string& hostType) const;
  // The distinct host types in the table, ascending.
  std::vector<std::string> HostTypes() const;
  // Host names of every machine in table order, duplicates included.
  std::vector<std::string> TasklingHostnames() const;
  // "<host type>:<host name>" of every machine in table order, duplicates
  // included (the second key of TasklingLastSeen).
  std::vector<std::string> TasklingHostKeys() const;
  // When a machine was last known healthy, by host name or by
  // "<host type>:<host name>"; kept after the machine has gone.
  std::optional<absl::Time> TasklingLastSeen(const std::string& key) const;

  // The summary per host type of machines, waiters and expected machines.
  types::ReverseBuilderStatus BuildReverseStatusJSON() const;
  // "/status/reverse.json": 200, "application/json", the summary indented
  // with tabs (no trailing newline).
  void ServeReverseStatusJSON(rt::http::ResponseWriter& w, rt::http::Request& r) const;
  // The pool's section of the coordinator's status page (HTML; the agents'
  // own texts escaped).
  absl::Status WriteHTMLStatus(rt::Writer& w) const;

  // The table itself (reverse_impl.h), for this package's files and tests.
  struct Impl;
  Impl& impl() const { return *impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace pool

#endif  // ZU_INTERNAL_COORDINATOR_POOL_REVERSE_H_
