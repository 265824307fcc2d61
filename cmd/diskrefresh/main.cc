// diskrefresh brings the cached base disks ("basepin-" disks) of every VM
// zone of one environment up to date: one per VM image in use, the stale
// ones deleted. Production unless "-staging" or "-localdev".
#include <string>

#include "buildenv/buildenv.h"
#include "internal/buildzu/buildzu.h"
#include "runtime/context.h"
#include "runtime/flag.h"
#include "runtime/init.h"
#include "runtime/log.h"

int main(int argc, char** argv) {
  rt::InitProcess();
  rt::FlagSet flags("diskrefresh");
  buildenv::RegisterFlags(&flags);
  flags.Parse(argc, argv);
  buildenv::Environment* env = buildenv::FromFlags();
  rt::Context ctx = rt::Background();
  auto c = buildzu::NewClient(ctx, *env);
  if (!c.ok()) rt::log::Fatal(std::string(c.status().message()));
  if (auto s = (*c)->MakeBasepinDisks(ctx); !s.ok()) rt::log::Fatal(std::string(s.message()));
  return 0;
}
