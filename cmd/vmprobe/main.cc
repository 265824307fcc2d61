// vmprobe boots one build VM of a host type outside the coordinator and
// reports every stage of its start-up, optionally streams its serial
// console, runs a clock test (OpenBSD) or one builder's build on it, and
// then has the agent halt the machine.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "buildenv/buildenv.h"
#include "cmd/vmprobe/vmprobe.h"
#include "dashboard/builders.h"
#include "dashboard/hosts.h"
#include "internal/buildzu/buildzu.h"
#include "platform/vmservice/vmservice.h"
#include "runtime/context.h"
#include "runtime/flag.h"
#include "runtime/format.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/task.h"
#include "settings/settings.h"
#include "taskling/client.h"
#include "taskling/vm.h"

namespace {

// A setting rather than a flag, so that a test can point the source push at its own server.
settings::String kSourceURL("vmprobe.source_url", "https://zu.source.zu.example",
                            "base URL of the project's source host, which serves \"/zu/+archive/<rev>.tar.gz\"");
// The name goes unquoted into a bash command line on the VM, so the setting must hold a plain host
// name.
settings::String kTimeServer("vmprobe.time_server", "time.zu.example",
                             "public time server that vmprobe's clock test asks with rdate");

// Standard output, for the output of commands run on the agent.
rt::FuncWriter stdoutWriter([](std::string_view d) {
  // Flushing after each piece makes the remote output appear as it arrives, even when standard
  // output is a pipe, where stdio would hold it back in its buffer.
  std::fwrite(d.data(), 1, d.size(), stdout);
  std::fflush(stdout);
  return absl::OkStatus();
});

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  std::string hostType, zone, overrideImage, runBuild, rev;
  bool serial = true, makeOnly = false;
  absl::Duration pauseAfterUp = absl::ZeroDuration();
  int sleepSec = 0;
  rt::FlagSet flags("vmprobe");
  buildenv::RegisterFlags(&flags);
  flags.String(&hostType, "host", "", "host type to create");
  flags.String(&zone, "zone", "", "if non-empty, force a certain QCP zone");
  flags.String(&overrideImage, "override-image", "",
               "if non-empty, an alternate QCE VM image or container image to use, depending on the host type");
  flags.Bool(&serial, "serial", true, "watch serial");
  flags.Duration(&pauseAfterUp, "pause-after-up", absl::ZeroDuration(),
                 "pause for this duration before taskling is destroyed");
  flags.Int(&sleepSec, "sleep-test-secs", 0,
            "number of seconds to sleep when taskling comes up, to test time source; OpenBSD only for now");
  flags.String(&runBuild, "run-build", "", "optional builder name to run all.bash or make.bash for");
  flags.Bool(&makeOnly, "make-only", false,
             "if a --run-build builder name is given, this controls whether make.bash or all.bash is run");
  flags.String(&rev, "rev", "master", "if --run-build is specified, the git hash or branch name to build");
  flags.Parse(argc, argv);

  std::shared_ptr<const dashboard::BuildConfig> bconf;
  // The builder is looked up before the host type is checked, so with both names unknown the error
  // is about the builder. Its host type is a default: an explicit -host wins.
  if (!runBuild.empty()) {
    auto it = dashboard::Builders().find(runBuild);
    if (it == dashboard::Builders().end()) rt::log::Fatalf("unknown builder %s", rt::Quote(runBuild));
    bconf = it->second;
    if (hostType.empty()) hostType = bconf->HostType;
  }
  if (hostType.empty()) rt::log::Fatal("missing --host (or --run-build)");
  // This looks at the name alone, before the table is consulted: "host-nope-openbsd" passes here
  // and fails in CheckHost. A negative value is refused for other hosts, but on an OpenBSD host it
  // passes and the clock test below is skipped.
  if (sleepSec != 0 && !absl::StrContains(hostType, "openbsd")) {
    rt::log::Fatal("The --sleep-test-secs is currently only supported for openbsd hosts.");
  }
  // CheckHost must run before StartNewVM, which gets the host type by name: an override image
  // takes effect through the changed table entry.
  auto host = vmprobe::CheckHost(hostType, overrideImage);
  if (!host.ok()) rt::log::Fatal(std::string(host.status().message()));
  const std::string image = vmprobe::ImageSummary(**host);

