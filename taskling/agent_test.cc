// The client against the real agent program on loopback: directly, over
// TLS with the agent's own key, and in reverse mode through the reverse-dial
// protocol.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/clock.h"
#include "dovazul/dovazul.h"
#include "gtest/gtest.h"
#include "revdial/v2/revdial.h"
#include "revdial/v2/testing_registration.h"
#include "runtime/digest.h"
#include "runtime/io.h"
#include "runtime/net/testing_certs.h"
#include "runtime/status.h"
#include "runtime/context.h"
#include "runtime/task.h"
#include "runtime/testing_tempdir.h"
#include "taskling/agentproc.h"
#include "taskling/client.h"
#include "taskling/testing_server.h"

namespace taskling {
namespace {

using testing::AgentProcess;

std::string SHA1Hex(const std::string& s) { return rt::DigestHex(rt::DigestKind::kSHA1, s); }

struct File {
  std::string content;
  int perm;
  bool operator==(const File& o) const { return content == o.content && perm == o.perm; }
};

// Regular files of a .tar.gz stream, by name.
absl::StatusOr<std::map<std::string, File>> ReadTarGz(rt::Reader& r) {
  RT_ASSIGN_OR_RETURN(std::string tgz, rt::ReadAll(r));
  struct archive* a = archive_read_new();
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  archive_read_open_memory(a, tgz.data(), tgz.size());
  std::map<std::string, File> out;
  struct archive_entry* e;
  int rc;
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    if (archive_entry_filetype(e) != AE_IFREG) continue;
    File f{"", static_cast<int>(archive_entry_perm(e))};
    char buf[65536];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) f.content.append(buf, n);
    out[archive_entry_pathname(e)] = f;
  }
  absl::Status s = rc == ARCHIVE_EOF ? absl::OkStatus() : absl::DataLossError(archive_error_string(a));
  archive_read_free(a);
  RT_RETURN_IF_ERROR(s);
  return out;
}

