#include "taskling/vmservice.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "absl/synchronization/mutex.h"
#include "platform/datadir.h"
#include "runtime/chan.h"
#include "runtime/io.h"
#include "runtime/status.h"
#include "runtime/task.h"
#include "settings/settings.h"
#include "taskling/internal.h"

namespace taskling {
namespace {

settings::Setting kQCEDir("qce.dir", "", "directory of the embedded VM service's instances (default: <data dir>/qce)");

absl::Mutex g_gate_mu;
std::function<void()>* g_gate ABSL_GUARDED_BY(g_gate_mu) = nullptr;

// Names become path elements: no separators, no dot names.
bool ValidName(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string::npos &&
         s.find('\0') == std::string::npos;
}

}  // namespace

LocalVMService::LocalVMService(std::string dir)
    : dir_(dir.empty() ? platform::DataPath(kQCEDir.Get(), "qce") : std::move(dir)) {}

absl::Status LocalVMService::AddInstance(const std::string& project, const std::string& zone,
                                         const std::string& instance) {
  if (!ValidName(project) || !ValidName(zone) || !ValidName(instance)) {
    return absl::InvalidArgumentError("qce: invalid project, zone or instance name");
  }
  std::string d = absl::StrCat(dir_, "/", project, "/", zone);
  RT_RETURN_IF_ERROR(platform::MakeDirs(d));
  return rt::WriteFileAtomic(d + "/" + instance, instance + "\n");
}

absl::Status LocalVMService::DeleteInstance(const rt::Context& ctx, const std::string& project,
                                            const std::string& zone, const std::string& instance) {
  RT_RETURN_IF_ERROR(ctx.Err());
  if (!ValidName(project) || !ValidName(zone) || !ValidName(instance)) {
    return absl::InvalidArgumentError("qce: invalid project, zone or instance name");
  }
  std::string p = absl::StrJoin({dir_, project, zone, instance}, "/");
  if (unlink(p.c_str()) != 0) {
    if (errno == ENOENT) {
      return absl::NotFoundError(
          absl::StrCat("qce: instance ", instance, " of project ", project, " in zone ", zone, " not found"));
    }
    return rt::ErrnoError(errno, "qce: delete " + p);
  }
  return absl::OkStatus();
}

void SetQCEGate(std::function<void()> gate) {
  absl::MutexLock l(&g_gate_mu);
  delete g_gate;
  g_gate = gate ? new std::function<void()>(std::move(gate)) : nullptr;
}

absl::Status DestroyVM(std::shared_ptr<VMService> svc, const std::string& project, const std::string& zone,
                       const std::string& instance) {
  std::function<void()> gate;
  {
    absl::MutexLock l(&g_gate_mu);
    if (g_gate != nullptr) gate = *g_gate;
  }
  if (svc == nullptr) return absl::FailedPreconditionError("qce: no VM service");
  if (gate) gate();
  return svc->DeleteInstance(rt::Background(), project, zone, instance);
}

absl::Status DestroyVM(const std::shared_ptr<Client>& c, std::shared_ptr<VMService> svc, const std::string& project,
                       const std::string& zone, const std::string& instance) {
  enum Which { kDelete, kClose };
  struct Done {
    Which which;
    absl::Status err;
  };
  auto ch = std::make_shared<rt::Chan<Done>>(2);
  rt::Spawn([ch, svc, project, zone, instance] {
    ch->Send(Done{kDelete, DestroyVM(svc, project, zone, instance)}).IgnoreError();
  });
  rt::Spawn([ch, c] { ch->Send(Done{kClose, c->Close()}).IgnoreError(); });
  bool deleted = false, closed = false;
  absl::Status err;
  absl::Time deadline = absl::Now() + internal::GetTiming().destroy;
  while (!deleted || !closed) {
    bool timeout = false;
    rt::Select()
        .Recv(*ch,
              [&](std::optional<Done> d) {
                if (!d) return;
                (d->which == kDelete ? deleted : closed) = true;
                if (!d->err.ok()) err = d->err;
              })
        .After(deadline - absl::Now(), [&] { timeout = true; })
        .Wait();
    if (!timeout) continue;
    std::vector<std::string> parts;
    if (!closed) parts.push_back("timeout asking taskling to shut down");
    if (!deleted) parts.push_back("timeout asking QCE to delete builder VM");
    return absl::DeadlineExceededError(absl::StrJoin(parts, " and "));
  }
  return err;
}

}  // namespace taskling