  // The environment and credentials come after the usage checks, so a mistyped host or builder is
  // reported even on a machine without credentials.
  buildenv::Environment* env = buildenv::FromFlags();
  buildenv::CheckUserCredentials();
  auto creds = env->Credentials(rt::Background());
  if (!creds.ok()) rt::log::Fatal(std::string(creds.status().message()));
  auto svc = platform::vmservice::NewClient();
  if (!svc.ok()) rt::log::Fatal(std::string(svc.status().message()));
  std::shared_ptr<platform::vmservice::VMService> compute = *svc;

  // The name carries the start time in Unix seconds, for example debug-temp-1700000000. The serial
  // watch asks for the console under this same name.
  const std::string name = absl::StrCat("debug-temp-", absl::ToUnixSeconds(absl::Now()));
  rt::log::Printf("Creating %s (with VM image %s)", name, image);
  taskling::VMOpts opts;
  opts.Zone = zone;
  opts.Service = compute;
  opts.OnInstanceRequested = [] { rt::log::Print("instance requested"); };
  opts.OnInstanceCreated = [] { rt::log::Print("instance created"); };
  opts.OnGotInstanceInfo = [&](const platform::vmservice::Instance& inst) {
    // The instance record may give its zone as a resource path, while the serial request takes the
    // bare name.
    const std::string z = vmprobe::ZoneName(inst.Zone);
    rt::log::Printf("got instance info; running in %s", z);
    if (serial) {
      const std::string project = env->ProjectName;
      // The watch loops until a request fails, so it gets a task of its own and this callback can
      // return to the start-up. The captures are copies; the shared pointer keeps the service
      // alive for as long as the task uses it.
      auto s = rt::Spawn([compute, project, z, name] { vmprobe::watchSerial(*compute, project, z, name); });
      if (!s.ok()) rt::log::Printf("serial output error: %s", s.message());
    }
  };
  opts.OnBeginTasklingProbe = [](const std::string& url) {
    rt::log::Printf("About to hit %s to see if taskling is up yet...", url);
  };
  opts.OnEndTasklingProbe = [](const rt::http::Response* res, const absl::Status& err) {
    if (!err.ok()) {
      rt::log::Printf("client taskling probe error: %s", err.message());
    } else if (res != nullptr) {
      rt::log::Printf("taskling probe: %s", res->status);
    }
  };
  // The callbacks hold references to locals of main, which outlive this call.
  auto client = taskling::StartNewVM(*creds, env, name, hostType, opts);
  if (!client.ok()) rt::log::Fatalf("StartNewVM: %s", client.status().message());
  std::shared_ptr<taskling::Client> bc = *client;
  rt::Context ctx = rt::Background();

  // A failure here is logged and not fatal; "<nil>" in the second place stands for no error.
  auto wd = bc->WorkDir(ctx);
  rt::log::Printf("WorkDir: %s, %s", wd.ok() ? *wd : "", wd.ok() ? "<nil>" : std::string(wd.status().message()));

  // The clock test shows which time counter the kernel uses, then compares the VM's clock with the
  // time server before and after a sleep. A change in the offset between the two readings is
  // drift.
  if (sleepSec > 0) {
    taskling::ExecOpts o;
    o.Output = &stdoutWriter;
    o.SystemLevel = true;
    o.Args = {"kern.timecounter.hardware"};
    bc->Exec(ctx, "sysctl", o);
    const std::string rdate = "rdate -p -v " + kTimeServer.Get();
    // With 5 seconds this runs "rdate -p -v HOST; sleep 5; rdate -p -v HOST" in one shell, so no
    // round trip to the agent falls between the readings.
    o.Args = {"-c", absl::StrCat(rdate, "; sleep ", sleepSec, "; ", rdate)};
    bc->Exec(ctx, "bash", o);
  }

