// rerunner clears failed post-submit results of the main repository on the
// results dashboard, so that the coordinator builds them again. Failures are
// picked by builder, commit, log hash, a text in the log, or as flaky.
#ifndef ZU_CMD_RERUNNER_RERUNNER_H_
#define ZU_CMD_RERUNNER_RERUNNER_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/synchronization/mutex.h"
#include "runtime/clock.h"
#include "runtime/http/client.h"

namespace protos {
class CoordinatorClient;
}  // namespace protos

namespace rerunner {

struct Failure {
  std::string Builder;
  std::string Hash;
  std::string LogURL;
};
// The record with each field's name before its value: "{Builder:b Hash:h LogURL:u}".
std::string Format(const Failure& f);

struct Options {
  std::string masterkey;
  std::string key;
  std::string builder;
  std::string hash;
  bool redoFlaky = false;
  std::string builderPrefix;
  std::string loghash;
  bool sendmaster = false;
  std::string branch = "master";
  std::string substr;
  std::string grpcHost;
  // Whether a -builder value names a builder of the farm; a run that names
  // one it does not know fails at once, naming it. Null: every name is.
  std::function<bool(const std::string&)> knownBuilder;
};

// The texts that mark a failure log as a failure of the machine or the
// network rather than of the code, in the order they are searched.
extern const std::vector<std::string> flakePhrases;
bool isFlaky(const std::string& log);

// One run against the dashboard at opts.builderPrefix. Every method's error
// is the line that ends the process; results cleared before it stay cleared.
// With coordinator set (the -grpc-host connection; not owned), results are
// cleared through the coordinator's ClearResults instead of the dashboard's
// "/clear-results"; the failure list and the logs still come from the
// dashboard.
class Rerunner {
 public:
  Rerunner(Options opts, rt::http::Client* client, rt::Clock& clock = rt::RealClock(),
           protos::CoordinatorClient* coordinator = nullptr);

  absl::Status Run();

  absl::StatusOr<std::vector<Failure>> failures();
  absl::Status foreachFailure(const std::function<absl::Status(const Failure&, const std::string& log)>& fn);
  absl::StatusOr<std::string> fullHash(const std::string& hash);
  absl::Status wipe(const std::string& builder, const std::string& hash);
  // Up to 10 calls of ClearResults with the builder's key: a time-out is
  // retried at once, a conflicting store transaction after a second; any
  // other failure, and ten failed calls, is an error.
  absl::Status grpcWipe(const std::string& builder, const std::string& hash);
  absl::StatusOr<std::string> builderKey(const std::string& builder);
  // The key from the master-key file, if it names one that can be read.
  std::optional<std::string> builderKeyFromMaster(const std::string& builder);

 private:
  Options opts_;
  rt::http::Client* client_;
  rt::Clock& clock_;
  protos::CoordinatorClient* coordinator_;
  absl::Mutex mu_;
  std::optional<std::vector<Failure>> cache_ ABSL_GUARDED_BY(mu_);
};

}  // namespace rerunner

#endif  // ZU_CMD_RERUNNER_RERUNNER_H_
