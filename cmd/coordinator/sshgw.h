// The SSH gateway: an SSH server through which the holder of a remote-machine
// lease gets a terminal on the leased machine.
//
//   SSHGateway::Options o;
//   o.remote = &coordinator.remote(); o.hostKeyPEM = pem; o.hostKeyFile = path;
//   o.lorrinPublicKey = pub; o.keysURL = "https://github.com"; ...
//   auto gw = SSHGateway::New(o);
//   (*gw)->Serve(std::move(listener));   // blocks until Close
//
// The SSH user name is the lease name, optionally with the prefix
// "mutable-". A client is admitted with public-key authentication only:
// the lease's owner (the lease table's User, never the name's text alone)
// must be a lorrin user the contributor directory knows, and the offered
// key must be one of that user's published keys (GET keysURL "/<handle>.keys",
// fetched per connection, 5 s limit), compared in constant time. For a name
// that is no lease the owner is read from the name, so that its owner is told
// "unknown instance" after the login; nothing else is granted to it.
//
// An admitted session with a pseudo-terminal gets a greeting and then the
// terminal client on a pseudo-terminal of this host: `ssh` to the machine's
// SSH server, reached through the agent's "/connect-ssh" (the connection is
// handed to ssh as a descriptor through the sshfdpass program, with no port
// listened on), or `drawterm` for Plan 9 machines. The lease is renewed
// while the session lasts.
//
// Connections hold no thread: the SSH socket, the pseudo-terminal and the
// client's error stream wait in the runtime's poller and are served on
// pooled tasks; the agent's connection is joined with rt::net::Bridge.
//
// Connections that have not logged in have a budget of their own, so that
// cheap connections (a banner and nothing more) take no room from logged-in
// sessions and new logins: at most maxPreAuthPerPeer of one peer address
// and maxPreAuth in all; a connection past either drops the oldest one not
// logged in (of its peer, else of all), first among those whose key
// exchange is not done. A connection not logged in within
// loginTimeout is closed, and one that has not opened its session within
// authTimeout of its accept. At most maxConns connections are served at
// once: past that a new connection drops the oldest one not logged in, or
// is closed at accept when every one has logged in. Every method may be
// called from any task.
#ifndef ZU_CMD_COORDINATOR_SSHGW_H_
#define ZU_CMD_COORDINATOR_SSHGW_H_

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "runtime/clock.h"
#include "runtime/net/conn.h"

namespace rt::http {
class Client;
}  // namespace rt::http

namespace coordinator {

class RemoteTasklings;

// The owner's lorrin name from an SSH user name: a leading "mutable-" is
// dropped; the rest must begin with "user-", and the owner is the text
// after it up to the next dash; "" when there is no such owner.
std::string userFromLorrinInstanceName(const std::string& name);

// One key of a published listing.
struct authorizedKey {
  std::string AuthorizedLine;  // the listed line, surrounding white space removed
  std::string PublicKey;       // the parsed key: its type, a blank, its base64 form
};

// The keys of a listing of authorized-keys lines (handle names the listing
// in log lines). Lines that do not parse are logged and skipped; a line over
// 64 KiB makes the result empty.
std::vector<authorizedKey> parseAuthorizedKeys(const std::string& handle, std::string_view body);

// The published keys of a GitHub handle (githubPublicKeys): GET base
// "/<handle>.keys" (the handle escaped as one path segment) within 5 s, no
// keys on any failure or a status other than 200. A base "file://DIR" reads
// the file "<handle>.keys" of the directory DIR instead (a deployment
// without the web host).
std::vector<authorizedKey> githubPublicKeys(rt::http::Client& http, const std::string& base, const std::string& handle);

// The gateway's private key in a file of its own for ssh's -i: a new
// directory of the temporary directory ($TMPDIR, else /tmp), private to
// the owner, holding "key" (mode 0600); both are removed when the object
// goes.
class SSHKeyFile {
 public:
  static absl::StatusOr<std::unique_ptr<SSHKeyFile>> Write(const std::string& pem);
  ~SSHKeyFile();
  SSHKeyFile(const SSHKeyFile&) = delete;
  SSHKeyFile& operator=(const SSHKeyFile&) = delete;
  const std::string& path() const { return path_; }

 private:
  SSHKeyFile(std::string dir, std::string path) : dir_(std::move(dir)), path_(std::move(path)) {}
  std::string dir_, path_;
};

class SSHGateway {
 public:
  struct Options {
    rt::Clock* clock = nullptr;           // null: the real clock
    RemoteTasklings* remote = nullptr;    // the lease table; must outlive the gateway
    std::string hostKeyPEM;               // the key pair: host key, and ssh's identity
    std::string hostKeyFile;              // a file holding hostKeyPEM (mode 0600), ssh's -i
    std::string lorrinPublicKey;          // its public half, one authorized-keys line
    std::string keysURL;                  // base of the listings (githubPublicKeys)
    rt::http::Client* http = nullptr;     // for the listings; null: a client of the gateway's
    std::string sshProgram = "ssh";
    std::string fdpassProgram;            // the sshfdpass program
    std::string drawtermProgram = "/usr/local/bin/drawterm";
    std::string plan9Password;            // of the account "glenda" on Plan 9 machines
    // A person meeting the gateway for the first time answers ssh's
    // host-key question before logging in: the login time is a person's.
    absl::Duration authTimeout = absl::Seconds(150);  // accept to session
    absl::Duration loginTimeout = absl::Seconds(120);  // accept to login
    int maxConns = 256;
    int maxPreAuth = 64;        // connections not logged in, in all
    int maxPreAuthPerPeer = 8;  // of them, from one peer address
  };

  // Parses the host key; an error when it does not parse.
  static absl::StatusOr<std::unique_ptr<SSHGateway>> New(Options o);
  // Closes the listener and every connection, and waits until they are gone.
  ~SSHGateway();
  SSHGateway(const SSHGateway&) = delete;
  SSHGateway& operator=(const SSHGateway&) = delete;

  // Serves the connections of l until Close; returns the listener's error
  // (after Close, a Cancelled error).
  absl::Status Serve(std::unique_ptr<rt::net::Listener> l);
  // Stops Serve and ends every connection.
  void Close();
  // Connections being served; those of them not logged in.
  int numConns();
  int numPreAuth();

  class Conn;  // one SSH connection (sshgw.cc)

 private:
  explicit SSHGateway(Options o);
  void remove(Conn* c);
  // c has logged in: it leaves the budget of those not logged in.
  void loggedIn(Conn* c);
  // c's key exchange is done: it is dropped after those still in theirs.
  void kexDone(Conn* c);

  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend class Conn;
};

}  // namespace coordinator

#endif  // ZU_CMD_COORDINATOR_SSHGW_H_
