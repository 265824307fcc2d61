// Which machine pool serves a host type.
#ifndef ZU_CMD_COORDINATOR_POOLCHOICE_H_
#define ZU_CMD_COORDINATOR_POOLCHOICE_H_

#include "internal/coordinator/pool/pool.h"

namespace dashboard {
struct HostConfig;
}  // namespace dashboard

namespace coordinator {

// The pool of pools for a host type's row: the VM pool for a VM image; for a
// container image the container pool when the environment in force (sh's;
// sh may be null) does not prefer containers on VMs and the cluster started
// (sh->kubeErr OK), else the VM pool (also before the environment is
// chosen); the reverse pool for a reverse host type. A null row stops the
// program ("nil conf"), and so does a row of none of the three kinds ("no
// taskling pool for host type %q"). Reads start-up state only; takes no lock.
pool::Taskling* poolForConf(const pool::Pools& pools, const pool::SharedState* sh, const dashboard::HostConfig* conf);

}  // namespace coordinator

#endif  // ZU_CMD_COORDINATOR_POOLCHOICE_H_
