// The records of the cluster's core API (version v1) that the system sends
// and receives, with their JSON keys, and the API's time and int-or-string
// values. Only the fields listed here are kept; other members of the API's
// objects are dropped when decoding.
//
//   api::Pod pod;
//   pod.Kind = "Pod"; pod.APIVersion = "v1";
//   pod.ObjectMeta.Name = "taskling-x";
//   std::string body = rt::json::Marshal(pod);
//   absl::Status s = rt::json::Unmarshal(body, &pod);
//
// A field marked "omitted when empty" below is left out of the JSON when it
// holds "", 0, false, an absent value or an empty list or map; nested
// records (and Time) are always written.
#ifndef ZU_PLATFORM_KUBEAPI_API_TYPES_H_
#define ZU_PLATFORM_KUBEAPI_API_TYPES_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "platform/kubeapi/api/quantity.h"
#include "runtime/json/json.h"

namespace api {

// A point in time of an API record. The zero time is written as null.
struct Time {
  absl::Time t = absl::InfinitePast();  // InfinitePast: the zero time

  static Time Of(absl::Time t) { return Time{t}; }
  bool IsZero() const { return t == absl::InfinitePast(); }
  // The zero time is the smallest absl::Time, so it comes before any set time but not before
  // itself.
  bool Before(const Time& u) const { return t < u.t; }
  // Compares at full precision: 12:00:00.4 differs from the 12:00:00 it becomes after a trip
  // through JSON, so such comparisons need Rfc3339Copy on the original first.
  bool Equal(const Time& u) const { return t == u.t; }
  // The time with the fraction of a second dropped.
  api::Time Rfc3339Copy() const;
  // null for the zero time, else "YYYY-MM-DDTHH:MM:SSZ" (UTC, whole seconds).
  std::string MarshalJSON() const;
  absl::Status UnmarshalJSON(std::string_view bytes);
};
void RtJsonWrite(rt::json::Writer& w, const Time& t);
absl::Status RtJsonRead(const rt::json::Value& v, Time* t);

// A number or a text (a port number or name).
struct IntOrString {
  // Selects which of the two values counts. The default is the number 0, not an unset state, so an
  // untouched port is written as 0.
  int Kind = 0;  // 0: IntVal; 1: StrVal
  int64_t IntVal = 0;
  std::string StrVal{};

