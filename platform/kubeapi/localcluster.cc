/*
 * Runs a small Kubernetes-style API server over TLS inside this process and carries out its pods
 * as processes on this host, each on a loopback address of its own. Start prepares the authority,
 * listener and certificates; Serve answers requests, CreatePod records a pod and spawns RunPod,
 * and RunPod follows the process from launch to exit. They meet in State, whose mutex guards the
 * pod records, canned answers and request history. Deleting a pod or destroying the cluster marks
 * records as deleted and kills their processes, which lets RunPod finish. Other methods export
 * credentials, set results by hand and wait for events.
 */
#include "platform/kubeapi/localcluster.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "platform/datadir.h"
#include "runtime/format.h"
#include "runtime/http/server.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/log.h"
#include "runtime/net/conn.h"
#include "runtime/process.h"
#include "runtime/random.h"
#include "runtime/status.h"
#include "runtime/task.h"
#include "settings/settings.h"

namespace platform::kubeapi {
namespace {

settings::Setting kBootstub("kube.local.bootstub", "bootstub",
                            "program a local cluster's pod runs for /usr/local/bin/bootstub (a path, or a name on PATH)");
settings::Setting kCAFile("kube.local.ca_file", "",
                          "trust roots given to a local cluster's pods as SSL_CERT_FILE; empty: the system's");

// The settings a pod's programs read that the cluster passes on; among
// them where the agent finds the machine's SSH server and the homes it
// adds keys to, which here would be this host's own unless set.
const char* const kPassedSettings[] = {"buildenv.objstore_public_host", "bootstub.taskling_sha256",
                                       "bootstub.retry_pause",          "coordinator_instance.prod_host",
                                       "taskling.ssh_root_base",        "taskling.ssh_home_base",
                                       "taskling.ssh_port"};

// An array rather than a pointer, so sizeof gives its length plus the closing NUL; Serve relies on
// that to cut the prefix off.
constexpr char kPrefix[] = "/api/v1/namespaces/default/";

// The pods map and a RunPod task share a record, so it outlives its removal from the map. Once it
// is in the map, pod, cmd and deleted change under State::mu, while dir stays fixed.
struct PodRec {
  api::Pod pod;
  std::string dir;
  std::shared_ptr<rt::Command> cmd;  // while the container runs
  // Set when the pod is deleted or the cluster goes away. RunPod reads it to decide not to launch,
  // or to remove the directory after the process ends instead of recording an exit status.
  bool deleted = false;
};

std::string StatusJSON(int code, const std::string& reason, const std::string& message) {
  rt::json::Value v = rt::json::Value::object();
  v["kind"] = "Status";
  v["apiVersion"] = "v1";
  v["metadata"] = rt::json::Value::object();
  v["status"] = "Failure";
  v["message"] = message;
  v["reason"] = reason;
  v["code"] = code;
  return rt::json::Marshal(v);
}

void Reply(rt::http::ResponseWriter& w, int code, const std::string& body, const char* type = "application/json") {
  w.header().Set("Content-Type", type);
  w.WriteHeader(code);
  w.Write(body).IgnoreError();
}

// The age column of a table: "42s", "5m", "3h", "2d".
std::string Age(const api::Time& t) {
  if (t.IsZero()) return "<unknown>";
  int64_t s = absl::ToInt64Seconds(absl::Now() - t.t);
  // Each unit is kept until two of the next are full: 119 s gives "119s", 120 s gives "2m", 7199 s
  // gives "119m" and 7200 s gives "2h". A creation time in the future counts as 0.
  if (s < 120) return absl::StrCat(std::max<int64_t>(s, 0), "s");
  if (s < 7200) return absl::StrCat(s / 60, "m");
  if (s < 2 * 86400) return absl::StrCat(s / 3600, "h");
  return absl::StrCat(s / 86400, "d");
}

// Whether the client asks for the server-side table form (the cluster
// command-line tool's listings).
bool WantsTable(const rt::http::Request& r) { return absl::StrContains(r.header.Get("Accept"), "as=Table"); }

// The cells must follow the order of the columns handed to Table, as only position ties a value to
// its heading. The object part carries the metadata, so a client can still tell which object a row
// stands for.
rt::json::Value TableRow(const api::ObjectMeta& m, std::vector<std::string> cells) {
  rt::json::Value row = rt::json::Value::object();
  rt::json::Value c = rt::json::Value::array();
  for (auto& s : cells) c.push_back(std::move(s));
  row["cells"] = c;
  rt::json::Value obj = rt::json::Value::object();
  obj["kind"] = "PartialObjectMetadata";
  obj["apiVersion"] = "meta.k8s.io/v1";
  obj["metadata"] = rt::json::ToValue(m);
  row["object"] = obj;
  return row;
}

std::string Table(const std::vector<std::string>& columns, const std::vector<rt::json::Value>& rows) {
  rt::json::Value t = rt::json::Value::object();
  t["kind"] = "Table";
  t["apiVersion"] = "meta.k8s.io/v1";
  t["metadata"] = rt::json::Value::object();
  rt::json::Value defs = rt::json::Value::array();
  for (const auto& c : columns) {
    rt::json::Value d = rt::json::Value::object();
    d["name"] = c;
    d["type"] = "string";
    d["format"] = c == "Name" ? "name" : "";
    d["description"] = "";
    d["priority"] = 0;
    defs.push_back(d);
  }
  t["columnDefinitions"] = defs;
  rt::json::Value rs = rt::json::Value::array();
  for (const auto& r : rows) rs.push_back(r);
  t["rows"] = rs;
  return rt::json::Marshal(t);
}

rt::json::Value PodRow(const api::Pod& p) {
  int ready = 0;
  for (const auto& cs : p.Status.ContainerStatuses) ready += cs.Ready;
  return TableRow(p.ObjectMeta, {p.ObjectMeta.Name, absl::StrCat(ready, "/", p.Spec.Containers.size()),
                                 p.Status.Phase, "0", Age(p.ObjectMeta.CreationTimestamp)});
}
const std::vector<std::string> kPodColumns = {"Name", "Ready", "Status", "Restarts", "Age"};

// Tests an address by listening on both ports and closing at once. Any failure to listen counts as
// taken, including a lack of permission for a low port.
bool PortsFree(const std::string& ip, const std::string& tlsPort) {
  for (std::string port : {std::string("80"), tlsPort}) {
    auto l = rt::net::Listen("tcp", absl::StrCat(ip, ":", port));
    if (!l.ok()) return false;
    (*l)->Close().IgnoreError();
  }
  return true;
}

}  // namespace

struct LocalCluster::State {
  Options opts;
  Authority auth;
  rt::tls::Certificate server, client;
  std::unique_ptr<rt::http::Server> srv;
  // The host:port the listener reports. Start writes it before serving begins, hence it is read
  // without the lock.
  std::string addr;
  rt::TaskGroup tasks;
  mutable absl::Mutex mu;
  std::map<std::string, std::shared_ptr<PodRec>> pods ABSL_GUARDED_BY(mu);
  std::map<std::string, api::Endpoints> endpoints ABSL_GUARDED_BY(mu);
  std::map<std::string, std::pair<int, std::string>> answers ABSL_GUARDED_BY(mu);
  std::vector<std::string> requests ABSL_GUARDED_BY(mu);
  // Loopback addresses claimed by pods of this process. A claim covers the time between choosing
  // an address and the pod's program listening on it, when a port test would still find it free.
  std::set<std::string> ips ABSL_GUARDED_BY(mu);
  int64_t version ABSL_GUARDED_BY(mu) = 1;

