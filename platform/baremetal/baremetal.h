// The bare-metal hosting provider's REST records and an embedded stand-in
// of its API.
//
// The records are what the provider sends and accepts as JSON (all keys
// lower case). LocalProvider answers the calls the fleet keeper makes, on
// one machine and in memory:
//
//   GET    /servers?per_page=100                       200, {"servers": [...]}, "X-Total-Count"
//   POST   /servers                                    200, {"server": {...}} (a new server, "stopped")
//   POST   /servers/<id>/action  {"action": "..."}     202 for "poweron", "poweroff", "reboot"
//   DELETE /instance/v1/zones/fr-par-1/servers/<id>    204 (stopped servers only)
//
// Every call must carry the token in "X-Auth-Token" (401 otherwise). Servers
// move as a provider's do: an action puts a server into a passing state
// ("starting", "stopping", "rebooting") that ends when the test calls
// Settle(), or at once when the options ask for that. Each change of state
// stamps the modification date from the provider's clock.
//
// All methods are safe to call from several tasks at once; callbacks run
// without the provider's lock held.
#ifndef ZU_PLATFORM_BAREMETAL_BAREMETAL_H_
#define ZU_PLATFORM_BAREMETAL_BAREMETAL_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "runtime/clock.h"
#include "runtime/http/http.h"
#include "runtime/json/json.h"

namespace platform::baremetal {

// The zero date: what a null, empty or all-zero date reads as
// (0001-01-01T00:00:00Z).
absl::Time ZeroTime();

// A date of the provider's records: RFC 3339; null, "" and an all-zero date
// ("0001-01-01T00:00:00Z", "0000-00-00T00:00:00Z", ...) read as ZeroTime().
struct Date {
  absl::Time t = ZeroTime();
  // UTC RFC 3339 with fractional seconds as needed.
  std::string String() const;
};
void RtJsonWrite(rt::json::Writer& w, const Date& d);
absl::Status RtJsonRead(const rt::json::Value& v, Date* out);

struct IP {
  std::string ID;       // "id"
  std::string Address;  // "address"
};
RT_JSON_RECORD(IP, Field("id", &R::ID), Field("address", &R::Address));

struct Image {
  std::string ID;    // "id"
  std::string Name;  // "name"
};
RT_JSON_RECORD(Image, Field("id", &R::ID), Field("name", &R::Name));

struct Server {
  std::string ID;                     // "id"
  std::string Name;                   // "name"
  std::optional<IP> PublicIP;         // "public_ip", null when none
  std::string PrivateIP;              // "private_ip"
  std::vector<std::string> Tags;      // "tags"
  std::string State;                  // "state": "running", "stopped", passing states
  std::optional<Image> Image_;        // "image", null when none
  Date CreationDate;                  // "creation_date"
  Date ModificationDate;              // "modification_date"
};
RT_JSON_RECORD(Server, Field("id", &R::ID), Field("name", &R::Name), Field("public_ip", &R::PublicIP),
               Field("private_ip", &R::PrivateIP), Field("tags", &R::Tags), Field("state", &R::State),
               Field("image", &R::Image_), Field("creation_date", &R::CreationDate),
               Field("modification_date", &R::ModificationDate));

// Its public address, or "<no IP>".
std::string FormatIP(const std::optional<IP>& ip);
// Its id, or "<no Image>".
std::string FormatImage(const std::optional<Image>& im);

struct ServerList {
  std::vector<Server> servers;  // "servers"
};
RT_JSON_RECORD(ServerList, Field("servers", &R::servers));

// The body of a power action ("poweron", "poweroff", "reboot").
struct ActionRequest {
  std::string action;
};
RT_JSON_RECORD(ActionRequest, Field("action", &R::action));

// The answers of the stand-in: a created server, a refusal, a started task.
struct ServerAnswer {
  Server server;
};
RT_JSON_RECORD(ServerAnswer, Field("server", &R::server));
struct ErrorAnswer {
  std::string type = "invalid_request_error";
  std::string message;
};
RT_JSON_RECORD(ErrorAnswer, Field("type", &R::type), Field("message", &R::message));
struct TaskState {
  std::string status;
};
RT_JSON_RECORD(TaskState, Field("status", &R::status));
struct TaskAnswer {
  TaskState task;
};
RT_JSON_RECORD(TaskAnswer, Field("task", &R::task));

// The body of a creation as the stand-in reads it (keys it does not know
// are ignored).
struct CreateRequest {
  std::string organization;
  std::string name;
  std::string image;
  std::string commercial_type;
  std::vector<std::string> tags;
  bool enable_ipv6 = false;
  std::string boot_type;
  std::string bootscript;
};
RT_JSON_RECORD(CreateRequest, Field("organization", &R::organization), Field("name", &R::name),
               Field("image", &R::image), Field("commercial_type", &R::commercial_type), Field("tags", &R::tags),
               Field("enable_ipv6", &R::enable_ipv6), Field("boot_type", &R::boot_type),
               Field("bootscript", &R::bootscript));

// The path prefix of deletions (the provider serves them under another
// API version than the other calls).
extern const char kDeletePrefix[];

struct LocalProviderOptions {
  std::string token;  // required in "X-Auth-Token"; never logged
  // The clock of creation and modification dates (null: the real clock).
  rt::Clock* clock = nullptr;
  // End passing states at once instead of at Settle().
  bool settle_at_once = false;
};

// One call the stand-in answered.
struct Call {
  std::string method;
  std::string path{};  // with the query
  std::string body{};
  int status = 0;
};

class LocalProvider {
 public:
  explicit LocalProvider(LocalProviderOptions opts);
  LocalProvider(const LocalProvider&) = delete;
  LocalProvider& operator=(const LocalProvider&) = delete;

