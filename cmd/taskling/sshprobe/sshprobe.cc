/*
 * Drives one probe run from container to ssh client. Main fills a Probe from the flags, and
 * getIPPort turns it into the agent's host:port, storing the identifier of a container it starts
 * in the same Probe for the later log and removal steps. Main then waits for the port, gets the
 * public key from genKey and hands it to ConnectSSH, which gives a connection back. A loopback
 * listener takes one ssh client, and two Splice tasks carry the bytes between it and that
 * connection. Those tasks may still be blocked at the end, so the late exits flush and call _Exit.
 */
#include "cmd/taskling/sshprobe/sshprobe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "absl/time/clock.h"
#include "buildenv/buildenv.h"
#include "runtime/context.h"
#include "runtime/flag.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/log.h"
#include "runtime/net/conn.h"
#include "runtime/process.h"
#include "runtime/task.h"
#include "settings/settings.h"
#include "taskling/client.h"

namespace sshprobe {
namespace {

settings::Int kAgentPort("sshprobe.agent_port", 80, "HTTP port of the agent inside a container", 1, 65535);

std::string Trim(const std::string& s) { return std::string(absl::StripAsciiWhitespace(s)); }

// Runs a command with stdout and stderr kept apart.
absl::Status RunSplit(const std::vector<std::string>& argv, std::string* out, std::string* err) {
  // A command that could not be run and one that ended with a failure status both come back as
  // errors. The outputs are stored before either check, so callers can log what the command
  // printed even when it failed.
  rt::Command cmd(argv);
  rt::StringWriter o, e;
  cmd.stdout_writer = &o;
  cmd.stderr_writer = &e;
  auto st = cmd.Run();
  *out = o.str();
  *err = e.str();
  if (!st.ok()) return st.status();
  if (!st->Success()) return absl::UnknownError(st->String());
  return absl::OkStatus();
}

// The part of "docker inspect"'s answer that is read.
struct NetworkInfo {
  std::string IPAddress;
};
RT_JSON_RECORD(NetworkInfo, Field("IPAddress", &R::IPAddress));
struct ContainerInfo {
  NetworkInfo NetworkSettings;
};
RT_JSON_RECORD(ContainerInfo, Field("NetworkSettings", &R::NetworkSettings));

// getIPPort must run before container is used, since with start_image set it overwrites whatever
// -container gave. start_image also marks ownership, so changing it later would change what
// cleanContainer does.
struct Probe {
  std::string container;
  std::string start_image;
  std::string user;

  // cleanContainer: only a container this run started is removed.
  void cleanContainer() const {
    if (start_image.empty()) return;
    rt::Command cmd({"docker", "rm", "-f", container});
    std::string out;
    if (absl::Status s = cmd.CombinedOutput(&out); !s.ok()) rt::log::Printf("docker rm: %s, %s", s.message(), out);
  }