  void Serve(rt::http::ResponseWriter& w, rt::http::Request& r);
  void CreatePod(rt::http::ResponseWriter& w, rt::http::Request& r);
  void RunPod(std::shared_ptr<PodRec> rec);
  void EndPod(PodRec& rec);
};

// Call with mu held, since it reads rec.cmd. It only sends the kill; RunPod, blocked in Wait,
// notices the end and tidies up. A pod without a running process is left as it is.
void LocalCluster::State::EndPod(PodRec& rec) {
  if (rec.cmd) rec.cmd->Kill().IgnoreError();
}

// Takes one pod from Pending to its end and blocks its task while the process lives. It works from
// a copy of the pod and holds mu only for single steps, so the API can answer meanwhile; after
// each gap that matters it looks at deleted again.
void LocalCluster::State::RunPod(std::shared_ptr<PodRec> rec) {
  api::Pod pod;
  {
    absl::MutexLock l(&mu);
    if (rec->deleted) return;
    pod = rec->pod;
  }
  // Locks mu itself, so call it only with mu released; absl::Mutex is not reentrant.
  auto fail = [&](const std::string& why) {
    absl::MutexLock l(&mu);
    rec->pod.Status.Phase = api::kPodFailed;
    rec->pod.Status.Message = why;
    rt::log::Printf("kube: pod %s: %s", pod.ObjectMeta.Name, why);
  };
  // Only the first container is run; further ones count just in the total of the "Ready" column.
  if (pod.Spec.Containers.empty() || pod.Spec.Containers[0].Command.empty()) return fail("no command to run");
  const api::Container& c = pod.Spec.Containers[0];

  std::string tlsPort = settings::Get("taskling.pod_tls_port");
  if (tlsPort.empty()) tlsPort = "443";
  // The pod's own loopback address.
  std::string ip;
  {
    absl::MutexLock l(&mu);
    // From the top of 127.0.0.0/24 down (the local VM service counts up);
    // other loopback networks may be unreachable where this runs. Each
    // process starts at a place of its own in the top quarter: two that
    // start pods at once (test programs side by side) would otherwise both
    // find the same address free and one pod fail to listen.
    static const int first = 254 - static_cast<int>(getpid() % 64);
    // Visits each address from 2 to 254 once. With first = 200 it goes from 200 down to 2, then i
    // = 199 gives 1, which wraps to 254, and the last step, i = 252, gives 201. The value of first
    // lies between 191 and 254.
    for (int i = 0; i < 253 && ip.empty(); ++i) {
      const int n = first - i >= 2 ? first - i : first - i + 253;
      std::string a = absl::StrCat("127.0.0.", n);
      if (ips.count(a) || !PortsFree(a, tlsPort)) continue;
      ip = a;
      ips.insert(a);
    }
  }
  if (ip.empty()) return fail("no free loopback address for the pod");

  if (auto s = platform::MakeDirs(rec->dir + "/tmp"); !s.ok()) return fail(std::string(s.message()));
  // For kill, process 0 means the caller's whole process group, so this script ends the pod's
  // group. It depends on new_process_group below: without it the group would include this process.
  rt::WriteFileAtomic(rec->dir + "/poweroff", "#!/bin/sh\nkill -KILL 0\n", 0755).IgnoreError();

  bool tls = false;
  // A container starts with little of this process's environment: what
  // finds programs and names the user and locale.
  std::map<std::string, std::string> env;
  for (const char* name : {"PATH", "LANG", "USER", "LOGNAME", "TZ"}) {
    if (std::string v = rt::Getenv(name); !v.empty()) env[name] = v;
  }
  // Later assignments win: a pod's own Env may replace PATH or LANG, and the settings and
  // addresses set after it replace what the pod asked for under the same name.
  for (const auto& e : c.Env) {
    env[e.Name] = e.Value;
    if (e.Name == "META_TLS_CERT" && !e.Value.empty()) tls = true;
  }
  for (const char* name : kPassedSettings) {
    if (std::string v = settings::Get(name); !v.empty()) env[settings::EnvName(name)] = v;
  }
  // The TLS port of pod agents, as their clients expect it.
  env[settings::EnvName("taskling.listen_addr")] = absl::StrCat(ip, ":", tls ? tlsPort : "80");
  env[settings::EnvName("taskling.halt_command")] = rec->dir + "/poweroff";
  env[settings::EnvName("taskling.reboot_command")] = rec->dir + "/poweroff";
  env[settings::EnvName("taskling.tmpfs_workdir")] = rec->dir + "/no-tmpfs";
  // A pod here is a process on this host: its outbound firewall would be
  // the host's.
  env[settings::EnvName("taskling.iptables")] = "";
  env["KUBERNETES_SERVICE_HOST"] = addr.substr(0, addr.rfind(':'));
  env["KUBERNETES_SERVICE_PORT"] = addr.substr(addr.rfind(':') + 1);
  env["HOSTNAME"] = pod.ObjectMeta.Name;
  env["TMPDIR"] = rec->dir + "/tmp";
  env["HOME"] = rec->dir;
  if (!kCAFile.Get().empty()) env["SSL_CERT_FILE"] = kCAFile.Get();
  std::vector<std::string> envv;
  for (const auto& [k, v] : env) envv.push_back(k + "=" + v);

  // Pods run without a container image here, so this one path is replaced by the configured host
  // program; other commands run as named.
  std::string prog = c.Command[0] == "/usr/local/bin/bootstub" ? kBootstub.Get() : c.Command[0];
  // The shell takes $0 as the log path and "$@" as the program with its arguments, so none of them
  // is parsed as shell text. exec replaces the shell, which makes cmd->Pid() the program's own id.
  std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" </dev/null >>\"$0\" 2>&1", rec->dir + "/log", prog};
  for (size_t i = 1; i < c.Command.size(); ++i) argv.push_back(c.Command[i]);
  for (const auto& a : c.Args) argv.push_back(a);
  auto cmd = std::make_shared<rt::Command>(argv);
  cmd->env = envv;
  cmd->dir = rec->dir;
  cmd->new_process_group = true;
  {
    // The deleted check, the launch and the setting of rec->cmd share one lock. A DELETE therefore
    // comes either before, and nothing is launched, or after, and EndPod finds a process to kill.
    absl::MutexLock l(&mu);
    if (rec->deleted) {
      ips.erase(ip);
      return;
    }
    if (absl::Status s = cmd->Start(); !s.ok()) {
      ips.erase(ip);
      // Set directly rather than through fail, which would lock mu a second time.
      rec->pod.Status.Phase = api::kPodFailed;
      rec->pod.Status.Message = std::string(s.message());
      return;
    }
    rec->cmd = cmd;
    api::PodStatus& st = rec->pod.Status;
    st.Phase = api::kPodRunning;
    st.PodIP = ip;
    st.HostIP = "127.0.0.1";
    st.StartTime = api::Time::Of(absl::Now());
    st.Conditions = {{"Ready", "True"}};
    api::ContainerStatus cs;
    cs.Name = c.Name;
    cs.Image = c.Image;
    cs.Ready = true;
    cs.State.Running = api::ContainerStateRunning{api::Time::Of(absl::Now())};
    cs.ContainerID = absl::StrCat("local://", cmd->Pid());
    st.ContainerStatuses = {cs};
    ++version;
  }
  // Waits without mu, or no request that needs the state could be served until the pod ended.
  auto state = cmd->Wait();
  absl::MutexLock l(&mu);
  ips.erase(ip);
  rec->cmd.reset();
  if (rec->deleted) {
    // A deleted pod leaves nothing behind.
    rt::RemoveAll(rec->dir).IgnoreError();
    return;
  }
  // A process killed by a signal, or one whose wait failed, has no exit code; -1 stands for both
  // and leads to a Failed phase with the reason "Error".
  int code = state.ok() && state->exited ? state->exit_code : -1;
  api::PodStatus& st = rec->pod.Status;
  st.Phase = code == 0 ? api::kPodSucceeded : api::kPodFailed;
  st.Conditions = {{"Ready", "False"}};
  if (!st.ContainerStatuses.empty()) {
    api::ContainerStatus& cs = st.ContainerStatuses[0];
    api::ContainerStateTerminated t;
    t.ExitCode = code;
    t.Reason = code == 0 ? "Completed" : "Error";
    if (cs.State.Running) t.StartedAt = cs.State.Running->StartedAt;
    t.FinishedAt = api::Time::Of(absl::Now());
    cs.State = api::ContainerState{};
    cs.State.Terminated = t;
    cs.Ready = false;
  }
  ++version;
}

