// The client of the build agent's HTTP API.
//
// Every program that drives an agent holds one Client per agent, shared by
// reference (std::shared_ptr) between its owner and the tasks it starts:
//
//   auto c = taskling::NewClient("10.0.0.5:80", taskling::NoKeyPair());
//   if (auto s = c->PutTar(ctx, tgz, "src"); !s.ok()) ...
//   auto [remote_err, err] = c->Exec(ctx, "src/make.bash", opts);
//   c->Close();
//
// An agent is reached by address (plain HTTP without a key pair; HTTPS that
// pins the agent's own key with one), over a connection supplied by the
// owner (SetHTTPClient / SetDialer, e.g. reverse-dialled connections), or
// through the coordinator for a leased machine. The first request starts a
// heartbeat task that asks the agent's status every 10 s (a beat that comes
// less than 10 s after an answer to another status request counts as
// answered without asking) and declares the agent dead after three failures
// in a row; Close halts the agent and ends
// the client. A dead client is never revived.
//
// The setters are for the owner before the client is shared; every other
// method may be called from any task, concurrently.
#ifndef ZU_TASKLING_CLIENT_H_
#define ZU_TASKLING_CLIENT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/http/client.h"
#include "runtime/http/http.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "runtime/sync.h"

namespace rt {
class TaskPool;
}  // namespace rt

namespace taskling {

// The agent's TLS certificate and RSA private key, as PEM texts.
struct KeyPair {
  std::string CertPEM;
  std::string KeyPEM;

  // Both texts empty: the agent speaks plain HTTP.
  bool IsZero() const { return CertPEM.empty() && KeyPEM.empty(); }
  // "" without a key; otherwise the 40 lower-case hex digits of the SHA-1 of
  // KeyPEM exactly as held. The agent requires it on its protected routes.
  std::string Password() const;
};

// The empty pair.
inline KeyPair NoKeyPair() { return KeyPair{}; }

// The time limits of one client and the clock they and its heartbeat run
// on. Each client keeps the record it was made with; tests shorten the
// limits or pass a fake clock (which must outlive the client's tasks).
struct Timing {
  absl::Duration heartbeat = absl::Seconds(10);    // between status requests
  absl::Duration status_head = absl::Seconds(10);  // "/status", "/workdir"
  absl::Duration exec_head = absl::Seconds(10);    // "/exec"
  absl::Duration halt_head = absl::Seconds(2);     // "/halt" of Close
  absl::Duration destroy = absl::Seconds(5);       // DestroyVM of a client
  absl::Duration ssh_dial = absl::Seconds(15);     // ConnectSSH
  rt::Clock* clock = &rt::RealClock();             // the heartbeat's and the limits'
  // Where each beat's status request runs (a pool bounds how many wait on
  // agents at once; a beat waits in its queue holding no thread); null: a
  // task of its own each time. Must outlive the client's heartbeat.
  rt::TaskPool* runner = nullptr;
};

// The agent's status document ("/status").
struct Status {
  int Version = 0;
};

// Distinct errors.
absl::Status ErrClosed();   // "taskling: Client closed": death after a Close whose halt succeeded
absl::Status ErrTimeout();  // "taskling: timeout waiting for command to complete"
bool IsErrClosed(const absl::Status& s);
bool IsErrTimeout(const absl::Status& s);
// "timeout waiting for headers": no response head within the time limit.
bool IsHeaderTimeout(const absl::Status& s);

// Options of one command run by Exec.
struct ExecOpts {
  // Receives the command's output as it arrives; nullptr: read and dropped.
  // Exec stops writing to it before it returns.
  rt::Writer* Output = nullptr;
  std::string Dir;                 // directory to run in, interpreted by the agent
  std::vector<std::string> Args;   // arguments after the command
  std::vector<std::string> ExtraEnv;  // KEY=VALUE entries added to the environment
  // Elements of the command's PATH ("$PATH" and "$WORKDIR" are expanded by
  // the agent); nullopt: the agent's default; an empty list: no PATH at all.
  std::optional<std::vector<std::string>> Path;
  bool SystemLevel = false;        // a system command, not one relative to the work directory
  bool Debug = false;              // the agent prints what it runs ahead of the output
  // Called once, when the agent has accepted the command.
  std::function<void()> OnStartExec;
  // When the context's deadline stops the command, the client stays
  // unmarked: the caller counts the time-out against the command, not the
  // machine (the agent kills a command whose caller has gone).
  bool KeepClientOnTimeout = false;
};

struct ListDirOpts {
  bool Recursive = false;
  std::vector<std::string> Skip;   // relative paths left out with everything below them
  bool Digest = false;             // SHA-1 of each regular file
};

// One line of the agent's listing: tab-separated mode text, relative name
// (directories end in "/"), and for regular files size, modification time
// and, when asked for, the digest.
class DirEntry {
 public:
  explicit DirEntry(std::string line);
  const std::string& String() const { return line_; }
  std::string Perm() const;    // text before the first tab; "" without a tab
  std::string Name() const;    // second field; "" when there are fewer
  bool IsDir() const;          // non-empty and begins with 'd'
  std::string Digest() const;  // fifth field; "" when there are fewer