// Records when each piece of output arrived.
// Keeps the output; once "first\n" has come, lets the command go on by
// writing a line into the pipe at go, which the command reads before it
// says more. A command whose output were held back until its end would
// wait for ever (until release).
class ReleasingWriter : public rt::Writer {
 public:
  explicit ReleasingWriter(std::string go) : go_(std::move(go)) {}
  absl::Status Write(std::string_view d) override {
    bool release = false;
    {
      absl::MutexLock l(&mu_);
      s_.append(d);
      release = !released_ && absl::StrContains(s_, "first\n");
      released_ = released_ || release;
    }
    if (release) {
      // Blocks until the command opens its end.
      if (auto f = rt::File::OpenFile(go_, O_WRONLY); f.ok()) (*f)->Write("\n").IgnoreError();
    }
    return absl::OkStatus();
  }
  std::string str() {
    absl::MutexLock l(&mu_);
    return s_;
  }
  // Ends a wait of the command for the pipe when the first line never came.
  void Release() {
    int fd = ::open(go_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }

 private:
  const std::string go_;
  absl::Mutex mu_;
  std::string s_ ABSL_GUARDED_BY(mu_);
  bool released_ ABSL_GUARDED_BY(mu_) = false;
};

std::shared_ptr<rt::Reader> Shared(std::unique_ptr<rt::ReadCloser> r) { return std::shared_ptr<rt::Reader>(std::move(r)); }

// Puts a tree, runs a command from it with streamed output, gets the tree
// back, lists it with digests, writes and removes files. workdir is what the
// agent reports as its work directory.
void RoundTrip(Client& c, const std::string& workdir) {
  auto ctx = rt::Background();
  auto st = c.GetStatus(ctx);
  ASSERT_TRUE(st.ok()) << st.status();
  EXPECT_EQ(st->Version, 25);
  auto wd = c.WorkDir(ctx);
  ASSERT_TRUE(wd.ok()) << wd.status();
  EXPECT_EQ(*wd, workdir);

  std::map<std::string, File> tree = {
      {"run.sh", {"#!/bin/sh\necho first\nread go <\"$2\"\necho second \"$1\"\npwd\nexit 3\n", 0755}},
      {"data/a.txt", {"hello\n", 0644}},
      {"data/sub dir/b.bin", {std::string(300000, '\0'), 0600}},
  };
  for (size_t i = 0; i < tree["data/sub dir/b.bin"].content.size(); i++) {
    tree["data/sub dir/b.bin"].content[i] = static_cast<char>((i * 2654435761u) >> 13);
  }
  dovazul::FileList fl;
  for (const auto& [name, f] : tree) {
    dovazul::TarHeader h;
    h.name = name;
    h.mode = f.perm;
    h.mod_time = absl::FromUnixSeconds(1600000000);
    fl.AddRegular(h, static_cast<int64_t>(f.content.size()), std::make_shared<dovazul::StringReaderAt>(f.content));
  }
  ASSERT_TRUE(c.PutTar(ctx, Shared(fl.TarGz()), "src").ok());

  // The output arrives while the command runs: the command waits for the
  // test to have read its first line. The trailer gives its state.
  rt::testutil::TempDir pipes;
  const std::string go = pipes.path() + "/go";
  ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
  ReleasingWriter out(go);
  ExecOpts o;
  o.Output = &out;
  o.Args = {"arg", go};
  o.Dir = "src/data";
  auto [run_ctx, stop_run] = rt::WithTimeout(ctx, absl::Seconds(60));
  auto [remote, err] = c.Exec(run_ctx, "src/run.sh", o);
  stop_run();
  out.Release();
  ASSERT_TRUE(err.ok()) << err << "\n" << out.str();
  EXPECT_EQ(remote.message(), "exit status 3");
  EXPECT_EQ(out.str(), "first\nsecond arg\n" + workdir + "/src/data\n");
  EXPECT_FALSE(c.IsBroken());

  // A system command with an empty PATH and extra environment.
  rt::StringWriter env_out;
  ExecOpts so;
  so.Output = &env_out;
  so.SystemLevel = true;
  so.ExtraEnv = {"FOO=bar"};
  so.Path = std::vector<std::string>{};
  std::tie(remote, err) = c.Exec(ctx, "/usr/bin/env", so);
  ASSERT_TRUE(err.ok()) << err;
  EXPECT_TRUE(remote.ok()) << remote;
  EXPECT_TRUE(absl::StrContains(env_out.str(), "\nFOO=bar\n")) << env_out.str();
  EXPECT_FALSE(absl::StrContains("\n" + env_out.str(), "\nPATH=")) << env_out.str();

  // The tree comes back as it went.
  auto tgz = c.GetTar(ctx, "src");
  ASSERT_TRUE(tgz.ok()) << tgz.status();
  auto back = ReadTarGz(**tgz);
  (*tgz)->Close().IgnoreError();
  ASSERT_TRUE(back.ok()) << back.status();
  EXPECT_EQ(*back, tree);
  c.SetReleaseMode(true);
  tgz = c.GetTar(ctx, "src");
  ASSERT_TRUE(tgz.ok()) << tgz.status();
  back = ReadTarGz(**tgz);
  ASSERT_TRUE(back.ok()) << back.status();
  EXPECT_EQ(*back, tree);
  c.SetReleaseMode(false);

  ASSERT_TRUE(c.Put(ctx, std::make_shared<rt::StringReader>("new\n"), "src/new.txt", 0640).ok());
  std::map<std::string, std::string> digests, perms;
  ListDirOpts lo;
  lo.Recursive = true;
  lo.Digest = true;
  ASSERT_TRUE(c.ListDir(ctx, "src", lo, [&](const DirEntry& e) {
                 digests[e.Name()] = e.Digest();
                 perms[e.Name()] = e.Perm();
               }).ok());
  for (const auto& [name, f] : tree) EXPECT_EQ(digests[name], SHA1Hex(f.content)) << name;
  EXPECT_EQ(digests["new.txt"], SHA1Hex("new\n"));
  EXPECT_EQ(perms["run.sh"], "-rwxr-xr-x");
  EXPECT_EQ(perms["new.txt"], "-rw-r-----");
  EXPECT_EQ(perms["data/"], "drwxr-xr-x");

  ASSERT_TRUE(c.RemoveAll(ctx, {"src/data", "src/new.txt"}).ok());
  std::vector<std::string> left;
  lo.Skip = {};
  ASSERT_TRUE(c.ListDir(ctx, "src", lo, [&](const DirEntry& e) { left.push_back(e.Name()); }).ok());
  EXPECT_EQ(left, std::vector<std::string>{"run.sh"});

  // A refusal of the agent comes back with its text.
  absl::Status bad = c.PutTarFromURL(ctx, "", "x");
  EXPECT_EQ(bad.message(), "400 Bad Request; body: missing url POST param\n");
}

void ExpectHalts(Client& c, AgentProcess& agent) {
  ASSERT_TRUE(c.Close().ok());
  EXPECT_TRUE(IsErrClosed(c.DeadErr())) << c.DeadErr();
  EXPECT_EQ(agent.WaitExit(absl::Seconds(15)), "exit status 0") << agent.log();
  EXPECT_EQ(rt::ReadFile(agent.halt_marker()).value_or("not halted"), "-n -f -p\n");
}

TEST(Agent, Direct) {
  auto agent = AgentProcess::Start({});
  ASSERT_NE(agent, nullptr) << "agent program: " << testing::AgentBinary();
  auto c = NewClient(agent->addr(), NoKeyPair());
  RoundTrip(*c, agent->work());

  // The agent fetches an archive by URL itself.
  dovazul::FileList fl;
  dovazul::TarHeader h;
  h.name = "VERSION";
  fl.AddRegular(h, 6, std::make_shared<dovazul::StringReaderAt>("devel\n"));
  std::string tgz = *rt::ReadAll(*fl.TarGz());
  testing::TestServer files([&](rt::http::ResponseWriter& w, rt::http::Request&) { w.Write(tgz).IgnoreError(); });
  ASSERT_TRUE(c->PutTarFromURL(rt::Background(), "http://" + files.addr() + "/v.tgz", "fetched").ok());
  EXPECT_EQ(rt::ReadFile(agent->work() + "/fetched/VERSION").value_or(""), "devel\n");

  // A command past its deadline: the agent kills it when the client goes.
  auto c2 = NewClient(agent->addr(), NoKeyPair());
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Milliseconds(500));
  ExecOpts o;
  o.SystemLevel = true;
  o.Args = {"-c", "echo started; sleep 30"};
  rt::StringWriter out;
  o.Output = &out;
  absl::Time t0 = absl::Now();
  auto [remote, err] = c2->Exec(ctx, "/bin/sh", o);
  cancel();
  EXPECT_LT(absl::Now() - t0, absl::Seconds(5));
  EXPECT_TRUE(IsErrTimeout(err)) << err;
  EXPECT_EQ(out.str(), "started\n");
  EXPECT_TRUE(c2->IsBroken());
  c2->SetPeerDead(ErrClosed());