// Validates the posted pod, records it as Pending, replies 201 and only then hands it to RunPod,
// so the creator sees the Pending state whatever becomes of the launch.
void LocalCluster::State::CreatePod(rt::http::ResponseWriter& w, rt::http::Request& r) {
  auto body = r.body ? rt::ReadAllAtMost(*r.body, 4 << 20) : absl::StatusOr<std::string>("");
  api::Pod pod;
  if (!body.ok() || !rt::json::Unmarshal(*body, &pod).ok()) {
    return Reply(w, 400, StatusJSON(400, "BadRequest", "the body of the request was in an unknown format"));
  }
  // An explicit name wins; GenerateName only serves as a prefix, so "web-" becomes "web-" followed
  // by random hex digits.
  if (pod.ObjectMeta.Name.empty() && !pod.ObjectMeta.GenerateName.empty()) {
    pod.ObjectMeta.Name = pod.ObjectMeta.GenerateName + rt::RandHex(5);
  }
  const std::string name = pod.ObjectMeta.Name;
  // The name becomes part of a directory name and of a URL path; the allowed set has no "/", so it
  // stays within one component of each.
  if (name.empty() || name.size() > 253 || name.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-.") != std::string::npos) {
    return Reply(w, 422, StatusJSON(422, "Invalid", absl::StrCat("Pod ", rt::Quote(name), " is invalid: metadata.name")));
  }
  // A quantity reads at most 2^63-1 (more is cut to that): a request or
  // limit there asked for more than any machine has, and a negative one
  // for nothing; the pod is refused rather than run with what was cut.
  for (size_t i = 0; i < pod.Spec.Containers.size(); i++) {
    const api::ResourceRequirements& rr = pod.Spec.Containers[i].Resources;
    for (const auto& [kind, list] : {std::pair<const char*, const api::ResourceList*>{"limits", &rr.Limits},
                                     std::pair<const char*, const api::ResourceList*>{"requests", &rr.Requests}}) {
      for (const auto& [res, q] : *list) {
        const bool negative = q.Amount && q.Amount->neg;
        if (!negative && q.Value() != std::numeric_limits<int64_t>::max()) continue;
        return Reply(w, 422,
                     StatusJSON(422, "Invalid",
                                absl::StrCat("Pod ", rt::Quote(name), " is invalid: spec.containers[", i, "].resources.",
                                             kind, "[", res, "]: Invalid value: ", rt::Quote(q.String()), ": ",
                                             negative ? "must be greater than or equal to 0" : "quantity too large")));
      }
    }
  }
  auto rec = std::make_shared<PodRec>();
  {
    absl::MutexLock l(&mu);
    // This check and the insertion below share the lock, so of two requests for one name the later
    // gets 409.
    if (pods.count(name)) {
      return Reply(w, 409, StatusJSON(409, "AlreadyExists", absl::StrCat("pods ", rt::Quote(name), " already exists")));
    }
    pod.Kind = "Pod";
    pod.APIVersion = "v1";
    pod.ObjectMeta.Namespace = "default";
    pod.ObjectMeta.UID = rt::RandHex(32);
    pod.ObjectMeta.CreationTimestamp = api::Time::Of(absl::Now());
    pod.ObjectMeta.ResourceVersion = absl::StrCat(++version);
    pod.ObjectMeta.SelfLink = std::string(kPrefix) + "pods/" + name;
    pod.Status = api::PodStatus{};
    pod.Status.Phase = api::kPodPending;
    rec->pod = pod;
    // Part of the UID goes into the directory name, so a pod created again under the same name
    // does not share files with a predecessor whose process is still ending and whose RunPod will
    // delete its directory.
    rec->dir = absl::StrCat(opts.dir, "/pods/", name, "-", pod.ObjectMeta.UID.substr(0, 8));
    pods[name] = rec;
  }
  Reply(w, 201, rt::json::Marshal(pod));
  if (opts.run_pods) {
    // The client already has its 201, so a task that cannot start shows up as a Failed pod
    // instead.
    if (absl::Status s = tasks.Spawn([this, rec] { RunPod(rec); }); !s.ok()) {
      absl::MutexLock l(&mu);
      rec->pod.Status.Phase = api::kPodFailed;
      rec->pod.Status.Message = std::string(s.message());
    }
  }
}

