// armfleet keeps a fixed number of rented bare-metal ARM build servers
// alive at the hosting provider: one pass lists the account's servers,
// compares them with the machines the coordinator reports as connected, and
// powers off or deletes servers on the wrong disk image, reboots running
// servers whose agent has not connected for 15 minutes, creates missing
// servers (with the tag that carries their builder key), and powers on
// stopped ones.
//
// Failures the program cannot go on after come back as errors whose text is
// the fatal log line; the caller logs it and ends with status 1.
#ifndef ZU_CMD_ARMFLEET_ARMFLEET_H_
#define ZU_CMD_ARMFLEET_ARMFLEET_H_

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "platform/baremetal/baremetal.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/http/client.h"
#include "types/status.h"

namespace armfleet {

// The host type of the fleet's agents.
extern const char kHostType[];

// A server as the provider lists it, plus the coordinator's record of its
// connected machine (none when its agent is not connected).
struct Server : platform::baremetal::Server {
  std::optional<types::ReverseBuilder> Connected;
};

// The provider's REST API. Every request carries the token in
// "X-Auth-Token"; the token is never logged. Safe for use by several tasks.
class Client {
 public:
  Client(std::string base_url, std::string token, rt::http::Client* http = nullptr);

  // The account's servers (one page of at most 100). An error when the
  // "X-Total-Count" is above 100, on a status other than 200 and on a
  // body that does not decode.
  absl::StatusOr<std::vector<platform::baremetal::Server>> Servers(const rt::Context& ctx);
  // Asks for "poweron", "poweroff" or "reboot"; any 2xx is success.
  absl::Status serverAction(const rt::Context& ctx, const std::string& id, const std::string& action);
  // Deletes a server; 204 is success.
  absl::Status Delete(const rt::Context& ctx, const std::string& id);

  struct Reply {
    int status_code = 0;
    std::string status;  // "409 Conflict"
    std::string body;    // at most the first 4096 bytes
  };
  // POSTs a creation body (JSON) to "/servers".
  absl::StatusOr<Reply> Create(const rt::Context& ctx, const std::string& body);

 private:
  rt::http::Request NewRequest(const rt::Context& ctx, const std::string& method, const std::string& path,
                               std::string body);
  std::string base_;
  std::string token_;
  rt::http::Client* http_;
};

struct Options {
  std::string org;
  std::string image;
  std::string bootscript;
  int n = 0;  // already settled (0 is not replaced here)
  std::string tags;  // the settled tag list text
  bool staging = false;
  bool list_all = false;
  bool list = false;
  bool ipv6 = false;
  bool daemon = false;
  absl::Duration fix_interval = absl::Minutes(10);

  // The coordinator's status address (base URL, "/status/reverse.json"
  // is added) and the host name named in the log line about machines the
  // provider does not list.
  std::string status_url;
  std::string coordinator_host;

  // Standard output of the listings.
  std::function<void(const std::string&)> out;
  // The clock of the 15-minute reboot rule, the pass timer and the pause
  // between passes (null: the real clock).
  rt::Clock* clock = nullptr;
  // Called when a pass runs over its 5 minutes (null: the program ends with
  // "Timeout running checkServers.").
  std::function<void()> on_timeout;
  // Client of the coordinator's status page (null: the default client).
  rt::http::Client* http = nullptr;
};

// "armfleet-prod-%02d" or, for staging, "armfleet-staging-%02d".
std::string ServerName(int i, bool staging);

// The automatic build-key tags: "buildkey_<host type>_<key>" for the fleet's
// host type, joined with ",".
std::string defaultBuilderTags(const std::string& master_key);

// The connected machines of the fleet's host type from the coordinator's
// "/status/reverse.json", by registered name (empty when the host type is
// absent). Errors: the transport error; "getting <url>: <status>";
// "reading <url>: <decode error>".
absl::StatusOr<std::map<std::string, types::ReverseBuilder>> getConnectedMachines(const rt::Context& ctx,
                                                                                const Options& opts);

// The creation body (keys in the provider's order), and the same with the
// key part of every build-key tag hidden, for the log.
std::string createServerRequest(const Options& opts, const std::string& name, const std::vector<std::string>& tags);
std::string redactedCreateServerRequest(const Options& opts, const std::string& name,
                                        const std::vector<std::string>& tags);

// One pass. The error is the fatal line.
absl::Status checkServers(const rt::Context& ctx, const Options& opts, Client& c);

// One pass, or with opts.daemon passes forever with opts.fix_interval
// between them (until ctx ends, then its error).
absl::Status Run(const rt::Context& ctx, const Options& opts, Client& c);

// The API token: the token flag when set, else the token file
// "zu-armfleet.token" in token_dir, trimmed. Errors are the fatal lines.
absl::StatusOr<std::string> readToken(const std::string& flag_token, const std::string& token_dir,
                                      const std::string& where_to_get);

// The master key from "zubuilder-master.key" in token_dir, trimmed.
absl::StatusOr<std::string> readMasterKey(const std::string& token_dir);

}  // namespace armfleet

#endif  // ZU_CMD_ARMFLEET_ARMFLEET_H_
