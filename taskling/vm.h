// Creation of an agent VM on the cloud VM service: StartNewVM inserts one
// instance that boots into a build agent, waits for the insert operation and
// for the agent to answer, and returns an agent Client for it.
//
//   taskling::VMOpts o;
//   o.Zone = "us-central1-a";
//   o.OnInstanceCreated = [&] { created = true; };
//   auto c = taskling::StartNewVM(creds, buildenv::Production(), "taskling-x-rn1234567",
//                                 "host-openbsd-amd64-64", o);
//
// StartNewVM never deletes what it created: after a failure that follows
// the insert request the caller deletes the VM (DestroyVM,
// taskling/vmservice.h). It runs on the caller's thread, and the callbacks
// run there too.
#ifndef ZU_TASKLING_VM_H_
#define ZU_TASKLING_VM_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "buildenv/buildenv.h"
#include "platform/vmservice/vmservice.h"
#include "runtime/clock.h"
#include "runtime/http/http.h"
#include "taskling/client.h"

namespace dashboard {
struct HostConfig;
}  // namespace dashboard

namespace taskling {

// The waits of StartNewVM; tests shorten them or move a fake clock.
struct VMTiming {
  absl::Duration op_poll = absl::Seconds(2);       // between operation polls
  absl::Duration probe_limit = absl::Minutes(5);   // the whole wait for the agent
  absl::Duration probe_pause = absl::Seconds(1);   // after a failed probe
  absl::Duration probe_timeout = absl::Seconds(5); // one probe
  rt::Clock* clock = &rt::RealClock();
};

struct VMOpts {
  std::string Zone;       // "": a random VM zone of the environment
  std::string ProjectID;  // "": the environment's project
  KeyPair TLS;            // empty: a plain-HTTP agent at the internal address
  std::string Description;  // "": "Zu Builder for <host type>"
  // Further metadata attributes, written after the standard ones in the
  // map's order.
  std::map<std::string, std::string> Meta;
  // How long the VM may live from now: 0 means 30 minutes; negative writes
  // no "delete-at" attribute.
  absl::Duration DeleteIn = absl::ZeroDuration();
  std::function<void()> OnInstanceRequested;  // the insert request was accepted
  std::function<void()> OnInstanceCreated;    // the insert operation ended without error
  std::function<void(const platform::vmservice::Instance&)> OnGotInstanceInfo;
  std::function<void(const std::string& url)> OnBeginTasklingProbe;
  // The probe's answer (null on error) and its error.
  std::function<void(const rt::http::Response* res, const absl::Status& err)> OnEndTasklingProbe;
  bool SkipEndpointVerification = false;
  // The VM service to create the VM on; null: the one SetVMService
  // installed, else platform::vmservice::NewClient().
  std::shared_ptr<platform::vmservice::VMService> Service;
  // Called before each request to the VM service; null: the QCEGate hook
  // of taskling/vmservice.h.
  std::function<void()> Gate;
  // The waits of the creation and the agent probe.
  VMTiming Timing;
  // The limits of the returned client.
  taskling::Timing ClientTiming;
};

// Creates the VM, waits for it and its agent, and returns a client of the
// agent (reached at the internal address over plain HTTP on the service's
// agent port, or with TLS at "<external address>:443"). The errors are
// those of the creation steps ("invalid host type %q", "Failed to create
// instance: ...", "Error creating instance: &{...}", "unable to probe
// taskilng at %s after %d attempts", ...). The VM service is opts.Service
// when set.
absl::StatusOr<std::shared_ptr<Client>> StartNewVM(const buildenv::CloudCredentials& creds,
                                                   buildenv::Environment* env, const std::string& instance_name,
                                                   const std::string& host_type, VMOpts opts);

// The metadata items StartNewVM writes for a host (now is the creation
// time, for "delete-at"; opts.DeleteIn is taken after its default).
std::vector<platform::vmservice::MetadataItem> VMMetadata(const dashboard::HostConfig& host,
                                                          const buildenv::Environment& project_env,
                                                          const VMOpts& opts, absl::Time now);

// The container declaration of a container host ("qce-container-declaration").
std::string ContainerDeclaration(const std::string& project, const std::string& container_image);

// The self link of the newest podnix image, cached for 15 minutes of clock.
absl::StatusOr<std::string> PodnixImage(platform::vmservice::VMService& svc, rt::Clock& clock = rt::RealClock());

// The VM service StartNewVM uses (nullptr: the platform's default). Set at
// start-up.
void SetVMService(std::shared_ptr<platform::vmservice::VMService> svc);

namespace internal {
// Forgets the cached podnix image.
void ResetPodnixCache();
}  // namespace internal

}  // namespace taskling

#endif  // ZU_TASKLING_VM_H_
