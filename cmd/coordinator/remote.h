// Remote machines lent to developers: the lease table, the remote-machine
// API ("/taskling/create", "/taskling/list"), and the proxy that forwards a
// lease holder's requests (those naming the lease in "X-Taskling-Proxy") to
// the leased machine's agent, with "/halt" and "/tcpproxy" answered here.
//
//   RemoteTasklings::Options o;
//   o.sched = &sched; o.masterKey = [&] { return key; }; ...
//   auto rt = RemoteTasklings::New(o);   // arms the 60 s expiry sweep
//   mux.Handle("/taskling/list", rt->requireTasklingProxyAuth(rt->listHandler()));
//
// A lease is named "<user>-<builder>-<n>" with the smallest free n; it lives
// 30 minutes after its creation or its last use (a proxied request by its
// owner, an SSH session's renewal). A lease that ends (halt or expiry)
// leaves the table and its agent client is closed, which halts the agent
// and lets the machine's pool release the machine. Nothing is persisted.
//
// The table's lock guards the map and every lease's Expires; it is never
// held across a call into the scheduler, a pool or an agent. Every method
// may be called from any task.
#ifndef ZU_CMD_COORDINATOR_REMOTE_H_
#define ZU_CMD_COORDINATOR_REMOTE_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/http/http.h"
#include "types/status.h"

namespace taskling {
class Client;
}  // namespace taskling

namespace coordinator {

class Scheduler;

// The protocol versions of the create endpoint: the oldest client served,
// and the one from which on the answer is a stream of status lines.
inline constexpr char kLorrinMinVersion[] = "20160922";
inline constexpr char kLorrinStreamVersion[] = "20191119";
// How long a lease lives after its creation or last use.
inline constexpr absl::Duration kLeaseLife = absl::Minutes(30);
// Between two expiry sweeps, and between two renewals of an SSH session.
inline constexpr absl::Duration kLeaseSweepPeriod = absl::Seconds(60);

// One lease. User, Name, HostType, BuilderType and Created are fixed once
// the lease is in the table; Expires is guarded by the table's lock.
struct remoteTaskling {
  std::string User;         // "user-" and the lorrin user's name
  std::string Name;         // the lease name, unique in the table
  std::string HostType;
  std::string BuilderType;
  absl::Time Created;
  absl::Time Expires;       // absl::InfinitePast(): never expires
  std::shared_ptr<taskling::Client> tc;  // never serialised
};

// The JSON form of a lease: "User", "Name", "HostType", "BuilderType",
// "Created", "Expires" in this order; times in RFC 3339.
std::string remoteTasklingJSON(const remoteTaskling& rt, const std::string& indent = "");

class RemoteTasklings : public std::enable_shared_from_this<RemoteTasklings> {
 public:
  struct Options {
    rt::Clock* clock = nullptr;   // null: the real clock
    Scheduler* sched = nullptr;   // serves the machine requests; must outlive the table
    // The builder master key (the passwords of the API are the builder keys
    // of the user names under it).
    std::function<std::string()> masterKey;
    // For reverse host types: the reverse pool's status, and the cancel of
    // one running post-submit build on a host type (whether there was one).
    std::function<types::ReverseBuilderStatus()> reverseStatus;
    std::function<bool(const std::string& hostType)> cancelOnePostSubmitBuild;
    // Starts a task (the closes of ended leases); default rt::Spawn.
    std::function<void(std::function<void()>)> spawn;
    // The interval of the create stream's status lines.
    absl::Duration statusTick = absl::Seconds(5);
  };

  // A new, empty table with its expiry sweep armed (every 60 s, on the
  // clock, until the table is destroyed).
  static std::shared_ptr<RemoteTasklings> New(Options o);
  ~RemoteTasklings();
  RemoteTasklings(const RemoteTasklings&) = delete;
  RemoteTasklings& operator=(const RemoteTasklings&) = delete;

  // The login check of every API request: HTTP basic authentication whose
  // user begins "user-" and whose password is the builder key of the whole
  // user name (compared in constant time). No credentials: 400 "missing
  // required authentication"; wrong ones: 401 "bad username or password".
  rt::http::Handler requireTasklingProxyAuth(rt::http::Handler h);
  // "/taskling/create" and "/taskling/list" (behind the login check).
  void handleTasklingCreate(rt::http::ResponseWriter& w, rt::http::Request& r);
  void handleTasklingList(rt::http::ResponseWriter& w, rt::http::Request& r);
  // Every request that carries "X-Taskling-Proxy" (behind the login check).
  void proxyTasklingHTTP(rt::http::ResponseWriter& w, rt::http::Request& r);

  // Stores lease under the first free name (see above) and returns it;
  // the caller writes the name into the lease and the agent client.
  std::string addRemoteTaskling(const std::shared_ptr<remoteTaskling>& lease);
  // The lease of that name; null when there is none.
  std::shared_ptr<remoteTaskling> lookup(const std::string& name);
  // Keeps lease alive while ctx lasts: moves its expiry to now + 30 min at
  // once and every 60 s, as long as the table still maps its name to it.
  void renew(const std::shared_ptr<remoteTaskling>& lease, const rt::Context& ctx);
  // One expiry sweep: every lease whose expiry lies before now leaves the
  // table and its client is closed on a task of its own.
  void expireTasklings();
  // Ends a lease now: out of the table, client closed (on this task).
  void destroy(const std::shared_ptr<remoteTaskling>& lease);
  // Whether a lease's agent client carries this VM instance name.
  bool isQCERemoteTaskling(const std::string& instanceName);
  // The status page's list of leases (HTML).
  std::string remoteTasklingStatus();
  // The leases, sorted by name.
  std::vector<std::shared_ptr<remoteTaskling>> leases();

 private:
  explicit RemoteTasklings(Options o);
  void armSweep();
  void renewStep(std::weak_ptr<remoteTaskling> lease, rt::Context ctx);
  void proxyTasklingTCP(rt::http::ResponseWriter& w, rt::http::Request& r, const remoteTaskling& lease);
  void spawn(std::function<void()> fn);

  Options opts_;
  rt::Clock& clock_;
  absl::Mutex mu_;
  std::map<std::string, std::shared_ptr<remoteTaskling>> tasklings_ ABSL_GUARDED_BY(mu_);
  uint64_t sweepID_ ABSL_GUARDED_BY(mu_) = 0;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace coordinator

#endif  // ZU_CMD_COORDINATOR_REMOTE_H_
