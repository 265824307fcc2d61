// rerunner: makes the build farm rebuild failed post-submit builds by
// clearing their results on the dashboard.
#include <memory>
#include <string>

#include "cmd/coordinator/protos/client.h"
#include "cmd/rerunner/rerunner.h"
#include "dashboard/builders.h"
#include "dashboard/tables.h"
#include "runtime/flag.h"
#include "runtime/http/client.h"
#include "runtime/init.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "settings/settings.h"

namespace {
// Read once, when main registers its flags; a -builder-prefix on the command line replaces it for
// that run.
settings::Setting kBuilderPrefix("rerunner.builder_prefix", "https://build.zu.example",
                                 "the results dashboard's public base URL, rerunner's default -builder-prefix");
}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  // The flags write straight into these fields, so their values count only after Parse, and o must
  // stay in place until then.
  rerunner::Options o;
  rt::FlagSet flags("rerunner");
  // A master key file that can be read wins over -key, which serves only as the fallback.
  flags.String(&o.masterkey, "masterkey", rt::Getenv("HOME") + "/keys/zubuilder-master.key",
               "path to Zu builder master key. If present, the key argument is not necessary");
  flags.String(&o.key, "key", "", "path to key file");
  flags.String(&o.builder, "builder", "", "builder to wipe a result for. Empty means all.");
  flags.String(&o.hash, "hash", "", "Hash to wipe. If empty, all will be wiped.");
  flags.Bool(&o.redoFlaky, "redo-flaky", false, "Reset all flaky builds. If builder is empty, the master key is required.");
  flags.String(&o.builderPrefix, "builder-prefix", kBuilderPrefix.Get(), "builder URL prefix");
  flags.String(&o.loghash, "loghash", "", "If non-empty, clear the build that failed with this loghash prefix");
  flags.Bool(&o.sendmaster, "sendmaster", false,
             "send the master key in request instead of a builder-specific key; allows overriding actions of revoked keys");
  flags.String(&o.branch, "branch", "master", "branch to find flakes from (for use with -redo-flaky)");
  flags.String(&o.substr, "substr", "", "if non-empty, redoes all build failures whose failure logs contain this substring");
  flags.String(&o.grpcHost, "grpc-host", "", "(EXPERIMENTAL) use gRPC for communicating with the API.");
  flags.Parse(argc, argv);
  dashboard::InitTables();
  // The tables are set up before Run can call this, so an unknown -builder is refused before any
  // request goes out.
  o.knownBuilder = [](const std::string& name) { return dashboard::Builders().count(name) > 0; };
  // Stays null without -grpc-host, and wipe then posts to the dashboard over HTTP.
  std::unique_ptr<protos::CoordinatorClient> coordinator;
  if (!o.grpcHost.empty()) {
    auto ch = protos::DialTLS(o.grpcHost);
    if (!ch.ok()) rt::log::Fatalf("connecting to %s: %s", o.grpcHost, std::string(ch.status().message()));
    coordinator = protos::NewCoordinatorClient(*ch);
  }
  rt::http::Client client;
  // r works through plain pointers to client and coordinator, so both are declared before it and
  // outlive it.
  rerunner::Rerunner r(o, &client, rt::RealClock(), coordinator.get());
  // Any error from Run ends the program with a non-zero status, which scripts can test.
  if (auto s = r.Run(); !s.ok()) rt::log::Fatal(std::string(s.message()));
  return 0;
}