 private:
  std::string line_;
};

// Dials a raw connection to the agent (used by ConnectSSH).
using RawDialer = std::function<absl::StatusOr<rt::net::ConnPtr>(const rt::Context& ctx)>;

class Client;

// Sends each request through one client's request path (authorisation,
// proxy header). The coordinator's lease proxy forwards users' requests to a
// leased machine's agent with it. Holds the client alive.
class ProxyRoundTripper {
 public:
  explicit ProxyRoundTripper(std::shared_ptr<Client> c) : c_(std::move(c)) {}
  absl::StatusOr<std::unique_ptr<rt::http::Response>> RoundTrip(rt::http::Request req) const;

 private:
  std::shared_ptr<Client> c_;
};

class Client : public std::enable_shared_from_this<Client> {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Setters, called by the owner before the client is shared.
  void SetOnHeartbeatFailure(std::function<void()> fn) { heartbeat_failure_ = std::move(fn); }
  void SetDescription(std::string d) { desc_ = std::move(d); }
  void SetQCEInstanceName(std::string n) { qce_instance_name_ = std::move(n); }
  const std::string& QCEInstanceName() const { return qce_instance_name_; }
  // Replaces the HTTP client that carries every request but ConnectSSH's.
  void SetHTTPClient(std::shared_ptr<rt::http::Client> c);
  void SetDialer(RawDialer d) { dialer_ = std::move(d); }
  // Archives fetched with GetTar are asked for without parallel compression.
  void SetReleaseMode(bool on) { release_mode_ = on; }
  void SetName(std::string n) { name_ = std::move(n); }

  const std::string& IPPort() const { return ip_port_; }
  // The limits the client was made with.
  const Timing& timing() const { return timing_; }
  const std::string& RemoteName() const { return remote_taskling_; }
  // The display name; else the lease name; else the address; else
  // "(unnamed-taskling)".
  std::string Name() const;
  // Base of every request URL ("http://10.0.0.5", "https://1.2.3.4:8080").
  std::string URL() const;
  // URL, a blank and the description, trimmed.
  std::string String() const;

  void MarkBroken();
  bool IsBroken() const;

  // Fired once the agent is declared dead; DeadErr then says why.
  const rt::Event& PeerDead() const { return peer_dead_; }
  absl::Status DeadErr() const;

  // The agent's status. Fails at once with the reason of death on a dead
  // client; a response head must arrive within 10 s.
  absl::StatusOr<Status> GetStatus(const rt::Context& ctx);
  // The same request, for an owner that asks it over a connection of its
  // own (a reverse-dialled one, without the HTTP client): the request head
  // to write ("GET /status" with the client's host and credentials), and the
  // status from the answer read on that connection (a non-200 answer fails
  // with its status line; the body is read and closed). A status read this way
  // counts for the heartbeat as GetStatus's do.
  std::string StatusRequestHead() const;
  absl::StatusOr<Status> StatusFromAnswer(rt::http::Response& resp);

  // Halts the agent (a 2 s limit on the answer), runs the close functions
  // and declares the agent dead. Runs once; always returns OK.
  absl::Status Close();

  ProxyRoundTripper GetProxyRoundTripper() { return ProxyRoundTripper(shared_from_this()); }

  // --- Operations on the agent's work directory ---