  // The API; the provider must outlive it.
  rt::http::Handler Handler();

  // Ends every passing state ("starting" and "rebooting" become "running",
  // "stopping" becomes "stopped").
  void Settle();

  // Test set-up: adds a server as given (an empty id gets a fresh one) and
  // returns its id.
  std::string Add(Server s);
  // Changes one field of the server with that id; false when there is none.
  bool SetState(const std::string& id, const std::string& state);
  bool SetImage(const std::string& id, const std::string& image_id);
  bool SetModified(const std::string& id, absl::Time t);

  // The servers in the provider's order (creation order).
  std::vector<Server> Servers() const;
  std::optional<Server> ByName(const std::string& name) const;
  std::vector<Call> Calls() const;
  void ClearCalls();

  // Faults: every call answered with this status and body (0: none).
  void FailWith(int status, std::string body);
  // The listing's "X-Total-Count" (negative: the true count).
  void SetTotalCount(int64_t n);
  // Creations answered with this status and body instead (0: none).
  void FailCreateWith(int status, std::string body);

  // Called with a server each time it enters "running" and each time it
  // leaves it (the machine it plays starts or stops).
  void OnRunning(std::function<void(const Server&, bool running)> fn);

 private:
  void Serve(rt::http::ResponseWriter& w, rt::http::Request& r);
  Server* Find(const std::string& id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Moves s to state, stamping the date; records the start or stop for the
  // callback.
  void Move(Server& s, const std::string& state) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Notify();

  const LocalProviderOptions opts_;
  rt::Clock& clock_;
  mutable absl::Mutex mu_;
  std::vector<Server> servers_ ABSL_GUARDED_BY(mu_);
  std::vector<Call> calls_ ABSL_GUARDED_BY(mu_);
  int64_t next_id_ ABSL_GUARDED_BY(mu_) = 1;
  int fail_status_ ABSL_GUARDED_BY(mu_) = 0;
  std::string fail_body_ ABSL_GUARDED_BY(mu_);
  int create_status_ ABSL_GUARDED_BY(mu_) = 0;
  std::string create_body_ ABSL_GUARDED_BY(mu_);
  int64_t total_count_ ABSL_GUARDED_BY(mu_) = -1;
  std::function<void(const Server&, bool)> on_running_ ABSL_GUARDED_BY(mu_);
  std::vector<std::pair<Server, bool>> pending_ ABSL_GUARDED_BY(mu_);  // callbacks to run
  absl::Mutex notify_mu_;  // keeps callbacks in order
};

}  // namespace platform::baremetal

#endif  // ZU_PLATFORM_BAREMETAL_BAREMETAL_H_