  ExpectHalts(*c, *agent);
}

TEST(Agent, TLSWithTheAgentsOwnKey) {
  auto pem = testing::SelfSigned();
  KeyPair kp{pem.cert, pem.key};
  AgentProcess::Options o;
  o.kp = kp;
  auto agent = AgentProcess::Start(o);
  ASSERT_NE(agent, nullptr);

  // Another key: refused before anything is sent.
  auto other = testing::SelfSigned();
  auto wrong = NewClient(agent->addr(), KeyPair{other.cert, other.key});
  auto st = wrong->GetStatus(rt::Background());
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(absl::EndsWith(st.status().message(), "unexpected TLS certificate")) << st.status();
  auto [remote, err] = wrong->Exec(rt::Background(), "/bin/true", {});
  EXPECT_TRUE(absl::EndsWith(err.message(), "unexpected TLS certificate")) << err;
  wrong->SetPeerDead(ErrClosed());
  // Plain HTTP to a TLS agent gets nowhere.
  auto plain = NewClient(agent->addr(), NoKeyPair());
  EXPECT_FALSE(plain->GetStatus(rt::Background()).ok());
  plain->SetPeerDead(ErrClosed());

  auto c = NewClient(agent->addr(), kp);
  RoundTrip(*c, agent->work());
  ExpectHalts(*c, *agent);
}