// Routes one request: history first, then answers set by hand, the client certificate check,
// discovery documents, nodes, and last the objects of the default namespace. A matching branch
// replies and returns; what matches none gets 404 or 405.
void LocalCluster::State::Serve(rt::http::ResponseWriter& w, rt::http::Request& r) {
  const std::string path = r.url.path;
  std::optional<std::pair<int, std::string>> answer;
  {
    absl::MutexLock l(&mu);
    // Recorded before any check, so Requests also shows calls that end in 401 or 404.
    requests.push_back(r.method + " " + path);
    if (auto it = answers.find(r.method + " " + path); it != answers.end()) answer = it->second;
  }
  if (answer) {
    auto [code, body] = *answer;
    if (body.empty()) body = StatusJSON(code, "InternalError", "an answer set by hand");
    return Reply(w, code, body);
  }
  if (r.tls_peer_certificates.empty()) {
    return Reply(w, 401, StatusJSON(401, "Unauthorized", "Unauthorized"));
  }
  const bool get = r.method == "GET";
  // Discovery.
  if (get && (path == "/api" || path == "/api/")) {
    return Reply(w, 200, absl::StrCat(R"({"kind":"APIVersions","versions":["v1"],"serverAddressByClientCIDRs":)"
                                      R"([{"clientCIDR":"0.0.0.0/0","serverAddress":")",
                                      addr, R"("}]})"));
  }
  if (get && (path == "/apis" || path == "/apis/")) {
    return Reply(w, 200, R"({"kind":"APIGroupList","apiVersion":"v1","groups":[]})");
  }
  if (get && path == "/version") {
    return Reply(w, 200, R"({"major":"1","minor":"0","gitVersion":"v1.0.0-local","platform":"linux/amd64"})");
  }
  if (get && path == "/api/v1") {
    return Reply(
        w, 200,
        R"({"kind":"APIResourceList","groupVersion":"v1","resources":[)"
        R"({"name":"pods","singularName":"pod","namespaced":true,"kind":"Pod","verbs":["create","delete","get","list"],"shortNames":["po"]},)"
        R"({"name":"pods/log","singularName":"","namespaced":true,"kind":"Pod","verbs":["get"]},)"
        R"({"name":"nodes","singularName":"node","namespaced":false,"kind":"Node","verbs":["get","list"],"shortNames":["no"]},)"
        R"({"name":"endpoints","singularName":"endpoints","namespaced":true,"kind":"Endpoints","verbs":["get","list"],"shortNames":["ep"]},)"
        R"({"name":"events","singularName":"event","namespaced":true,"kind":"Event","verbs":["list"],"shortNames":["ev"]}]})");
  }
  if (get && path == "/api/v1/nodes") {
    api::NodeList nl;
    nl.Kind = "NodeList";
    nl.APIVersion = "v1";
    std::vector<api::ResourceList> caps = opts.nodes;
    // With no nodes configured, a single node of 8 CPUs and 32Gi of memory is shown.
    if (caps.empty()) caps.push_back({{"cpu", api::MustParse("8")}, {"memory", api::MustParse("32Gi")}});
    for (size_t i = 0; i < caps.size(); ++i) {
      api::Node n;
      n.ObjectMeta.Name = absl::StrCat("local-node-", i);
      n.Status.Capacity = caps[i];
      n.Status.Conditions = {api::NodeCondition{.Type = "Ready", .Status = "True"}};
      n.Status.Addresses = {{"InternalIP", "127.0.0.1"}};
      nl.Items.push_back(n);
    }
    if (WantsTable(r)) {
      std::vector<rt::json::Value> rows;
      for (const auto& n : nl.Items) {
        rows.push_back(TableRow(n.ObjectMeta, {n.ObjectMeta.Name, "Ready", "<none>", "<unknown>", "v1.0.0-local"}));
      }
      return Reply(w, 200, Table({"Name", "Status", "Roles", "Age", "Version"}, rows));
    }
    return Reply(w, 200, rt::json::Marshal(nl));
  }
  if (!absl::StartsWith(path, kPrefix)) return Reply(w, 404, StatusJSON(404, "NotFound", "the server could not find the requested resource"));
  // The - 1 leaves out the NUL. "/api/v1/namespaces/default/pods/web/log" becomes {"pods", "web",
  // "log"}; a split yields at least one part, so parts[0] exists.
  std::vector<std::string> parts = absl::StrSplit(path.substr(sizeof(kPrefix) - 1), '/');
  const std::string& kind = parts[0];
  if (kind == "events" && get && parts.size() == 1) {
    return Reply(w, 200, R"({"kind":"EventList","apiVersion":"v1","metadata":{},"items":[]})");
  }
  if (kind == "endpoints" && get && parts.size() == 2) {
    absl::MutexLock l(&mu);
    auto it = endpoints.find(parts[1]);
    if (it == endpoints.end()) {
      return Reply(w, 404, StatusJSON(404, "NotFound", absl::StrCat("endpoints ", rt::Quote(parts[1]), " not found")));
    }
    return Reply(w, 200, rt::json::Marshal(it->second));
  }
  if (kind != "pods") return Reply(w, 404, StatusJSON(404, "NotFound", "the server could not find the requested resource"));
  if (parts.size() == 1) {
    if (r.method == "POST") return CreatePod(w, r);
    if (!get) return Reply(w, 405, StatusJSON(405, "MethodNotAllowed", "the server does not allow this method"));
    api::PodList pl;
    pl.Kind = "PodList";
    pl.APIVersion = "v1";
    absl::MutexLock l(&mu);
    pl.ListMeta.ResourceVersion = absl::StrCat(version);
    for (const auto& [n, rec] : pods) pl.Items.push_back(rec->pod);
    if (WantsTable(r)) {
      std::vector<rt::json::Value> rows;
      for (const auto& p : pl.Items) rows.push_back(PodRow(p));
      return Reply(w, 200, Table(kPodColumns, rows));
    }
    return Reply(w, 200, rt::json::Marshal(pl));
  }
  const std::string& name = parts[1];
  std::shared_ptr<PodRec> rec;
  {
    absl::MutexLock l(&mu);
    // The shared pointer keeps the record usable after mu is released, even if the pod is deleted
    // meanwhile.
    if (auto it = pods.find(name); it != pods.end()) rec = it->second;
  }
  if (!rec) return Reply(w, 404, StatusJSON(404, "NotFound", absl::StrCat("pods ", rt::Quote(name), " not found")));
  if (parts.size() == 3 && parts[2] == "log" && get) {
    std::string phase;
    {
      absl::MutexLock l(&mu);
      phase = rec->pod.Status.Phase;
    }
    // The directory is fixed for the record's life, so the log is read without mu. A log that
    // cannot be read is reported as a container still being created.
    auto log = rt::ReadFile(rec->dir + "/log");
    if (!log.ok()) {
      return Reply(w, 400, StatusJSON(400, "BadRequest", absl::StrCat("container in pod ", rt::Quote(name),
                                                                        " is waiting to start: ContainerCreating")));
    }
    return Reply(w, 200, *log, "text/plain");
  }
  if (parts.size() != 2) return Reply(w, 404, StatusJSON(404, "NotFound", "the server could not find the requested resource"));
  if (get) {
    absl::MutexLock l(&mu);
    if (WantsTable(r)) return Reply(w, 200, Table(kPodColumns, {PodRow(rec->pod)}));
    return Reply(w, 200, rt::json::Marshal(rec->pod));
  }
  if (r.method == "DELETE") {
    api::Pod gone;
    {
      absl::MutexLock l(&mu);
      // Between the lookup and this lock the pod may have been deleted and another created under
      // the same name; comparing the records keeps the new one from being removed.
      if (auto it = pods.find(name); it == pods.end() || it->second != rec) {
        return Reply(w, 404, StatusJSON(404, "NotFound", absl::StrCat("pods ", rt::Quote(name), " not found")));
      }
      pods.erase(name);
      rec->deleted = true;
      EndPod(*rec);
      // A pod whose container runs removes its files once it has ended.
      if (!rec->cmd) rt::RemoveAll(rec->dir).IgnoreError();
      gone = rec->pod;
      gone.ObjectMeta.DeletionTimestamp = api::Time::Of(absl::Now());
      gone.ObjectMeta.DeletionGracePeriodSeconds = 0;
      ++version;
    }
    return Reply(w, 200, rt::json::Marshal(gone));
  }
  Reply(w, 405, StatusJSON(405, "MethodNotAllowed", "the server does not allow this method"));
}

