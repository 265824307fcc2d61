/*
 * Registers the environment switches at most once per process and maps their parsed values to an
 * Environment; callers register, parse, then call FromFlags.
 */
#include "buildenv/buildenv.h"
#include "runtime/flag.h"
#include "runtime/log.h"

namespace buildenv {
namespace {

// Command-line state; written before the program starts its tasks.
bool registeredFlags = false;
bool stagingFlag = false;
bool localDevFlag = false;

}  // namespace

void RegisterStagingFlag(rt::FlagSet* flags) {
  if (registeredFlags) rt::log::Fatal("duplicate call to RegisterFlags or RegisterStagingFlag");
  flags->Bool(&stagingFlag, "staging", false, "use the staging build coordinator and tasklings");
  registeredFlags = true;
}

void RegisterFlags(rt::FlagSet* flags) {
  if (registeredFlags) rt::log::Fatal("duplicate call to RegisterFlags or RegisterStagingFlag");
  flags->Bool(&localDevFlag, "localdev", false, "use the localhost in-development coordinator");
  // registeredFlags is left for this call to set; setting it beforehand would trip the duplicate
  // check inside.
  RegisterStagingFlag(flags);
}

Environment* FromFlags() {
  if (!registeredFlags) rt::log::Fatal("FromFlags called without RegisterFlags");
  // -localdev wins over -staging, whichever comes first on the command line.
  if (localDevFlag) return Development();
  if (stagingFlag) return Staging();
  return Production();
}

}  // namespace buildenv