  // The braces fill Kind, IntVal and StrVal by position, so this and FromString depend on the
  // order in which the members are declared.
  static IntOrString FromInt(int64_t v) { return {0, v, ""}; }
  static IntOrString FromString(std::string s) { return {1, 0, std::move(s)}; }
  // StrVal for kind 1, else the decimal IntVal.
  std::string String() const;
  // Fails with "impossible IntOrString.Kind" for a kind other than 0 or 1.
  absl::StatusOr<std::string> MarshalJSON() const;
  // A string sets Kind and StrVal, an integer sets Kind and IntVal; the other value is left over
  // from before, so check Kind before using either.
  absl::Status UnmarshalJSON(std::string_view bytes);
};
void RtJsonWrite(rt::json::Writer& w, const IntOrString& v);
absl::Status RtJsonRead(const rt::json::Value& v, IntOrString* out);

using UID = std::string;
using StorageMedium = std::string;
using Protocol = std::string;
using URIScheme = std::string;
using PullPolicy = std::string;
using Capability = std::string;
using ConditionStatus = std::string;
using PodPhase = std::string;
using PodConditionType = std::string;
using RestartPolicy = std::string;
using DNSPolicy = std::string;
using NodePhase = std::string;
using NodeConditionType = std::string;
using NodeAddressType = std::string;

// The phase type is a plain std::string, so a decoded phase can be a text outside these four, and
// a new pod starts with an empty one.
inline constexpr char kPodPending[] = "Pending";
inline constexpr char kPodRunning[] = "Running";
inline constexpr char kPodSucceeded[] = "Succeeded";
inline constexpr char kPodFailed[] = "Failed";
inline constexpr char kRestartPolicyNever[] = "Never";
inline constexpr char kPullAlways[] = "Always";
inline constexpr char kProtocolTCP[] = "TCP";

// ---- Metadata ----

struct TypeMeta {
  std::string Kind;        // "kind", omitted when empty
  std::string APIVersion;  // "apiVersion", omitted when empty
};

struct ListMeta {
  std::string SelfLink{};
  std::string ResourceVersion{};
};

struct ObjectMeta {
  std::string Name{};
  std::string GenerateName{};
  std::string Namespace{};
  std::string SelfLink{};
  // The api:: prefix is needed because the member has its type's name and hides it inside the
  // struct; the same pattern recurs below.
  api::UID UID{};
  std::string ResourceVersion{};
  int64_t Generation = 0;
  api::Time CreationTimestamp{};
  std::optional<api::Time> DeletionTimestamp{};
  std::optional<int64_t> DeletionGracePeriodSeconds{};
  std::map<std::string, std::string> Labels{};
  std::map<std::string, std::string> Annotations{};
};

struct LocalObjectReference {
  std::string Name{};
};

struct ObjectFieldSelector {
  std::string APIVersion{};
  std::string FieldPath{};
};

// ---- Volumes ----

struct HostPathVolumeSource {
  std::string Path{};
};
// With Medium empty this still has to be emplaced in VolumeSource: the presence of the record, not
// its content, picks the volume kind.
struct EmptyDirVolumeSource {
  api::StorageMedium Medium{};
};
struct QCEPersistentDiskVolumeSource {
  std::string PDName{};
  std::string FSType{};
  // 0 is left out of the JSON, so a decoded 0 may mean that the key was missing.
  int Partition = 0;
  bool ReadOnly = false;
};
struct AWSElasticBlockStoreVolumeSource {
  std::string VolumeID{};
  std::string FSType{};
  int Partition = 0;
  bool ReadOnly = false;
};
struct GitRepoVolumeSource {
  std::string Repository{};
  std::string Revision{};
};
struct SecretVolumeSource {
  std::string SecretName{};
};
struct NFSVolumeSource {
  std::string Server{};
  std::string Path{};
  bool ReadOnly = false;
};
struct ISCSIVolumeSource {
  std::string TargetPortal{};
  std::string IQN{};
  int Lun = 0;
  std::string FSType{};
  bool ReadOnly = false;
};
struct GlusterfsVolumeSource {
  std::string EndpointsName{};
  std::string Path{};
  bool ReadOnly = false;
};
struct PersistentVolumeClaimVolumeSource {
  std::string ClaimName{};
  bool ReadOnly = false;
};
struct RBDVolumeSource {
  std::vector<std::string> CephMonitors{};
  std::string RBDImage{};
  std::string FSType{};
  std::string RBDPool{};
  std::string RadosUser{};
  std::string Keyring{};
  std::optional<LocalObjectReference> SecretRef{};
  bool ReadOnly = false;
};
struct CinderVolumeSource {
  std::string VolumeID{};
  std::string FSType{};
  bool ReadOnly = false;
};
struct CephFSVolumeSource {
  std::vector<std::string> Monitors{};
  std::string User{};
  std::string SecretFile{};
  std::optional<LocalObjectReference> SecretRef{};
  bool ReadOnly = false;
};
struct DownwardAPIVolumeFile {
  std::string Path{};
  ObjectFieldSelector FieldRef{};
};
struct DownwardAPIVolumeSource {
  std::vector<DownwardAPIVolumeFile> Items{};
};

// Filling one of the optionals chooses the kind of volume. The type does not enforce a single
// choice: code that fills a second one without resetting the first sends both.
struct VolumeSource {
  std::optional<HostPathVolumeSource> HostPath{};
  std::optional<EmptyDirVolumeSource> EmptyDir{};
  std::optional<QCEPersistentDiskVolumeSource> QCEPersistentDisk{};
  std::optional<AWSElasticBlockStoreVolumeSource> AWSElasticBlockStore{};
  std::optional<GitRepoVolumeSource> GitRepo{};
  std::optional<SecretVolumeSource> Secret{};
  std::optional<NFSVolumeSource> NFS{};
  std::optional<ISCSIVolumeSource> ISCSI{};
  std::optional<GlusterfsVolumeSource> Glusterfs{};
  std::optional<PersistentVolumeClaimVolumeSource> PersistentVolumeClaim{};
  std::optional<RBDVolumeSource> RBD{};
  std::optional<CinderVolumeSource> Cinder{};
  std::optional<CephFSVolumeSource> CephFS{};
  std::optional<DownwardAPIVolumeSource> DownwardAPI{};
};

// The source's members appear in the volume's own object.
struct Volume : VolumeSource {
  // With Name "tmp" and an emplaced EmptyDir the volume becomes {"name":"tmp","emptyDir":{}}, with
  // no separate object for the base.
  std::string Name{};
};

// ---- Containers ----

struct ContainerPort {
  std::string Name{};
  int HostPort = 0;
  // A member may share the struct's name only while the struct has no declared constructor, so
  // keep this an aggregate.
  int ContainerPort = 0;
  api::Protocol Protocol{};
  std::string HostIP{};
};

struct EnvVarSource {
  std::optional<ObjectFieldSelector> FieldRef{};
};

struct EnvVar {
  std::string Name{};
  // An empty Value is left out of the JSON, so a variable set to "" looks the same there as one
  // with no value.
  std::string Value{};
  std::optional<EnvVarSource> ValueFrom{};
};

struct ResourceRequirements {
  // Keyed by resource name, for example kResourceCPU with the quantity 500m; a missing key means
  // that there is no entry, not a quantity of zero.
  ResourceList Limits{};
  ResourceList Requests{};
};

struct VolumeMount {
  std::string Name{};
  bool ReadOnly = false;
  std::string MountPath{};
};

struct ExecAction {
  std::vector<std::string> Command{};
};
struct HTTPGetAction {
  std::string Path{};
  IntOrString Port{};
  std::string Host{};
  api::URIScheme Scheme{};
};
struct TCPSocketAction {
  IntOrString Port{};
};
// Used in two ways: as the base of Probe, where its members merge into the probe's object, and as
// a nested object under the two Lifecycle keys.
struct Handler {
  std::optional<ExecAction> Exec{};
  std::optional<HTTPGetAction> HTTPGet{};
  std::optional<TCPSocketAction> TCPSocket{};
};
// The handler's members appear in the probe's own object.
struct Probe : Handler {
  int64_t InitialDelaySeconds = 0;
  int64_t TimeoutSeconds = 0;
};
struct Lifecycle {
  std::optional<Handler> PostStart{};
  std::optional<Handler> PreStop{};
};

struct Capabilities {
  std::vector<Capability> Add{};
  std::vector<Capability> Drop{};
};
struct SELinuxOptions {
  std::string User{};
  std::string Role{};
  std::string Type{};
  std::string Level{};
};
struct SecurityContext {
  std::optional<api::Capabilities> Capabilities{};
  // Three states: absent, false and true. RunAsNonRoot below has just two, and its false is left
  // out of the JSON.
  std::optional<bool> Privileged{};
  std::optional<api::SELinuxOptions> SELinuxOptions{};
  std::optional<int64_t> RunAsUser{};
  bool RunAsNonRoot = false;
};

struct Container {
  std::string Name{};
  std::string Image{};
  std::vector<std::string> Command{};
  std::vector<std::string> Args{};
  std::string WorkingDir{};
  std::vector<ContainerPort> Ports{};
  std::vector<EnvVar> Env{};
  // A plain nested record, so the key "resources" is written even when both of its maps are empty.
  ResourceRequirements Resources{};
  std::vector<VolumeMount> VolumeMounts{};
  std::optional<Probe> LivenessProbe{};
  std::optional<Probe> ReadinessProbe{};
  std::optional<api::Lifecycle> Lifecycle{};
  std::string TerminationMessagePath{};
  api::PullPolicy ImagePullPolicy{};
  std::optional<api::SecurityContext> SecurityContext{};
  bool Stdin = false;
  bool TTY = false;
};

// ---- Pods ----

struct PodSpec {
  std::vector<Volume> Volumes{};
  std::vector<Container> Containers{};
  api::RestartPolicy RestartPolicy{};
  std::optional<int64_t> TerminationGracePeriodSeconds{};
  std::optional<int64_t> ActiveDeadlineSeconds{};
  api::DNSPolicy DNSPolicy{};
  std::map<std::string, std::string> NodeSelector{};
  std::string ServiceAccountName{};
  // Has its own key, "serviceAccount", next to "serviceAccountName"; nothing here copies one to
  // the other, so code that needs both must set both.
  std::string DeprecatedServiceAccount{};
  std::string NodeName{};
  bool HostNetwork = false;
  std::vector<LocalObjectReference> ImagePullSecrets{};
};

struct PodCondition {
  api::PodConditionType Type{};
  api::ConditionStatus Status{};
};

struct ContainerStateWaiting {
  std::string Reason{};
};
struct ContainerStateRunning {
  api::Time StartedAt{};
};
struct ContainerStateTerminated {
  int ExitCode = 0;
  int Signal = 0;
  std::string Reason{};
  std::string Message{};
  api::Time StartedAt{};
  api::Time FinishedAt{};
  std::string ContainerID{};
};
// A fresh value has none of the three set and is written as {}. Test an optional before using it,
// as dereferencing an absent one is undefined behavior.
struct ContainerState {
  std::optional<ContainerStateWaiting> Waiting{};
  std::optional<ContainerStateRunning> Running{};
  std::optional<ContainerStateTerminated> Terminated{};
};

struct ContainerStatus {
  std::string Name{};
  ContainerState State{};
  // A whole ContainerState rather than the terminated record, so the previous run's exit code is
  // at LastTerminationState.Terminated->ExitCode, if Terminated is present.
  ContainerState LastTerminationState{};
  bool Ready = false;
  int RestartCount = 0;
  std::string Image{};
  std::string ImageID{};
  std::string ContainerID{};
};

struct PodStatus {
  api::PodPhase Phase{};
  std::vector<PodCondition> Conditions{};
  std::string Message{};
  std::string Reason{};
  std::string HostIP{};
  std::string PodIP{};
  std::optional<api::Time> StartTime{};
  std::vector<ContainerStatus> ContainerStatuses{};
};

// Kind and APIVersion start empty and are not filled in from the C++ type, so a sender sets them
// itself.
struct Pod : TypeMeta {
  api::ObjectMeta ObjectMeta{};
  PodSpec Spec{};
  PodStatus Status{};
};

// Items hold complete Pods with a Kind and APIVersion of their own, which may be empty even when
// the list's are set.
struct PodList : TypeMeta {
  api::ListMeta ListMeta{};
  std::vector<Pod> Items{};
};

// ---- Nodes ----

struct NodeSpec {
  std::string PodCIDR{};
  std::string ExternalID{};
  std::string ProviderID{};
  bool Unschedulable = false;
};
struct NodeCondition {
  api::NodeConditionType Type{};
  api::ConditionStatus Status{};
  api::Time LastHeartbeatTime{};
  api::Time LastTransitionTime{};
  std::string Reason{};
  std::string Message{};
};
struct NodeAddress {
  api::NodeAddressType Type{};
  std::string Address{};
};
struct NodeSystemInfo {
  std::string MachineID{};
  std::string SystemUUID{};
  std::string BootID{};
  std::string KernelVersion{};
  std::string OsImage{};
  std::string ContainerRuntimeVersion{};
  std::string KubeletVersion{};
  std::string KubeProxyVersion{};
};
struct NodeStatus {
  // Amounts are exact quantities, not plain numbers: take Value() for whole units, which rounds
  // 1500m up to 2, or MilliValue() for 1500.
  ResourceList Capacity{};
  api::NodePhase Phase{};
  std::vector<NodeCondition> Conditions{};
  std::vector<NodeAddress> Addresses{};
  NodeSystemInfo NodeInfo{};
};
struct Node : TypeMeta {
  api::ObjectMeta ObjectMeta{};
  NodeSpec Spec{};
  NodeStatus Status{};
};
struct NodeList : TypeMeta {
  api::ListMeta ListMeta{};
  std::vector<Node> Items{};
};

// ---- Service endpoints ----

struct ObjectReference {
  // Repeats kind and apiVersion as its own members instead of deriving from TypeMeta; they
  // describe the object pointed to, not this record.
  std::string Kind{};
  std::string Namespace{};
  std::string Name{};
  api::UID UID{};
  std::string APIVersion{};
  std::string ResourceVersion{};
  std::string FieldPath{};
};
struct EndpointAddress {
  std::string IP{};
  std::optional<ObjectReference> TargetRef{};
};
struct EndpointPort {
  std::string Name{};
  int Port = 0;
  api::Protocol Protocol{};
};
// The endpoints are the combinations of both lists: 2 addresses with 2 ports stand for 4
// endpoints. Addresses that serve different ports need subsets of their own.
struct EndpointSubset {
  std::vector<EndpointAddress> Addresses{};
  std::vector<EndpointPort> Ports{};
};
struct Endpoints : TypeMeta {
  api::ObjectMeta ObjectMeta{};
  std::vector<EndpointSubset> Subsets{};
};

}  // namespace api

#include "platform/kubeapi/api/types_json.h"  // the member tables

#endif  // ZU_PLATFORM_KUBEAPI_API_TYPES_H_