  // getIPPort; an empty result after a logged failure.
  std::string getIPPort() {
    if (!start_image.empty()) {
      rt::log::Printf("creating container with image %s ...", start_image);
      std::string out, err;
      absl::Status s = RunSplit({"docker", "run", "-d", "--stop-timeout=300", "-e",
                                 "META_TASKLING_BINARY_URL=" + agentURLForImage(start_image), start_image},
                                &out, &err);
      if (!s.ok()) {
        rt::log::Printf("docker run: %s, %s", s.message(), out + err);
        return "";
      }
      // The identifier is the last line of standard output; progress of an
      // implicit pull goes to standard error.
      container = Trim(out);
      rt::log::Printf("created container %s ...", container);
    }
    if (container.empty()) {
      rt::log::Print("no address specified");
      return "";
    }
    std::string out, err;
    absl::Status s = RunSplit({"docker", "inspect", container}, &out, &err);
    if (!s.ok()) {
      rt::log::Printf("%s: %s", s.message(), out + err);
      return "";
    }
    std::vector<ContainerInfo> recs;
    if (absl::Status s = rt::json::Unmarshal(out, &recs); !s.ok()) {
      rt::log::Printf("%s: %s", s.message(), out);
      return "";
    }
    std::string ip = recs.empty() ? "" : recs[0].NetworkSettings.IPAddress;
    return ip + ":" + std::to_string(kAgentPort.Get());
  }
};

// genKey: the test key pair in the cache directory, made once.
absl::StatusOr<std::string> genKey(std::string* priv) {
  auto cache = userCacheDir();
  if (!cache.ok()) return cache.status();
  const std::string dir = *cache + "/sshprobe";
  ::mkdir(dir.c_str(), 0755);
  *priv = dir + "/testkey";
  const std::string pub = *priv + ".pub";
  struct stat st;
  // The public half is tested because its text is what the caller needs; when it is there,
  // ssh-keygen is not run and the earlier pair is reused.
  if (::stat(pub.c_str(), &st) != 0) {
    rt::Command kg({"ssh-keygen", "-t", "ed25519", "-f", *priv, "-N", ""});
    std::string out;
    if (absl::Status s = kg.CombinedOutput(&out); !s.ok()) {
      return absl::UnknownError(absl::StrCat("ssh-keygen: ", s.message(), ", ", out));
    }
  }
  auto text = rt::ReadFile(pub);
  if (!text.ok()) return text.status();
  return Trim(*text);
}

// Copies one direction until either side ends, then closes both.
void Splice(rt::net::ConnPtr dst, rt::net::ConnPtr src) {
  // Two of these run for the connection pair, one per direction. Closing both ends when one copy
  // stops makes the opposite copy end too, instead of waiting for data that will not come. Both
  // tasks close the same two connections, so the results of Close are ignored.
  rt::Copy(*dst, *src).IgnoreError();
  dst->Close().IgnoreError();
  src->Close().IgnoreError();
}

}  // namespace

std::string agentURLForImage(const std::string& image) {
  const std::string object =
      absl::StrContains(image, "linux-x86-alpine") ? "taskling.linux-amd64-static" : "taskling.linux-amd64";
  return "https://" + buildenv::ObjStorePublicHost() + "/" + buildenv::Production()->TasklingBucket + "/" + object;
}

absl::StatusOr<std::string> userCacheDir() {
  std::string dir = rt::Getenv("XDG_CACHE_HOME");
  // A relative $XDG_CACHE_HOME is ignored: with "relative" there and HOME=/home/u the result is
  // "/home/u/.cache".
  if (!dir.empty() && dir[0] == '/') return dir;
  std::string home = rt::Getenv("HOME");
  if (home.empty()) return absl::NotFoundError("neither $XDG_CACHE_HOME nor $HOME are defined");
  return home + "/.cache";
}

int Main(int argc, char** argv) {
  rt::FlagSet flags("sshprobe");
  Probe p;
  flags.String(&p.container, "container", "", "if non-empty, the ID of a running docker container");
  flags.String(&p.start_image, "start-image", "",
               "if non-empty, the Docker image to start a taskling of locally, and use its container ID for the "
               "-container value");
  flags.String(&p.user, "user", "root", "SSH user");
  flags.Parse(argc, argv);

  const std::string addr = p.getIPPort();
  if (addr.empty()) return 1;
  std::shared_ptr<taskling::Client> client = taskling::NewClient(addr, taskling::NoKeyPair());

  for (;;) {
    auto c = rt::net::Dial(rt::Background(), "tcp", addr);
    if (c.ok()) {
      (*c)->Close().IgnoreError();
      break;
    }
    rt::log::Printf("waiting for %s to come up...", addr);
    rt::SleepFor(rt::Background(), absl::Seconds(1)).IgnoreError();
  }

  std::string priv;
  auto pub = genKey(&priv);
  if (!pub.ok()) {
    rt::log::Print(std::string(pub.status().message()));
    return 1;
  }

  rt::log::Print("hitting taskling's /connect-ssh ...");
  auto ssh_conn = client->ConnectSSH(p.user, *pub);
  if (!ssh_conn.ok()) {
    std::string logs;
    // The log must be fetched before cleanContainer, since docker rm deletes it with the
    // container.
    if (!p.container.empty()) {
      rt::Command cmd({"docker", "logs", p.container});
      if (absl::Status s = cmd.CombinedOutput(&logs); !s.ok()) {
        rt::log::Printf("failed to fetch docker logs: %s", s.message());
        // A failed command may have left its error text here, which must not be printed as the
        // container's log.
        logs.clear();
      }
    }
    p.cleanContainer();
    rt::log::Printf("image logs: %s", logs);
    rt::log::Printf("ConnectSSH: %s (logs above)", ssh_conn.status().message());
    return 1;
  }
  rt::net::ConnPtr sc = *ssh_conn;

  rt::log::Print("ConnectSSH succeeded; testing connection...");
  // Port 0 lets the system pick a free port; the real number is read back from Addr() and given to
  // ssh with -p.
  auto ln = rt::net::Listen("tcp", "127.0.0.1:0");
  if (!ln.ok()) {
    rt::log::Print(std::string(ln.status().message()));
    return 1;
  }
  std::shared_ptr<rt::net::Listener> listener(std::move(*ln));
  std::string host, port;
  rt::net::SplitHostPort(listener->Addr(), &host, &port).IgnoreError();

  // Serves the one connection of the ssh client. The tasks end with the
  // process, which exits without waiting for them.
  auto fail = [](absl::string_view msg) {
    // Main may already be blocked in the ssh command when a task calls this, so the error cannot
    // be handed back; the task ends the whole process with status 1.
    rt::log::Print(std::string(msg));
    std::fflush(nullptr);
    std::_Exit(1);
  };
  absl::Status serving = rt::Spawn([listener, sc, fail] {
    auto c = listener->Accept();
    if (!c.ok()) fail(c.status().message());
    rt::net::ConnPtr local = *c;
    absl::Status s = rt::Spawn([local, sc] { Splice(sc, local); });
    if (s.ok()) s = rt::Spawn([local, sc] { Splice(local, sc); });
    if (!s.ok()) fail(s.message());
  });
  if (!serving.ok()) {
    rt::log::Print(std::string(serving.message()));
    return 1;
  }

  std::string out, err;
  // A port picked afresh for each run has no known host key, so these options keep ssh from asking
  // about the key and from recording it. The -v trace goes to err, which is printed when ssh
  // fails.
  absl::Status s = RunSplit({"ssh", "-v", "-i", priv, "-o", "StrictHostKeyChecking=no", "-o",
                             "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-p", port, p.user + "@" + host,
                             "echo", "SSH works"},
                            &out, &err);
  if (!s.ok()) {
    p.cleanContainer();
    rt::log::Printf("ssh client: %s, %s", s.message(), err);
    std::fflush(nullptr);
    std::_Exit(1);
  }
  // Standard output gets just what the remote echo printed, so a good run yields "SSH works"; the
  // progress log and the ssh trace stay out of it.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  sc->Close().IgnoreError();
  p.cleanContainer();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace sshprobe
