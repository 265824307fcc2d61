// The SSH bridge, "/connect-ssh": turns the client's HTTP connection into a
// raw two-way pipe to the machine's SSH server on localhost port 2200, after
// optionally adding a public key to a user's authorized keys. In a Linux
// container without an SSH server the agent starts one on first use and
// restarts it whenever it ends.
//
// Request: POST with no body; optional "X-Zu-Ssh-User" and
// "X-Zu-Authorized-Key". Success: "HTTP/1.1 101 Switching Protocols\r\n
// Upgrade: ssh\r\nConnection: Upgrade\r\n\r\n", then SSH bytes both ways.
//
// Settings (the machine's fixed places; tests point them elsewhere):
// "taskling.ssh_port" ("2200"), "taskling.ssh_root_base" ("/"),
// "taskling.ssh_home_base" ("/home"), "taskling.sshd" ("/usr/sbin/sshd"),
// "taskling.sshd_run_dir" ("/var/run/sshd"), "taskling.bootstub"
// ("/usr/local/bin/bootstub").
#ifndef ZU_CMD_TASKLING_SSH_H_
#define ZU_CMD_TASKLING_SSH_H_

#include <string>

#include "absl/status/status.h"
#include "runtime/clock.h"
#include "runtime/http/http.h"

namespace taskling_agent {

// handleConnectSSH (without the password check). The waits between its
// dials of the SSH server are on clock.
void HandleConnectSSH(rt::http::ResponseWriter& w, rt::http::Request& r, rt::Clock& clock = rt::RealClock());

// h with "/connect-ssh" added behind the password check (empty: none); its
// waits on clock (null: the real clock), which must outlive the handler.
rt::http::Handler WithSSHBridge(rt::http::Handler h, std::string password, rt::Clock* clock = nullptr);

// appendSSHAuthorizedKey: adds key (one authorized-keys line) to the user's
// authorized_keys unless it is there already. The user must be a single
// path element; the key must be a single line.
absl::Status AppendSSHAuthorizedKey(const std::string& user, const std::string& key);

// The user's authorized-keys file: <root base>/root/.ssh/authorized_keys or
// <home base>/<user>/.ssh/authorized_keys.
std::string AuthorizedKeysPath(const std::string& user);

// Makes the next bridge request decide again whether to start an SSH server
// (the decision is otherwise made once per process), so that a test sees the
// decision whatever ran before it.
void ResetSSHServerDecisionForTest();

// inLinuxContainer: fewer than 4 processes and the bootstub program present.
bool InLinuxContainer();
// numProcs: entries of /proc named by decimal integers (0 if unreadable).
int NumProcs();

}  // namespace taskling_agent

#endif  // ZU_CMD_TASKLING_SSH_H_
