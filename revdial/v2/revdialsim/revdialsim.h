// A fleet of simulated reverse agents in one event loop: each agent dials
// the coordinator over TLS, registers on "/reverse" with its host type and
// build key, keeps its control connection open, and for every "conn-ready"
// line opens a pick-up connection and answers the HTTP requests that come
// over it ("/status" with {"Version":25}, anything else with an empty 200).
// One thread and non-blocking sockets serve thousands of agents, so a load
// generator's own threads do not count against the machine's.
//
// Like a real agent (which ends when its registration fails or its control
// connection ends, and is started again by its supervisor), an agent whose
// registration is refused or fails, or whose control connection the
// coordinator ends, registers again after a pause: retry at first, doubling
// on each failure in a row up to max_retry, and back to retry once the
// coordinator has checked the agent's status on a registration.
//
//   revdialsim::Fleet::Options o;
//   o.addr = "127.0.0.1:8443"; o.agents = 2000; o.key = key;
//   revdialsim::Fleet f(o);
//   f.Run(stop);                    // until stop fires; Stats() from any thread
//
// The process must ignore SIGPIPE (TLS writes to a connection the
// coordinator closed would end it otherwise). Not a test double of the agent: only what the coordinator's reverse pool
// exercises while machines are idle. Certificates are not verified (a
// loopback benchmark).
#ifndef ZU_REVDIAL_V2_REVDIALSIM_REVDIALSIM_H_
#define ZU_REVDIAL_V2_REVDIALSIM_REVDIALSIM_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "absl/status/status.h"
#include "absl/time/time.h"
#include "runtime/sync.h"

namespace revdialsim {

class Fleet {
 public:
  struct Options {
    std::string addr;          // the coordinator's HTTPS "host:port"
    std::string source_ip;     // local address to dial from ("" : any), widens the port range
    int agents = 100;
    int first = 0;             // agents are named "<prefix>-<first + i>"
    std::string prefix = "sim";
    std::string host_type;
    std::string key;           // the host type's build key
    // Registrations (from dial to the end of the registration's answer) in
    // flight at once.
    int max_registering = 200;
    // A refused (503) or failed registration, or a control connection that
    // ended, is tried again after this, doubled for each failure in a row.
    absl::Duration retry = absl::Seconds(1);
    absl::Duration max_retry = absl::Seconds(10);
    // A gap between two "/status" requests to one agent longer than this
    // counts as late (a missed check).
    absl::Duration late_gap = absl::Seconds(15);
  };

  // Counters, read from any thread while Run runs.
  struct Stats {
    std::atomic<int> answered_101{0};   // registrations answered 101
    std::atomic<int> lost{0};           // control connections the coordinator ended after 101 (retried)
    std::atomic<int> refused{0};        // registrations answered otherwise (retried)
    std::atomic<int> failed{0};         // registrations that ended before an answer (retried)
    std::atomic<int> registered{0};     // agents now on a control connection whose status was checked
    std::atomic<int> ever_registered{0};  // agents that were registered at least once
    std::atomic<int64_t> status_requests{0};
    std::atomic<int64_t> other_requests{0};
    std::atomic<int64_t> pickups{0};
    std::atomic<int64_t> pickup_failures{0};
    std::atomic<int64_t> keepalives{0};
    std::atomic<int64_t> late_gaps{0};     // gaps over late_gap
    std::atomic<int64_t> max_gap_ms{0};    // the longest gap between two "/status" of one agent
    std::atomic<int> open_conns{0};
  };

  explicit Fleet(Options o);
  ~Fleet();
  Fleet(const Fleet&) = delete;
  Fleet& operator=(const Fleet&) = delete;

  // Runs the loop on the calling thread until stop fires; an error when the
  // loop cannot be set up.
  absl::Status Run(const rt::Event& stop);
  const Stats& stats() const { return stats_; }

 private:
  struct Impl;
  Options opts_;
  Stats stats_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace revdialsim

#endif  // ZU_REVDIAL_V2_REVDIALSIM_REVDIALSIM_H_