  // Unpacks a gzip-compressed tar stream into dir of the work directory.
  absl::Status PutTar(const rt::Context& ctx, std::shared_ptr<rt::Reader> tgz, const std::string& dir);
  // The agent downloads the archive at url itself and unpacks it into dir.
  absl::Status PutTarFromURL(const rt::Context& ctx, const std::string& url, const std::string& dir);
  // Writes one file (mode: permission bits) at path.
  absl::Status Put(const rt::Context& ctx, std::shared_ptr<rt::Reader> content, const std::string& path,
                   uint32_t mode);
  // dir as a gzip-compressed tar stream; the caller reads and closes it.
  absl::StatusOr<std::unique_ptr<rt::ReadCloser>> GetTar(const rt::Context& ctx, const std::string& dir);
  // Runs cmd with its output streamed to opts.Output. Returns (remote error,
  // execution error): the first is the command's own failure (its process
  // state, such as "exit status 1"); the second is trouble with the machine
  // or the request (then the client is usually marked broken).
  std::pair<absl::Status, absl::Status> Exec(const rt::Context& ctx, const std::string& cmd, const ExecOpts& opts);
  // Removes the paths (relative to the work directory); none: no request.
  absl::Status RemoveAll(const rt::Context& ctx, const std::vector<std::string>& paths);
  absl::StatusOr<std::string> WorkDir(const rt::Context& ctx);
  // Calls fn with each line of dir's listing, on the caller's task.
  absl::Status ListDir(const rt::Context& ctx, const std::string& dir, const ListDirOpts& opts,
                       const std::function<void(const DirEntry&)>& fn);
  // A raw stream to the machine's SSH server, after the agent has added key
  // to user's authorised keys. Sent without authorisation, never over TLS.
  absl::StatusOr<rt::net::ConnPtr> ConnectSSH(const std::string& user, const std::string& authorized_key);
  // A raw stream to a port of a leased machine (lease clients only).
  absl::StatusOr<rt::net::ConnPtr> ProxyTCP(int port);

  // --- Used inside the package ---

  // The request path: starts the heartbeat on the first request, sets the
  // authorisation and the proxy header, sends with the HTTP client.
  absl::StatusOr<std::unique_ptr<rt::http::Response>> Do(rt::http::Request req);
  // As Do, with a time limit on the response head; after death (or while
  // waiting for it) fails with the reason of death.
  absl::StatusOr<std::unique_ptr<rt::http::Response>> DoHeaderTimeout(rt::http::Request req, absl::Duration limit);
  // Do, requiring status 200 ("<status>; body: <at most 4096 bytes>").
  absl::Status DoOK(rt::http::Request req);
  // Declares the agent dead (once); an OK error becomes
  // "peer dead (no specific error)".
  void SetPeerDead(absl::Status err);

  // Settings of a client that reaches a leased machine through the
  // coordinator (the remote-machine client makes these).
  struct LeaseParams {
    std::string base_url;        // "https://" + coordinator host and port
    std::string auth_user;       // "" means "lorrin"
    std::string password;
    std::string remote_taskling; // the lease name
    std::shared_ptr<rt::http::Client> http_client;
    Timing timing{};
  };
  static std::shared_ptr<Client> NewLeaseClient(LeaseParams p);

 private:
  friend std::shared_ptr<Client> NewClient(const std::string& ip_port, const KeyPair& kp, const Timing& timing);
  Client() = default;
  struct Heartbeat;
  void StartHeartbeat();

  std::string ip_port_;
  KeyPair tls_;
  Timing timing_;
  std::shared_ptr<rt::http::Client> http_client_;
  // The client's own transport pins the agent's key on connections it dials
  // itself; requests for "https" URLs then travel over those connections.
  bool pinned_transport_ = false;
  RawDialer dialer_;
  std::string base_url_;
  std::string auth_user_;
  std::string password_;
  std::string remote_taskling_;
  std::string name_;
  std::string qce_instance_name_;
  std::vector<std::function<void()>> close_funcs_;
  bool release_mode_ = false;
  std::function<void()> heartbeat_failure_;
  std::string desc_;
  rt::Once close_once_, init_heartbeat_once_, set_peer_dead_once_;
  rt::Event peer_dead_;
  absl::Status dead_err_;  // written before peer_dead_ fires, never after
  mutable absl::Mutex mu_;
  bool broken_ ABSL_GUARDED_BY(mu_) = false;
  // When "/status" last answered (any caller's request, on timing_.clock):
  // a heartbeat due within a period of it needs no request of its own.
  absl::Time status_answered_ ABSL_GUARDED_BY(mu_) = absl::InfinitePast();
};

// A client of the agent at ip_port ("host:port"). With a key pair the agent
// is reached over HTTPS and must present a certificate holding the pair's
// key; a pair that does not parse (or whose key is not RSA) makes every
// request fail with the parse error. timing: its limits and clock. Sends
// nothing and starts no task.
std::shared_ptr<Client> NewClient(const std::string& ip_port, const KeyPair& kp, const Timing& timing = {});

// String of a possibly absent client: "(nil *taskling.Client)" for none.
std::string Describe(const Client* c);

}  // namespace taskling

#endif  // ZU_TASKLING_CLIENT_H_