// Brings the cluster up in order of need. The listener comes before the certificates because the
// server's certificate names the host it was bound to. On an error c is destroyed with s_ still
// unset, and its destructor then does nothing.
absl::StatusOr<std::unique_ptr<LocalCluster>> LocalCluster::Start(Options o) {
  if (o.dir.empty()) return absl::InvalidArgumentError("kube: the local cluster needs a directory");
  RT_RETURN_IF_ERROR(platform::MakeDirs(o.dir + "/pods", 0700));
  std::unique_ptr<LocalCluster> c(new LocalCluster());
  auto s = std::make_shared<State>();
  s->opts = o;
  // The authority and certificates live as long as the cluster's directory.
  auto ca = rt::ReadFile(o.dir + "/ca.pem");
  auto cakey = rt::ReadFile(o.dir + "/ca.key");
  // Signing takes both files; if either cannot be read, a new authority replaces the pair, and
  // certificates signed by the former one no longer match it.
  if (ca.ok() && cakey.ok()) {
    s->auth.ca = {*ca, *cakey};
  } else {
    RT_ASSIGN_OR_RETURN(s->auth, NewAuthority("local cluster CA"));
    RT_RETURN_IF_ERROR(rt::WriteFileAtomic(o.dir + "/ca.pem", s->auth.ca.cert_pem, 0644));
    RT_RETURN_IF_ERROR(rt::WriteFileAtomic(o.dir + "/ca.key", s->auth.ca.key_pem, 0600));
  }
  auto ln = rt::net::Listen("tcp", o.listen);
  if (!ln.ok()) return rt::Prefix("kube: listening", ln.status());
  s->addr = (*ln)->Addr();
  std::string host = s->addr.substr(0, s->addr.rfind(':'));
  // Both certificates are issued anew at each start and held in State; only the authority is read
  // back from files.
  RT_ASSIGN_OR_RETURN(s->server, s->auth.Issue("kube-apiserver", {host}, {"localhost", "kubernetes"}, false));
  RT_ASSIGN_OR_RETURN(s->client, s->auth.Issue("zu-coordinator", {}, {}, true));
  auto cfg = std::make_shared<rt::tls::Config>();
  cfg->certificates = {s->server};
  cfg->client_cas_pem = s->auth.ca.cert_pem;
  rt::http::ServerOptions so;
  so.tls = cfg;
  // A bare pointer: State owns the server and the task group, so a shared one captured in the
  // handler would form a cycle and State would not be freed.
  State* raw = s.get();
  s->srv = std::make_unique<rt::http::Server>(
      [raw](rt::http::ResponseWriter& w, rt::http::Request& r) { raw->Serve(w, r); }, so);
  std::shared_ptr<rt::net::Listener> l(std::move(*ln));
  RT_RETURN_IF_ERROR(s->tasks.Spawn([raw, l] { raw->srv->ServeShared(l).IgnoreError(); }));
  c->s_ = s;
  return c;
}

