// The embedded VM service: one file per instance.
#include <unistd.h>

#include <cerrno>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "platform/datadir.h"
#include "platform/vmservice/vmservice.h"
#include "runtime/io.h"
#include "runtime/status.h"
#include "settings/settings.h"

namespace platform::vmservice {
namespace {

settings::Setting kQCEDir("qce.dir", "", "directory of the embedded VM service's instances (default: <data dir>/qce)");

}  // namespace

LocalVMService::LocalVMService(std::string dir)
    : dir_(dir.empty() ? platform::DataPath(kQCEDir.Get(), "qce") : std::move(dir)) {}

absl::Status LocalVMService::AddInstance(const std::string& project, const std::string& zone,
                                         const std::string& instance) {
  RT_RETURN_IF_ERROR(ValidateNames(project, zone, instance));
  std::string d = absl::StrCat(dir_, "/", project, "/", zone);
  RT_RETURN_IF_ERROR(platform::MakeDirs(d));
  return rt::WriteFileAtomic(d + "/" + instance, instance + "\n");
}

absl::Status LocalVMService::DeleteInstance(const rt::Context& ctx, const std::string& project,
                                            const std::string& zone, const std::string& instance) {
  RT_RETURN_IF_ERROR(ctx.Err());
  RT_RETURN_IF_ERROR(ValidateNames(project, zone, instance));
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

}  // namespace platform::vmservice