  // A failed build is remembered instead of ending the program, so that the pause and the halt
  // below still happen; it decides the exit status at the end.
  bool buildFailed = false;
  if (bconf) {
    // Fatalf ends the process, so the client is closed first to have the machine halted. The close
    // error is dropped in favour of the one being reported.
    auto fatal = [&](const std::string& what, const absl::Status& s) {
      bc->Close().IgnoreError();
      rt::log::Fatalf("%s: %s", what, s.message());
    };
    // An empty URL means that the builder has no bootstrap toolchain to push.
    if (std::string u = bconf->ZuBootstrapURL(*env); !u.empty()) {
      rt::log::Print("Pushing 'zu1.4' Zu bootstrap dir ...");
      if (auto s = bc->PutTarFromURL(ctx, u, "zu1.4"); !s.ok()) fatal("Putting Zu bootstrap", s);
    }
    rt::log::Print("Pushing 'zu' dir...");
    const std::string src = absl::StrCat(kSourceURL.Get(), "/zu/+archive/", rev, ".tar.gz");
    if (auto s = bc->PutTarFromURL(ctx, src, "zu"); !s.ok()) fatal("Putting zu code", s);
    // The VERSION archive is built here from rev and unpacked into the same "zu" directory as the
    // source, after it.
    auto vtgz = buildzu::VersionTgz(rev);
    if (!vtgz.ok()) fatal("Putting VERSION file", vtgz.status());
    if (auto s = bc->PutTar(ctx, std::shared_ptr<rt::Reader>(std::move(*vtgz)), "zu"); !s.ok()) {
      fatal("Putting VERSION file", s);
    }
    // The script path is relative to the pushed tree: "src/all.bash" is run as "zu/src/all.bash".
    const std::string script = makeOnly ? bconf->MakeScript() : bconf->AllScript();
    const absl::Time t0 = absl::Now();
    rt::log::Printf("Running %s ...", script);
    taskling::ExecOpts o;
    o.Output = &stdoutWriter;
    o.ExtraEnv = bconf->Env();
    o.Args = bconf->AllScriptArgs();
    o.Debug = true;
    // Two results come back: err says that the command could not be run or followed, remoteErr
    // that it ran and failed. The second is a build result and leads to the normal shutdown.
    auto [remoteErr, err] = bc->Exec(ctx, "zu/" + script, o);
    if (!err.ok()) rt::log::Fatalf("error trying to run %s: %s", script, err.message());
    if (!remoteErr.ok()) {
      rt::log::Printf("remote failure running %s: %s", script, remoteErr.message());
      buildFailed = true;
    } else {
      // The time is rounded to whole seconds, so 83.6 s is reported as 84 s.
      rt::log::Printf("ran %s in %s", script, rt::FormatDuration(absl::Seconds(std::llround(absl::ToDoubleSeconds(absl::Now() - t0)))));
    }
  }

  // The pause also follows a failed build, which leaves time to look at the machine before it is
  // halted.
  if (pauseAfterUp != absl::ZeroDuration()) {
    rt::log::Printf("Sleeping for %s before shutting down...", rt::FormatDuration(pauseAfterUp));
    absl::SleepFor(pauseAfterUp);
  }
  bc->Close().IgnoreError();
  rt::log::Print("done.");
  // A serial watch that is still running gets two more seconds to log the console's last lines.
  absl::SleepFor(absl::Seconds(2));
  // The serial watch may still be running: end without running destructors
  // under it.
  std::fflush(nullptr);
  // _Exit does not flush stdio, hence the flush just before it.
  std::_Exit(buildFailed ? 1 : 0);
}
