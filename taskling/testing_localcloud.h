// Test-only: a small cloud on loopback for VM creation. The embedded object
// store holds the agent program (build/bin/taskling) and its checksum in the
// staging agent bucket, served over TLS (a throw-away CA) by the store's
// public server; a plain server answers booting machines' network checks;
// the embedded VM service under a temporary directory boots each machine
// with the real bootstub (build/bin/bootstub), its agent on
// 127.0.0.N:<port>. Two test host types run on it: kLocalVMHost (a VM
// image, 2 CPUs) and kLocalContainerHost.
//
//   taskling::testing::LocalCloud cloud;
//   if (!cloud.Init()) GTEST_SKIP() << cloud.skip_reason();
//   opts.Timing = cloud.Timing();
//   ... taskling::StartNewVM({}, buildenv::Staging(), name, kLocalVMHost, opts) ...
//
// The destructor deletes every instance left in the VM zones of staging (so
// no machine outlives the test) and undoes its settings.
#ifndef ZU_TASKLING_TESTING_LOCALCLOUD_H_
#define ZU_TASKLING_TESTING_LOCALCLOUD_H_

#include <unistd.h>

#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "buildenv/buildenv.h"
#include "dashboard/hosts.h"
#include "platform/objstore/objstore.h"
#include "platform/objstore/server/server.h"
#include "platform/vmservice/vmservice.h"
#include "runtime/digest.h"
#include "runtime/http/server.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "runtime/net/testing_certs.h"
#include "runtime/task.h"
#include "runtime/testing_env.h"
#include "settings/settings.h"
#include "taskling/vm.h"

namespace taskling::testing {

inline constexpr char kLocalVMHost[] = "host-linux-localvm-test";
inline constexpr char kLocalContainerHost[] = "host-linux-localvm-container-test";

inline std::string BinDir() {
  return rt::testutil::BinaryDir() + "/bin";
}

class LocalCloud {
 public:
  LocalCloud() = default;
  LocalCloud(const LocalCloud&) = delete;
  LocalCloud& operator=(const LocalCloud&) = delete;

  // False (see skip_reason) when the programs are not built or a step fails.
  bool Init() {
    auto bin = rt::ReadFile(BinDir() + "/taskling");
    if (!bin.ok() || ::access((BinDir() + "/bootstub").c_str(), X_OK) != 0) {
      skip_ = "taskling and bootstub programs not built";
      return false;
    }
    auto tmp = rt::MakeTempDir("localcloud-");
    if (!tmp.ok() || !pki_.Init()) return Fail("temporary directory or CA");
    tmp_ = *tmp;
    auto leaf = pki_.Issue("store", {"IP:127.0.0.1"});
    auto store = platform::objstore::OpenLocal(tmp_ + "/store");
    if (!store.ok()) return Fail("object store");
    store_ = *store;
    const std::string bucket = buildenv::Staging()->TasklingBucket;
    for (auto [name, data] : {std::pair<std::string, std::string>{"taskling.linux-amd64", *bin},
                              {"taskling.linux-amd64.sha256", rt::DigestHex(rt::DigestKind::kSHA256, *bin)}}) {
      platform::objstore::WriterOptions o;
      o.public_read = true;
      auto w = store_->NewWriter(rt::Background(), bucket, name, o);
      if (!w.ok() || !(*w)->Write(data).ok() || !(*w)->Close().ok()) return Fail("publishing the agent");
    }
    auto cfg = std::make_shared<rt::tls::Config>();
    cfg->certificates.push_back(leaf);
    rt::http::ServerOptions so;
    so.tls = cfg;
    pub_ = platform::objstore::NewPublicServer(store_, so);
    plain_ = platform::objstore::NewPublicServer(store_);
    auto tl = rt::net::Listen("tcp", "127.0.0.1:0");
    auto pl = rt::net::Listen("tcp", "127.0.0.1:0");
    if (!tl.ok() || !pl.ok()) return Fail("listening");
    std::shared_ptr<rt::net::Listener> tln(std::move(*tl)), pln(std::move(*pl));
    if (!serving_.Spawn([this, tln] { pub_->ServeShared(tln).IgnoreError(); }).ok() ||
        !serving_.Spawn([this, pln] { plain_->ServeShared(pln).IgnoreError(); }).ok()) {
      return Fail("serving");
    }
    Set("buildenv.objstore_public_host", tln->Addr());
    Set("qce.local.netcheck_host", pln->Addr());
    Set("qce.local.ca_file", pki_.dir + "/ca.pem");
    Set("qce.local.bootstub", BinDir() + "/bootstub");
    // A port of this process's own, below the kernel's range for ports
    // given at random (32768 and up), where other tests' servers listen.
    Set("qce.local.agent_port", absl::StrCat(20000 + getpid() % 12000));
    Set("bootstub.retry_pause", "10ms");
    AddHosts();
    svc_ = std::make_shared<platform::vmservice::LocalVMService>(tmp_ + "/qce");
    SetVMService(svc_);
    return true;
  }