// The order matters: the server is closed first, then marking and killing the pods lets each
// RunPod return from its wait, and only then can tasks.Wait() finish. Without the kill it would
// block for as long as a pod runs.
LocalCluster::~LocalCluster() {
  if (!s_) return;
  s_->srv->Close();
  {
    absl::MutexLock l(&s_->mu);
    for (auto& [n, rec] : s_->pods) {
      rec->deleted = true;
      s_->EndPod(*rec);
    }
  }
  s_->tasks.Wait();
  // The server waits for the requests still being answered, which use the
  // state: it goes first (the state's members go in reverse order).
  s_->srv.reset();
}

std::string LocalCluster::URL() const { return "https://" + s_->addr; }
std::string LocalCluster::HostPort() const { return s_->addr; }
const Authority& LocalCluster::authority() const { return s_->auth; }
const rt::tls::Certificate& LocalCluster::clientCert() const { return s_->client; }

// The PEM texts are base64-encoded as MasterAuth wants them. The result includes the client's
// private key, so treat it as a secret.
Cluster LocalCluster::Record(const std::string& zone) const {
  Cluster c;
  c.Name = s_->opts.name;
  c.Zone = zone;
  c.Endpoint = s_->addr;
  c.Auth.ClientCertificate = absl::Base64Escape(s_->client.cert_pem);
  c.Auth.ClientKey = absl::Base64Escape(s_->client.key_pem);
  c.Auth.ClusterCaCertificate = absl::Base64Escape(s_->auth.ca.cert_pem);
  return c;
}

