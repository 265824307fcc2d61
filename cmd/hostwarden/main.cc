// hostwarden keeps the Mac build VMs on the virtualisation hosts in step
// with the coordinator: it creates the VMs the coordinator expects, with
// their builder key in the guest settings, destroys those it does not know,
// and serves new VMs their first-stage script and agent.
//
//   hostwarden <osx_minor_version>   create one VM of macOS 10.<version>
//   hostwarden -status               print the inventory's state
//   hostwarden -auto [-listen :8713] keep the fleet in step, serving the status
//   hostwarden -destroy-all          destroy every build VM
//   hostwarden -base-disk 14         print the base disk of macOS 10.14
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "absl/strings/numbers.h"
#include "cmd/hostwarden/fleet.h"
#include "cmd/hostwarden/warden.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/flag.h"
#include "runtime/format.h"
#include "runtime/http/server.h"
#include "runtime/init.h"
#include "runtime/log.h"
#include "runtime/net/conn.h"
#include "runtime/stacks.h"
#include "runtime/task.h"
#include "runtime/timer.h"
#include "settings/settings.h"

namespace {

constexpr absl::Duration kWatchdog = absl::Minutes(5);

[[noreturn]] void usage() {
  std::fputs("Usage:\n    hostwarden <osx_minor_version>\n    hostwarden -status\n    hostwarden -auto\n", stderr);
  std::exit(1);
}

[[noreturn]] void watchdogFail() {
  rt::log::Printf("timeout after %s waiting for autoAdjust(). stacks:\n%s", rt::FormatDuration(kWatchdog),
                  rt::AllThreadStacks(1 << 20));
  std::exit(1);
}

[[noreturn]] void autoLoop(hostwarden::Warden& w, const std::string& listen) {
  if (!listen.empty()) {
    auto l = rt::net::Listen("tcp", listen);
    if (!l.ok()) rt::log::Fatalf("ListenAndServe: %s", l.status().message());
    auto* srv = new rt::http::Server(w.Handler());  // serves for the life of the process
    std::shared_ptr<rt::net::Listener> ln = *std::move(l);
    absl::Status started = rt::Spawn([srv, ln] {
      absl::Status s = srv->ServeShared(ln);
      rt::log::Fatalf("ListenAndServe: %s", s.message());
    });
    if (!started.ok()) rt::log::Fatalf("ListenAndServe: %s", started.message());
  }
  for (;;) {
    rt::Timer dog(kWatchdog, watchdogFail);
    w.autoAdjust();
    dog.Stop();
    rt::SleepFor(rt::Background(), absl::Seconds(2)).IgnoreError();
  }
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  rt::FlagSet flags("hostwarden");
  bool status = false, autoMode = false, destroyAll = false;
  std::string listen;
  int baseDisk = 0;
  flags.Bool(&status, "status", false, "print status only");
  flags.Bool(&autoMode, "auto", false, "Automatically run the daemon, creating and destroying VMs as needed");
  flags.String(&listen, "listen", ":8713", "HTTP status port; used by auto mode only");
  flags.Bool(&destroyAll, "destroy-all", false, "immediately destroy all running Mac VMs");
  flags.Int(&baseDisk, "base-disk", 0, "debug mode: if set, print path to the base disk of the given macOS minor version and exit");
  flags.SetUsage([] { usage(); });
  flags.Parse(argc, argv);

  hostwarden::Env env;
  rt::Context ctx = rt::Background();
  if (baseDisk != 0) {
    auto disk = hostwarden::findBaseDisk(ctx, env, baseDisk);
    if (!disk.ok()) rt::log::Fatal(std::string(disk.status().message()));
    std::printf("%s\n", disk->c_str());
    return 0;
  }
  int modes = static_cast<int>(flags.Args().size()) + destroyAll + autoMode + status;
  if (modes != 1) usage();
  if (autoMode) {
    hostwarden::Warden w{hostwarden::Options()};
    autoLoop(w, listen);
  }
  if (destroyAll) {
    auto st = hostwarden::getState(ctx, env);
    if (!st.ok()) rt::log::Fatal(std::string(st.status().message()));
    if (absl::Status s = (*st)->DestroyAllMacs(ctx); !s.ok()) rt::log::Fatal(std::string(s.message()));
    return 0;
  }
  int minor = 0;
  const std::string arg = flags.Args().empty() ? "" : flags.Args()[0];
  if (!absl::SimpleAtoi(arg, &minor) && !status) usage();
  // Printing the state changes nothing: duplicate-slot VMs are only named.
  auto st = hostwarden::getState(ctx, env, /*destroy_duplicates=*/!status);
  if (!st.ok()) rt::log::Fatal(std::string(st.status().message()));
  if (status) {
    absl::MutexLock l(&(*st)->mu);
    std::printf("%s\n", (*st)->JSON("  ").c_str());
    return 0;
  }
  auto slot = (*st)->CreateMac(ctx, minor);
  if (!slot.ok()) rt::log::Fatal(std::string(slot.status().message()));
  return 0;
}