  ~LocalCloud() {
    if (svc_) {
      for (const auto& zone : buildenv::Staging()->VMZones) {
        auto list = svc_->ListInstances(rt::Background(), Project(), zone);
        if (!list.ok()) continue;
        for (const auto& i : *list) svc_->DeleteInstance(rt::Background(), Project(), zone, i.Name).IgnoreError();
      }
      SetVMService(nullptr);
    }
    while (!set_.empty()) set_.pop_back();
    if (pub_) pub_->Close();
    if (plain_) plain_->Close();
    serving_.Wait();
    if (!tmp_.empty()) rt::RemoveAll(tmp_).IgnoreError();
  }

  // A setting for the cloud's lifetime.
  void Set(const std::string& k, const std::string& v) {
    set_.emplace_back(k, v);
    values_[k] = v;
  }
  // The settings the cloud made, for a program the test starts on it (its
  // VM service directory as "qce.dir").
  std::map<std::string, std::string> Settings() const {
    auto v = values_;
    v["qce.dir"] = tmp_ + "/qce";
    return v;
  }
  // Stores a public object in the staging agent bucket (an agent binary
  // under another host type's name, a bootstrap archive), with its ".sha256"
  // companion when sha is set.
  bool Publish(const std::string& name, const std::string& data, bool sha = false) {
    const std::string bucket = buildenv::Staging()->TasklingBucket;
    std::vector<std::pair<std::string, std::string>> objs = {{name, data}};
    if (sha) objs.emplace_back(name + ".sha256", rt::DigestHex(rt::DigestKind::kSHA256, data));
    for (const auto& [n, d] : objs) {
      platform::objstore::WriterOptions o;
      o.public_read = true;
      auto w = store_->NewWriter(rt::Background(), bucket, n, o);
      if (!w.ok() || !(*w)->Write(d).ok() || !(*w)->Close().ok()) return false;
    }
    return true;
  }
  static std::string Project() { return buildenv::Staging()->ProjectName; }
  // The waits of a VM creation on this cloud, for VMOpts::Timing: short
  // operation polls and probe pauses on the real clock.
  static VMTiming Timing() {
    VMTiming t;
    t.op_poll = absl::Milliseconds(20);
    t.probe_pause = absl::Milliseconds(50);
    return t;
  }
  // The two test host types, (re)written into the host table for the
  // current object store host.
  static void AddHosts() {
    auto& hosts = dashboard::Hosts();
    const std::string tmpl = "https://" + buildenv::ObjStorePublicHost() + "/$BUCKET/taskling.linux-amd64";
    dashboard::HostConfig h;
    h.HostType = kLocalVMHost;
    h.VMImage = "debian-local";
    h.machineType = "n1-highcpu-2";
    h.tasklingURLTmpl = tmpl;
    hosts[kLocalVMHost] = std::make_shared<dashboard::HostConfig>(h);
    dashboard::HostConfig c;
    c.HostType = kLocalContainerHost;
    c.ContainerImage = "linux-x86-std:latest";
    c.tasklingURLTmpl = tmpl;
    hosts[kLocalContainerHost] = std::make_shared<dashboard::HostConfig>(c);
  }

  const std::shared_ptr<platform::vmservice::LocalVMService>& svc() const { return svc_; }
  const std::string& dir() const { return tmp_; }
  const std::string& skip_reason() const { return skip_; }

 private:
  bool Fail(const std::string& what) {
    skip_ = "local cloud: " + what + " failed";
    return false;
  }

  std::string tmp_, skip_;
  rt::tls::testing::TestPKI pki_;
  std::shared_ptr<platform::objstore::Client> store_;
  std::unique_ptr<rt::http::Server> pub_, plain_;
  rt::TaskGroup serving_;
  std::shared_ptr<platform::vmservice::LocalVMService> svc_;
  std::list<settings::ScopedOverride> set_;
  std::map<std::string, std::string> values_;
};

}  // namespace taskling::testing

#endif  // ZU_TASKLING_TESTING_LOCALCLOUD_H_