absl::Status LocalCluster::Register(DirClusterService& svc, const std::string& project,
                                    const std::string& zone) const {
  return svc.Put(project, Record(zone));
}

absl::Status LocalCluster::WriteKubeconfig(const std::string& path) const {
  // A kubeconfig has no zone, so Record gets an empty one. Its base64 values contain no line
  // breaks and so fit on a single YAML line.
  Cluster r = Record("");
  std::string text = absl::StrCat(
      "apiVersion: v1\nkind: Config\nclusters:\n- name: ", s_->opts.name, "\n  cluster:\n    server: ", URL(),
      "\n    certificate-authority-data: ", r.Auth.ClusterCaCertificate, "\nusers:\n- name: zu-coordinator\n  user:\n",
      "    client-certificate-data: ", r.Auth.ClientCertificate, "\n    client-key-data: ", r.Auth.ClientKey,
      "\ncontexts:\n- name: ", s_->opts.name, "\n  context:\n    cluster: ", s_->opts.name,
      "\n    user: zu-coordinator\n    namespace: default\ncurrent-context: ", s_->opts.name, "\n");
  return rt::WriteFileAtomic(path, text, 0600);
}

// Replaces the whole object served for this service name; until one is set, a GET for it gives
// 404.
void LocalCluster::SetEndpoints(const std::string& service, const api::Endpoints& ep) {
  absl::MutexLock l(&s_->mu);
  s_->endpoints[service] = ep;
}