TEST(Agent, ReverseMode) {
  rt::tls::testing::TestPKI pki;
  if (!pki.Init()) GTEST_SKIP() << "openssl tool missing";
  revdialtest::Server::Options so;
  so.cert = pki.Issue("coord", {"DNS:localhost", "IP:127.0.0.1"});
  so.master_key = "client-test-master-key";
  auto co = revdialtest::Server::Start(so);
  ASSERT_TRUE(co.ok()) << co.status();
  std::string port = (*co)->Addr().substr((*co)->Addr().rfind(':') + 1);

  // A stand-in SSH server that greets and echoes.
  auto ssh_l = *rt::net::Listen("tcp", "127.0.0.1:0");
  std::string ssh_port = ssh_l->Addr().substr(ssh_l->Addr().rfind(':') + 1);
  rt::TaskGroup ssh_tasks;
  ASSERT_TRUE(ssh_tasks.Spawn([&] {
    auto c = ssh_l->Accept();
    if (!c.ok()) return;
    (*c)->Write("SSH-2.0-standin\r\n").IgnoreError();
    char buf[256];
    auto n = (*c)->Read(buf, sizeof buf);
    if (n.ok() && *n > 0) (*c)->Write(std::string(buf, *n)).IgnoreError();
    (*c)->Close().IgnoreError();
  }).ok());

  AgentProcess::Options o;
  o.args = {"-reverse-type", "host-linux-client", "-coordinator", "localhost:" + port, "-hostname", "rev-1"};
  rt::testutil::TempDir home_dir("home-");
  const std::string& home = home_dir.path();
  o.env = {settings::EnvName("taskling.dev_coordinator_ca_file") + "=" + pki.dir + "/ca.pem",
           settings::EnvName("builderkey.dev_master_key") + "=" + so.master_key,
           settings::EnvName("taskling.ssh_port") + "=" + ssh_port,
           settings::EnvName("taskling.ssh_home_base") + "=" + home};
  auto agent = AgentProcess::Start(o);
  ASSERT_NE(agent, nullptr);
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Seconds(30));
  auto m = (*co)->NextMachine(ctx);
  cancel();
  ASSERT_TRUE(m.ok()) << m.status() << "\n" << agent->log();
  EXPECT_EQ((*m)->hostname, "rev-1");

  // As the coordinator's reverse pool makes it: HTTP and raw connections
  // come from the reverse-dial Dialer.
  std::shared_ptr<revdial::Dialer> d = (*m)->dialer;
  rt::http::ClientOptions ho;
  ho.dial = [d](const rt::Context& ctx, const std::string&, const std::string&) { return d->Dial(ctx); };
  auto c = NewClient("rev-1", NoKeyPair());
  c->SetHTTPClient(std::make_shared<rt::http::Client>(ho));
  c->SetDialer([d](const rt::Context& ctx) { return d->Dial(ctx); });
  c->SetDescription("reverse rev-1");
  RoundTrip(*c, agent->tmp() + "/workdir-host-linux-client");

  auto ssh = c->ConnectSSH("zubuilder", "ssh-ed25519 AAAAC3Nza test@client");
  ASSERT_TRUE(ssh.ok()) << ssh.status() << "\n" << agent->log();
  char buf[64];
  std::string greeting;
  while (greeting.find("\r\n") == std::string::npos) {
    auto n = (*ssh)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok() && *n > 0);
    greeting.append(buf, *n);
  }
  EXPECT_EQ(greeting, "SSH-2.0-standin\r\n");
  ASSERT_TRUE((*ssh)->Write("ping").ok());
  auto n = (*ssh)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "ping");
  (*ssh)->Close().IgnoreError();
  EXPECT_EQ(rt::ReadFile(home + "/zubuilder/.ssh/authorized_keys").value_or(""),
            "ssh-ed25519 AAAAC3Nza test@client\n");

  ExpectHalts(*c, *agent);
  ssh_l->Close().IgnoreError();
  ssh_tasks.Wait();
}

}  // namespace
}  // namespace taskling
