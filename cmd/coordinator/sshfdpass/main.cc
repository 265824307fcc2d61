// sshfdpass: the proxy command with which the coordinator's SSH gateway
// hands a connection to the `ssh` client it runs. The gateway starts ssh
// with its standard error on a unix socket and sends the connection's
// descriptor over that socket; ssh runs this program as its ProxyCommand
// with ProxyUseFdpass, and the program, which inherits ssh's standard
// error, passes the descriptor on to ssh over its standard output. No port
// is listened on: only ssh and its children hold the socket.
//
//   ssh -o ProxyCommand=sshfdpass -o ProxyUseFdpass=yes user@machine
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "runtime/flag.h"
#include "runtime/net/conn.h"

int main(int argc, char** argv) {
  // No flags and no arguments: "-help" prints the usage, an unknown flag is
  // named, a stray argument gets the usage (status 2).
  rt::FlagSet flags("sshfdpass");
  flags.SetUsage([] {
    std::fprintf(stderr,
                 "usage: sshfdpass\n"
                 "Receives a descriptor on standard error (a unix socket) and passes it on over standard\n"
                 "output, as ssh's ProxyCommand with ProxyUseFdpass; run by the coordinator's SSH gateway.\n");
  });
  flags.Parse(argc, argv);
  if (flags.NArg() != 0) {
    flags.Usage();
    return 2;
  }
  auto fd = rt::net::RecvFD(2);
  if (!fd.ok()) {
    std::fprintf(stderr, "sshfdpass: %s\n", std::string(fd.status().message()).c_str());
    return 1;
  }
  if (auto s = rt::net::SendFD(1, *fd); !s.ok()) {
    std::fprintf(stderr, "sshfdpass: %s\n", std::string(s.message()).c_str());
    return 1;
  }
  ::close(*fd);
  return 0;
}