// Changes only what the API reports; no process is started or stopped. An empty podIP leaves the
// address as it was. If the pod has a running process, its exit later overwrites the phase.
absl::Status LocalCluster::SetPodPhase(const std::string& name, const std::string& phase,
                                       const std::string& message, const std::string& podIP) {
  absl::MutexLock l(&s_->mu);
  auto it = s_->pods.find(name);
  if (it == s_->pods.end()) return absl::NotFoundError(absl::StrCat("no pod ", name));
  it->second->pod.Status.Phase = phase;
  it->second->pod.Status.Message = message;
  if (!podIP.empty()) it->second->pod.Status.PodIP = podIP;
  return absl::OkStatus();
}

void LocalCluster::SetAnswer(const std::string& method, const std::string& path, int status, std::string body) {
  absl::MutexLock l(&s_->mu);
  // The key has to be built as Serve builds it: method, one space, path, as in "GET
  // /api/v1/nodes". A second call for the same pair replaces the first, and an empty body makes
  // Serve send a Status object.
  s_->answers[method + " " + path] = {status, std::move(body)};
}

void LocalCluster::ClearAnswers() {
  absl::MutexLock l(&s_->mu);
  s_->answers.clear();
}

// Lists a pod with the status the caller gave it and starts no process, so the phase stays until
// SetPodPhase changes it. The "-added" directory is only named here, not created.
void LocalCluster::AddPod(api::Pod p) {
  auto rec = std::make_shared<PodRec>();
  p.ObjectMeta.Namespace = "default";
  if (p.ObjectMeta.CreationTimestamp.IsZero()) p.ObjectMeta.CreationTimestamp = api::Time::Of(absl::Now());
  rec->pod = p;
  rec->dir = absl::StrCat(s_->opts.dir, "/pods/", p.ObjectMeta.Name, "-added");
  absl::MutexLock l(&s_->mu);
  s_->pods[p.ObjectMeta.Name] = rec;
}

std::vector<std::string> LocalCluster::Requests() const {
  absl::MutexLock l(&s_->mu);
  return s_->requests;
}

// Looks at the whole history, so a request that arrived before the call counts at once. absl
// evaluates the condition again when another thread releases mu, so Serve needs no signal. Returns
// false if the limit passes first.
bool LocalCluster::WaitForRequest(const std::string& req, absl::Duration limit) const {
  absl::MutexLock l(&s_->mu);
  auto seen = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(s_->mu) {
    return std::find(s_->requests.begin(), s_->requests.end(), req) != s_->requests.end();
  };
  return s_->mu.AwaitWithTimeout(absl::Condition(&seen), limit);
}

// Waits until the pod exists and is in one of the phases; with no phases given, its existence is
// enough. A pod not yet created is waited for rather than treated as an error.
bool LocalCluster::WaitForPod(const std::string& name, const std::vector<std::string>& phases,
                              absl::Duration limit) const {
  absl::MutexLock l(&s_->mu);
  auto there = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(s_->mu) {
    auto it = s_->pods.find(name);
    if (it == s_->pods.end()) return false;
    const std::string& phase = it->second->pod.Status.Phase;
    return phases.empty() || std::find(phases.begin(), phases.end(), phase) != phases.end();
  };
  return s_->mu.AwaitWithTimeout(absl::Condition(&there), limit);
}

// Gives 0 when the pod is unknown or has no running process. The id may be stale by the time the
// caller uses it, as the process can end once mu is released.
int LocalCluster::PodPid(const std::string& name) const {
  absl::MutexLock l(&s_->mu);
  auto it = s_->pods.find(name);
  if (it == s_->pods.end() || !it->second->cmd) return 0;
  return it->second->cmd->Pid();
}

}  // namespace platform::kubeapi
