#include "cmd/coordinator/poolchoice.h"

#include "buildenv/buildenv.h"
#include "dashboard/hosts.h"
#include "runtime/format.h"
#include "runtime/log.h"

namespace coordinator {

pool::Taskling* poolForConf(const dashboard::HostConfig* conf) {
  if (conf == nullptr) rt::log::Fatal("nil conf");
  if (conf->IsVM()) return pool::QCEPool();
  if (conf->IsContainer()) {
    const pool::SharedState& sh = pool::Shared();
    if (sh.buildEnv != nullptr && !sh.buildEnv->PreferContainersOnPodnix && sh.kubeErr.ok()) {
      return pool::KubePool();
    }
    return pool::QCEPool();
  }
  if (conf->IsReverse) return pool::ReversePool();
  rt::log::Fatalf("no taskling pool for host type %s", rt::Quote(conf->HostType));
}

}  // namespace coordinator
