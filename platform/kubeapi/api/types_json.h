// The JSON member tables of the records of types.h; included by it.
#ifndef ZU_PLATFORM_KUBEAPI_API_TYPES_JSON_H_
#define ZU_PLATFORM_KUBEAPI_API_TYPES_JSON_H_

namespace api {

// Gives each table a type name made from the struct's name: ZU_K(Pod, ...) passes "v1.Pod", so
// renaming a struct changes that name too. A member added in types.h needs an entry here, or it
// stays out of the JSON. The macro is removed at the end because types.h brings this header into
// its users.
#define ZU_K(Rec, ...) RT_JSON_RECORD_NAMED(Rec, "v1." #Rec, __VA_ARGS__)

// Pod, Node, their lists and Endpoints splice these two keys into their top level with Embed
// instead of nesting them under a key.
ZU_K(TypeMeta, Field("kind", &R::Kind, kOmitEmpty), Field("apiVersion", &R::APIVersion, kOmitEmpty));
ZU_K(ListMeta, Field("selfLink", &R::SelfLink, kOmitEmpty),
     Field("resourceVersion", &R::ResourceVersion, kOmitEmpty));
// creationTimestamp lacks kOmitEmpty while DeletionTimestamp is an optional that has it, so a new
// object carries "creationTimestamp":null and no "deletionTimestamp" key.
ZU_K(ObjectMeta, Field("name", &R::Name, kOmitEmpty), Field("generateName", &R::GenerateName, kOmitEmpty),
     Field("namespace", &R::Namespace, kOmitEmpty), Field("selfLink", &R::SelfLink, kOmitEmpty),
     Field("uid", &R::UID, kOmitEmpty), Field("resourceVersion", &R::ResourceVersion, kOmitEmpty),
     Field("generation", &R::Generation, kOmitEmpty), Field("creationTimestamp", &R::CreationTimestamp),
     Field("deletionTimestamp", &R::DeletionTimestamp, kOmitEmpty),
     Field("deletionGracePeriodSeconds", &R::DeletionGracePeriodSeconds, kOmitEmpty),
     Field("labels", &R::Labels, kOmitEmpty), Field("annotations", &R::Annotations, kOmitEmpty));
ZU_K(LocalObjectReference, Field("name", &R::Name, kOmitEmpty));
ZU_K(ObjectFieldSelector, Field("apiVersion", &R::APIVersion, kOmitEmpty), Field("fieldPath", &R::FieldPath));

ZU_K(HostPathVolumeSource, Field("path", &R::Path));
ZU_K(EmptyDirVolumeSource, Field("medium", &R::Medium, kOmitEmpty));
// pdName and fsType are written even when empty, while partition 0 and readOnly false disappear:
// PDName "d1" alone gives {"pdName":"d1","fsType":""}.
ZU_K(QCEPersistentDiskVolumeSource, Field("pdName", &R::PDName), Field("fsType", &R::FSType),
     Field("partition", &R::Partition, kOmitEmpty), Field("readOnly", &R::ReadOnly, kOmitEmpty));
ZU_K(AWSElasticBlockStoreVolumeSource, Field("volumeID", &R::VolumeID), Field("fsType", &R::FSType),
     Field("partition", &R::Partition, kOmitEmpty), Field("readOnly", &R::ReadOnly, kOmitEmpty));
ZU_K(GitRepoVolumeSource, Field("repository", &R::Repository), Field("revision", &R::Revision));
ZU_K(SecretVolumeSource, Field("secretName", &R::SecretName));
ZU_K(NFSVolumeSource, Field("server", &R::Server), Field("path", &R::Path),
     Field("readOnly", &R::ReadOnly, kOmitEmpty));
// lun has no kOmitEmpty, unlike partition in the disk records: 0 is a valid unit number and has to
// reach the receiver.
ZU_K(ISCSIVolumeSource, Field("targetPortal", &R::TargetPortal), Field("iqn", &R::IQN), Field("lun", &R::Lun),
     Field("fsType", &R::FSType), Field("readOnly", &R::ReadOnly, kOmitEmpty));
ZU_K(GlusterfsVolumeSource, Field("endpoints", &R::EndpointsName), Field("path", &R::Path),
     Field("readOnly", &R::ReadOnly, kOmitEmpty));
ZU_K(PersistentVolumeClaimVolumeSource, Field("claimName", &R::ClaimName),
     Field("readOnly", &R::ReadOnly, kOmitEmpty));
// The keys drop the prefixes of the members: CephMonitors is "monitors", RBDImage "image", RBDPool
// "pool", RadosUser "user". secretRef has no kOmitEmpty, so its key is written even when the
// optional is absent; in CephFSVolumeSource the same key is left out then.
ZU_K(RBDVolumeSource, Field("monitors", &R::CephMonitors, kNullEmpty), Field("image", &R::RBDImage),
     Field("fsType", &R::FSType, kOmitEmpty), Field("pool", &R::RBDPool), Field("user", &R::RadosUser),
     Field("keyring", &R::Keyring), Field("secretRef", &R::SecretRef), Field("readOnly", &R::ReadOnly, kOmitEmpty));
ZU_K(CinderVolumeSource, Field("volumeID", &R::VolumeID), Field("fsType", &R::FSType, kOmitEmpty),
     Field("readOnly", &R::ReadOnly, kOmitEmpty));
// monitors carries kNullEmpty and not kOmitEmpty, so the key stays in the object when the list is
// empty.
ZU_K(CephFSVolumeSource, Field("monitors", &R::Monitors, kNullEmpty), Field("user", &R::User, kOmitEmpty),
     Field("secretFile", &R::SecretFile, kOmitEmpty), Field("secretRef", &R::SecretRef, kOmitEmpty),
     Field("readOnly", &R::ReadOnly, kOmitEmpty));
ZU_K(DownwardAPIVolumeFile, Field("path", &R::Path), Field("fieldRef", &R::FieldRef));
ZU_K(DownwardAPIVolumeSource, Field("items", &R::Items, kOmitEmpty));
// kOmitEmpty on each source matters: a volume then names just the sources that are filled. Without
// it one volume would list fourteen keys.
ZU_K(VolumeSource, Field("hostPath", &R::HostPath, kOmitEmpty), Field("emptyDir", &R::EmptyDir, kOmitEmpty),
     Field("qcePersistentDisk", &R::QCEPersistentDisk, kOmitEmpty),
     Field("awsElasticBlockStore", &R::AWSElasticBlockStore, kOmitEmpty), Field("gitRepo", &R::GitRepo, kOmitEmpty),
     Field("secret", &R::Secret, kOmitEmpty), Field("nfs", &R::NFS, kOmitEmpty), Field("iscsi", &R::ISCSI, kOmitEmpty),
     Field("glusterfs", &R::Glusterfs, kOmitEmpty),
     Field("persistentVolumeClaim", &R::PersistentVolumeClaim, kOmitEmpty), Field("rbd", &R::RBD, kOmitEmpty),
     Field("cinder", &R::Cinder, kOmitEmpty), Field("cephfs", &R::CephFS, kOmitEmpty),
     Field("downwardAPI", &R::DownwardAPI, kOmitEmpty));
// Embed relies on the inheritance in types.h and puts the source's keys next to "name"; a Field
// would nest them one level too deep for the API.
ZU_K(Volume, Field("name", &R::Name), Embed<VolumeSource>());

ZU_K(ContainerPort, Field("name", &R::Name, kOmitEmpty), Field("hostPort", &R::HostPort, kOmitEmpty),
     Field("containerPort", &R::ContainerPort), Field("protocol", &R::Protocol, kOmitEmpty),
     Field("hostIP", &R::HostIP, kOmitEmpty));
ZU_K(EnvVarSource, Field("fieldRef", &R::FieldRef));
ZU_K(EnvVar, Field("name", &R::Name), Field("value", &R::Value, kOmitEmpty),
     Field("valueFrom", &R::ValueFrom, kOmitEmpty));
// The quantities write themselves as strings: a cpu request of 1.5 comes out as
// {"requests":{"cpu":"1500m"}}, with no "limits" key when that map is empty.
ZU_K(ResourceRequirements, Field("limits", &R::Limits, kOmitEmpty), Field("requests", &R::Requests, kOmitEmpty));
ZU_K(VolumeMount, Field("name", &R::Name), Field("readOnly", &R::ReadOnly, kOmitEmpty),
     Field("mountPath", &R::MountPath));
ZU_K(ExecAction, Field("command", &R::Command, kOmitEmpty));
// port goes through the IntOrString functions, so 8080 is written as a number and "http" as a
// string.
ZU_K(HTTPGetAction, Field("path", &R::Path, kOmitEmpty), Field("port", &R::Port), Field("host", &R::Host, kOmitEmpty),
     Field("scheme", &R::Scheme, kOmitEmpty));
ZU_K(TCPSocketAction, Field("port", &R::Port));
ZU_K(Handler, Field("exec", &R::Exec, kOmitEmpty), Field("httpGet", &R::HTTPGet, kOmitEmpty),
     Field("tcpSocket", &R::TCPSocket, kOmitEmpty));
// Embed reuses the Handler table, so a new action added there shows up in probes and in both
// Lifecycle hooks at once.
ZU_K(Probe, Embed<Handler>(), Field("initialDelaySeconds", &R::InitialDelaySeconds, kOmitEmpty),
     Field("timeoutSeconds", &R::TimeoutSeconds, kOmitEmpty));
ZU_K(Lifecycle, Field("postStart", &R::PostStart, kOmitEmpty), Field("preStop", &R::PreStop, kOmitEmpty));
ZU_K(Capabilities, Field("add", &R::Add, kOmitEmpty), Field("drop", &R::Drop, kOmitEmpty));
ZU_K(SELinuxOptions, Field("user", &R::User, kOmitEmpty), Field("role", &R::Role, kOmitEmpty),
     Field("type", &R::Type, kOmitEmpty), Field("level", &R::Level, kOmitEmpty));
ZU_K(SecurityContext, Field("capabilities", &R::Capabilities, kOmitEmpty),
     Field("privileged", &R::Privileged, kOmitEmpty), Field("seLinuxOptions", &R::SELinuxOptions, kOmitEmpty),
     Field("runAsUser", &R::RunAsUser, kOmitEmpty), Field("runAsNonRoot", &R::RunAsNonRoot, kOmitEmpty));
// name is the one entry without kOmitEmpty. Absent optionals such as the probes leave no key, so
// Name "a" and Image "b" alone give {"name":"a","image":"b","resources":{}}.
ZU_K(Container, Field("name", &R::Name), Field("image", &R::Image, kOmitEmpty),
     Field("command", &R::Command, kOmitEmpty), Field("args", &R::Args, kOmitEmpty),
     Field("workingDir", &R::WorkingDir, kOmitEmpty), Field("ports", &R::Ports, kOmitEmpty),
     Field("env", &R::Env, kOmitEmpty), Field("resources", &R::Resources, kOmitEmpty),
     Field("volumeMounts", &R::VolumeMounts, kOmitEmpty), Field("livenessProbe", &R::LivenessProbe, kOmitEmpty),
     Field("readinessProbe", &R::ReadinessProbe, kOmitEmpty), Field("lifecycle", &R::Lifecycle, kOmitEmpty),
     Field("terminationMessagePath", &R::TerminationMessagePath, kOmitEmpty),
     Field("imagePullPolicy", &R::ImagePullPolicy, kOmitEmpty),
     Field("securityContext", &R::SecurityContext, kOmitEmpty), Field("stdin", &R::Stdin, kOmitEmpty),
     Field("tty", &R::TTY, kOmitEmpty));

// containers is marked kNullEmpty, so a spec without containers still has the key, while an empty
// volumes list leaves none. DeprecatedServiceAccount maps to "serviceAccount" and
// ServiceAccountName to "serviceAccountName"; swapping the two would still compile, as both are
// strings.
ZU_K(PodSpec, Field("volumes", &R::Volumes, kOmitEmpty), Field("containers", &R::Containers, kNullEmpty),
     Field("restartPolicy", &R::RestartPolicy, kOmitEmpty),
     Field("terminationGracePeriodSeconds", &R::TerminationGracePeriodSeconds, kOmitEmpty),
     Field("activeDeadlineSeconds", &R::ActiveDeadlineSeconds, kOmitEmpty),
     Field("dnsPolicy", &R::DNSPolicy, kOmitEmpty), Field("nodeSelector", &R::NodeSelector, kOmitEmpty),
     Field("serviceAccountName", &R::ServiceAccountName, kOmitEmpty),
     Field("serviceAccount", &R::DeprecatedServiceAccount, kOmitEmpty), Field("nodeName", &R::NodeName, kOmitEmpty),
     Field("hostNetwork", &R::HostNetwork, kOmitEmpty), Field("imagePullSecrets", &R::ImagePullSecrets, kOmitEmpty));
ZU_K(PodCondition, Field("type", &R::Type), Field("status", &R::Status));
ZU_K(ContainerStateWaiting, Field("reason", &R::Reason, kOmitEmpty));
ZU_K(ContainerStateRunning, Field("startedAt", &R::StartedAt));
// exitCode is written even when 0, so a successful end is stated outright; signal 0 is left out.
// The two times are null when unset.
ZU_K(ContainerStateTerminated, Field("exitCode", &R::ExitCode), Field("signal", &R::Signal, kOmitEmpty),
     Field("reason", &R::Reason, kOmitEmpty), Field("message", &R::Message, kOmitEmpty),
     Field("startedAt", &R::StartedAt), Field("finishedAt", &R::FinishedAt),
     Field("containerID", &R::ContainerID, kOmitEmpty));
ZU_K(ContainerState, Field("waiting", &R::Waiting, kOmitEmpty), Field("running", &R::Running, kOmitEmpty),
     Field("terminated", &R::Terminated, kOmitEmpty));
// LastTerminationState maps to "lastState". false and 0 are written for ready and restartCount, so
// a status shows explicitly that a container is not ready or has had no restarts.
ZU_K(ContainerStatus, Field("name", &R::Name), Field("state", &R::State),
     Field("lastState", &R::LastTerminationState), Field("ready", &R::Ready),
     Field("restartCount", &R::RestartCount), Field("image", &R::Image), Field("imageID", &R::ImageID),
     Field("containerID", &R::ContainerID, kOmitEmpty));
ZU_K(PodStatus, Field("phase", &R::Phase, kOmitEmpty), Field("conditions", &R::Conditions, kOmitEmpty),
     Field("message", &R::Message, kOmitEmpty), Field("reason", &R::Reason, kOmitEmpty),
     Field("hostIP", &R::HostIP, kOmitEmpty), Field("podIP", &R::PodIP, kOmitEmpty),
     Field("startTime", &R::StartTime, kOmitEmpty), Field("containerStatuses", &R::ContainerStatuses, kOmitEmpty));
// A Pod with nothing set but Kind and APIVersion still has "metadata", "spec" and "status"
// objects, since these are plain records without kOmitEmpty.
ZU_K(Pod, Embed<TypeMeta>(), Field("metadata", &R::ObjectMeta), Field("spec", &R::Spec),
     Field("status", &R::Status));
// kNullEmpty keeps "items" present for an empty list, and "metadata" is here a ListMeta, not an
// ObjectMeta.
ZU_K(PodList, Embed<TypeMeta>(), Field("metadata", &R::ListMeta), Field("items", &R::Items, kNullEmpty));

ZU_K(NodeSpec, Field("podCIDR", &R::PodCIDR, kOmitEmpty), Field("externalID", &R::ExternalID, kOmitEmpty),
     Field("providerID", &R::ProviderID, kOmitEmpty), Field("unschedulable", &R::Unschedulable, kOmitEmpty));
ZU_K(NodeCondition, Field("type", &R::Type), Field("status", &R::Status),
     Field("lastHeartbeatTime", &R::LastHeartbeatTime), Field("lastTransitionTime", &R::LastTransitionTime),
     Field("reason", &R::Reason, kOmitEmpty), Field("message", &R::Message, kOmitEmpty));
ZU_K(NodeAddress, Field("type", &R::Type), Field("address", &R::Address));
// No entry has kOmitEmpty, so the eight keys are written even for a default record, each as "".
ZU_K(NodeSystemInfo, Field("machineID", &R::MachineID), Field("systemUUID", &R::SystemUUID),
     Field("bootID", &R::BootID), Field("kernelVersion", &R::KernelVersion), Field("osImage", &R::OsImage),
     Field("containerRuntimeVersion", &R::ContainerRuntimeVersion), Field("kubeletVersion", &R::KubeletVersion),
     Field("kubeProxyVersion", &R::KubeProxyVersion));
// capacity is read through the Quantity reader, which takes strings and numbers; a null amount is
// an error there, not a zero.
ZU_K(NodeStatus, Field("capacity", &R::Capacity, kOmitEmpty), Field("phase", &R::Phase, kOmitEmpty),
     Field("conditions", &R::Conditions, kOmitEmpty), Field("addresses", &R::Addresses, kOmitEmpty),
     Field("nodeInfo", &R::NodeInfo));
ZU_K(Node, Embed<TypeMeta>(), Field("metadata", &R::ObjectMeta), Field("spec", &R::Spec),
     Field("status", &R::Status));
ZU_K(NodeList, Embed<TypeMeta>(), Field("metadata", &R::ListMeta), Field("items", &R::Items, kNullEmpty));

// Each entry is left out when empty, so a reference with Kind "Pod" and Name "a" gives
// {"kind":"Pod","name":"a"}.
ZU_K(ObjectReference, Field("kind", &R::Kind, kOmitEmpty), Field("namespace", &R::Namespace, kOmitEmpty),
     Field("name", &R::Name, kOmitEmpty), Field("uid", &R::UID, kOmitEmpty),
     Field("apiVersion", &R::APIVersion, kOmitEmpty), Field("resourceVersion", &R::ResourceVersion, kOmitEmpty),
     Field("fieldPath", &R::FieldPath, kOmitEmpty));
ZU_K(EndpointAddress, Field("ip", &R::IP), Field("targetRef", &R::TargetRef, kOmitEmpty));
ZU_K(EndpointPort, Field("name", &R::Name, kOmitEmpty), Field("port", &R::Port),
     Field("protocol", &R::Protocol, kOmitEmpty));
ZU_K(EndpointSubset, Field("addresses", &R::Addresses, kOmitEmpty), Field("ports", &R::Ports, kOmitEmpty));
// subsets stays present when empty, while a subset's own empty lists are left out, so one with no
// address has just "ports".
ZU_K(Endpoints, Embed<TypeMeta>(), Field("metadata", &R::ObjectMeta), Field("subsets", &R::Subsets, kNullEmpty));

#undef ZU_K

}  // namespace api

#endif  // ZU_PLATFORM_KUBEAPI_API_TYPES_JSON_H_
