// The embedded deployment-template service: deployments and operations as
// files under a directory.
#include <unistd.h>

#include "absl/strings/str_cat.h"
#include "platform/datadir.h"
#include "platform/stackloom/stackloom.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/random.h"
#include "runtime/status.h"

namespace platform::stackloom {

// The keys here are the format of the operation files that InsertDeployment writes and
// GetOperation reads back, so a renamed key no longer matches records already on disk. The status
// message is left out of the file while it is empty.
RT_JSON_RECORD(Operation, Field("name", &R::Name), Field("operationType", &R::OperationType),
               Field("targetLink", &R::TargetLink), Field("status", &R::Status),
               Field("statusMessage", &R::StatusMessage, kOmitEmpty));

LocalStackloom::LocalStackloom(std::string dir) : dir_(std::move(dir)) {}

// Writes two files and returns the operation as PENDING. The refusal of a taken name goes only
// into the stored record, so the caller learns of it from GetOperation, not from this result.
absl::StatusOr<Operation> LocalStackloom::InsertDeployment(const rt::Context& ctx, const std::string& project,
                                                           const Deployment& d) {
  RT_RETURN_IF_ERROR(ctx.Err());
  // Both names become path elements below, so they are checked before any directory is made.
  if (!ValidName(project) || !ValidName(d.Name)) {
    return absl::InvalidArgumentError("stackloom: invalid project or deployment name");
  }
  const std::string pdir = absl::StrCat(dir_, "/", project);
  RT_RETURN_IF_ERROR(MakeDirs(pdir + "/deployments"));
  RT_RETURN_IF_ERROR(MakeDirs(pdir + "/operations"));
  Operation op;
  op.Name = "operation-" + rt::RandHex(16);
  op.OperationType = "insert";
  op.TargetLink = absl::StrCat("projects/", project, "/global/deployments/", d.Name);
  op.Status = "PENDING";
  // The existence check and the write that follows must be under one lock, or two inserts of the
  // same name through this object could both find it free.
  absl::MutexLock l(&mu_);
  const std::string dpath = absl::StrCat(pdir, "/deployments/", d.Name, ".yaml");
  // The failure an existing deployment gives, kept for the last stage.
  Operation stored = op;
  if (::access(dpath.c_str(), F_OK) == 0) {
    stored.StatusMessage = absl::StrCat("deployment ", d.Name, " already exists in project ", project);
  } else {
    RT_RETURN_IF_ERROR(rt::WriteFileAtomic(dpath, d.ConfigContent));
  }
  RT_RETURN_IF_ERROR(rt::WriteFileAtomic(absl::StrCat(pdir, "/operations/", op.Name, ".json"),
                                         rt::json::Marshal(stored) + "\n"));
  return op;
}

// Each read moves the stored status one step and returns the step just reached: a file holding
// PENDING is rewritten as RUNNING and RUNNING is returned; the next read gives DONE, and later
// reads leave the file alone.
absl::StatusOr<Operation> LocalStackloom::GetOperation(const rt::Context& ctx, const std::string& project,
                                                       const std::string& name) {
  RT_RETURN_IF_ERROR(ctx.Err());
  if (!ValidName(project) || !ValidName(name)) {
    return absl::InvalidArgumentError("stackloom: invalid project or operation name");
  }
  const std::string path = absl::StrCat(dir_, "/", project, "/operations/", name, ".json");
  absl::MutexLock l(&mu_);
  auto text = rt::ReadFile(path);
  if (!text.ok()) {
    if (absl::IsNotFound(text.status())) {
      return absl::NotFoundError(absl::StrCat("stackloom: operation ", name, " of project ", project, " not found"));
    }
    return text.status();
  }
  Operation op;
  RT_RETURN_IF_ERROR(rt::Prefix("stackloom: reading " + path, rt::json::Unmarshal(*text, &op)));
  // The stored record is the final one, with its status held back until
  // the operation has been seen pending and running.
  Operation seen = op;
  if (op.Status == "PENDING") {
    op.Status = "RUNNING";
    seen = op;
    // Only the returned copy loses the message. The file keeps it, so that the read that reaches
    // DONE can still report it.
    seen.StatusMessage.clear();
  } else if (op.Status == "RUNNING") {
    op.Status = "DONE";
    seen = op;
  } else {
    return op;
  }
  // The new stage is stored before it is returned; if the write fails, the caller gets the error
  // and not a stage that was never recorded.
  RT_RETURN_IF_ERROR(rt::WriteFileAtomic(path, rt::json::Marshal(op) + "\n"));
  return seen;
}

// Reads the file InsertDeployment wrote, without taking the lock; the status of a failed read is
// passed on unchanged.
absl::StatusOr<std::string> LocalStackloom::ReadDeployment(const std::string& project, const std::string& name) const {
  if (!ValidName(project) || !ValidName(name)) {
    return absl::InvalidArgumentError("stackloom: invalid project or deployment name");
  }
  return rt::ReadFile(absl::StrCat(dir_, "/", project, "/deployments/", name, ".yaml"));
}

}  // namespace platform::stackloom
