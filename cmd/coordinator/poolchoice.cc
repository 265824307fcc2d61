/*
 * Picks the machine pool for a host type, testing for VM, then container, then reverse; a type
 * that is none of these ends the process.
 */
#include "cmd/coordinator/poolchoice.h"

#include "buildenv/buildenv.h"
#include "dashboard/hosts.h"
#include "runtime/format.h"
#include "runtime/log.h"

namespace coordinator {

pool::Taskling* poolForConf(const pool::Pools& pools, const pool::SharedState* sh, const dashboard::HostConfig* conf) {
  if (conf == nullptr) rt::log::Fatal("nil conf");
  if (conf->IsVM()) return pools.qce;
  if (conf->IsContainer()) {
    // All four conditions must hold for kube; with sh null, for example, a container goes to qce.
    if (sh != nullptr && sh->buildEnv != nullptr && !sh->buildEnv->PreferContainersOnPodnix && sh->kubeErr.ok()) {
      return pools.kube;
    }
    return pools.qce;
  }
  if (conf->IsReverse) return pools.reverse;
  rt::log::Fatalf("no taskling pool for host type %s", rt::Quote(conf->HostType));
}

}  // namespace coordinator
