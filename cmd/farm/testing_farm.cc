/*
 * Runs a whole farm as a child process and drives it from outside, through its pages, git, ssh and
 * /proc. The launcher starts in the constructor of Launcher, its output is recorded, and WaitUp
 * should succeed before pages are asked for, at ports counted from one base. Grid and ActiveBuilds
 * parse fetched JSON; Cell and Revisions then work on a parsed grid without asking again.
 * GatewayLogin and PushCommit run their tools through Run, so a failing tool's output comes back
 * in the error. Process lookups read /proc afresh at each call, so an answer may be out of date
 * soon after.
 */
#include "cmd/farm/testing_farm.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "runtime/context.h"
#include "runtime/gzip.h"
#include "runtime/http/client.h"
#include "runtime/io.h"
#include "runtime/net/testing_ports.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "runtime/testing_env.h"
#include "runtime/testing_poll.h"
#include "settings/settings.h"

namespace farmtest {

std::string BinaryDir() { return rt::testutil::BinaryDir(); }

std::string SourceDir() {
  std::error_code ec;
  return std::filesystem::absolute(rt::testutil::SourceDir(), ec).string();
}

int FreePorts() { return rt::testutil::FreeLoopbackPorts(kFarmPorts); }

// Connects and closes without sending a request, so true means that something listens, not that it
// serves pages.
bool Answers(int port) {
  auto c = rt::net::Dial(rt::Background(), "tcp", absl::StrCat("127.0.0.1:", port), {});
  if (!c.ok()) return false;
  (*c)->Close().IgnoreError();
  return true;
}

bool Eventually(const std::function<bool()>& cond, absl::Duration limit, absl::Duration every) {
  return rt::testutil::PollUntil(cond, limit, every);
}

// A failed start is not reported here but kept in started_: WaitUp then returns false at once and
// Stop answers "not started".
Launcher::Launcher(const std::string& state, int base, const std::vector<std::string>& settings)
    : state_(state), base_(base) {
  std::vector<std::string> env;
  for (const auto& e : rt::Environ()) {
    // The rest of the environment is inherited as it is at this moment, so a TMPDIR set just
    // around the constructor reaches the farm.
    if (!absl::StartsWith(e, "ZU_SETTING")) env.push_back(e);
  }
  for (const auto& s : settings) {
    size_t eq = s.find('=');
    // Splits at the first '=': "farm.vm_cpus=4" gives the name farm.vm_cpus and the value 4, and
    // "a=b=c" would give a the value "b=c". Without an '=' the whole string is the name and the
    // value is empty.
    env.push_back(settings::EnvName(s.substr(0, eq)) + "=" + (eq == std::string::npos ? "" : s.substr(eq + 1)));
  }
  cmd_ = std::make_unique<rt::Command>(std::vector<std::string>{BinaryDir() + "/bin/farm", "-state=" + state,
                                                                absl::StrCat("-port=", base), "-src=" + SourceDir()});
  cmd_->env = env;
  // Both streams go to one recorder, so WaitUp finds its line on either. The command keeps a
  // pointer to out_, which must stay declared before cmd_ in the class so that it is destroyed
  // after it.
  cmd_->stdout_writer = &out_;
  cmd_->stderr_writer = &out_;
  started_ = cmd_->Start().ok();
}

Launcher::~Launcher() {
  if (started_ && !waited_) {
    cmd_->Signal(SIGTERM).IgnoreError();
    cmd_->Wait().IgnoreError();
  }
}

bool Launcher::WaitUp(absl::Duration limit) { return started_ && out_.WaitForText("The farm is up", limit); }

std::string Launcher::Stop() {
  if (!started_) return "not started";
  // Set before the wait, so that the destructor does not signal and wait for the same child again,
  // even when this wait fails.
  waited_ = true;
  cmd_->Signal(SIGTERM).IgnoreError();
  auto st = cmd_->Wait();
  return st.ok() ? st->String() : std::string(st.status().message());
}

std::string Launcher::Review() const { return absl::StrCat("http://127.0.0.1:", base_); }
std::string Launcher::Dashboard() const { return absl::StrCat("http://127.0.0.1:", base_ + 3); }
// The host in this URL is the name TLS checks the certificate against, so it cannot be swapped for
// the address unless the certificate covers that too.
std::string Launcher::Coordinator() const { return absl::StrCat("https://localhost:", base_ + 4); }

namespace {

// The 20 seconds cover the request and the body together, so cancel comes after ReadBody on the
// good path. The body is read before the status is checked, so that an error can quote its first
// 200 bytes.
absl::StatusOr<std::string> Fetch(rt::http::Client& c, const std::string& url) {
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Seconds(20));
  auto r = c.Get(ctx, url);
  if (!r.ok()) {
    cancel();
    return r.status();
  }
  auto read = (*r)->ReadBody();
  cancel();
  RT_ASSIGN_OR_RETURN(std::string body, std::move(read));
  if ((*r)->status_code != 200) return rt::Errorf("%s: status %d: %s", url, (*r)->status_code, body.substr(0, 200));
  return body;
}

}  // namespace

absl::StatusOr<types::BuildStatus> Launcher::Grid() const {
  rt::http::Client c;
  RT_ASSIGN_OR_RETURN(std::string body, Fetch(c, Dashboard() + "/?mode=json"));
  types::BuildStatus out;
  RT_RETURN_IF_ERROR(types::FromJSON(body, &out));
  return out;
}

absl::StatusOr<std::string> Launcher::CoordinatorPage(const std::string& path) const {
  // Read at each call: before the farm has written its certificate the call returns the read's
  // error, and a later one can succeed.
  RT_ASSIGN_OR_RETURN(std::string ca, rt::ReadFile(state_ + "/tls/cert.pem"));
  rt::http::ClientOptions o;
  o.tls.root_cas_pem = ca;
  rt::http::Client c(o);
  return Fetch(c, Coordinator() + path);
}

absl::StatusOr<std::vector<types::ActivePostSubmitBuild>> Launcher::ActiveBuilds() const {
  RT_ASSIGN_OR_RETURN(std::string body, CoordinatorPage("/status/post-submit-active.json"));
  std::vector<types::ActivePostSubmitBuild> out;
  // A body of null counts as no running builds and never reaches the parser.
  if (absl::StripAsciiWhitespace(body) == "null") return out;
  RT_RETURN_IF_ERROR(types::FromJSON(body, &out));
  return out;
}

namespace {

// The parent of the process of /proc/<pid>; 0 when it cannot be read.
pid_t ParentOf(const std::string& procDir) {
  int pid = 0;
  if (!absl::SimpleAtoi(std::filesystem::path(procDir).filename().string(), &pid)) return 0;
  auto st = rt::ReadProcStat(pid);
  return st ? st->ppid : 0;
}

std::vector<std::string> ProcDirs() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    // Keeps names made of digits alone: /proc/42 stays, /proc/self and /proc/meminfo go.
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) out.push_back(e.path().string());
  }
  return out;
}

}  // namespace

pid_t Launcher::LauncherPid() const {
  for (int pid : rt::ChildPids(cmd_->Pid())) {
    // A child that has exited but was not yet reaped is still listed, in state Z; it must not pass
    // for a running launcher.
    if (auto st = rt::ReadProcStat(pid); st && st->state != 'Z') return pid;
  }
  return 0;
}

pid_t Launcher::ChildRunning(const std::string& program) const {
  const pid_t launcher = LauncherPid();
  if (launcher == 0) return 0;
  for (const auto& p : ProcDirs()) {
    // Takes direct children alone, so the same program under another farm's launcher does not
    // match.
    if (ParentOf(p) != launcher) continue;
    std::error_code ec;
    std::filesystem::path exe = std::filesystem::read_symlink(p + "/exe", ec);
    // The exe link names the file being run, whatever the command line says. A process that ends
    // during the scan gives an error here and is passed over.
    if (ec || exe.filename() != program) continue;
    pid_t pid = 0;
    if (absl::SimpleAtoi(std::filesystem::path(p).filename().string(), &pid)) return pid;
  }
  return 0;
}

std::optional<std::string> Cell(const types::BuildStatus& grid, const std::string& repo, const std::string& rev,
                                const std::string& builder) {
  // The column count stands for "no such builder": with 3 builders an unknown one leaves col at 3,
  // past the end of a row of 3 results, and the check below gives nullopt.
  size_t col = grid.Builders.size();
  for (size_t i = 0; i < grid.Builders.size(); i++) {
    if (grid.Builders[i] == builder) col = i;
  }
  for (const auto& row : grid.Revisions) {
    if (row.Revision != rev || row.Repo != repo) continue;
    if (col >= row.Results.size()) return std::nullopt;
    return row.Results[col];
  }
  return std::nullopt;
}

std::vector<std::string> Revisions(const types::BuildStatus& grid, const std::string& repo) {
  std::vector<std::string> out;
  for (const auto& row : grid.Revisions) {
    if (row.Repo == repo) out.push_back(row.Revision);
  }
  return out;
}

absl::StatusOr<std::string> GatewayLogin(const Launcher& farm, const std::string& home) {
  const std::string lorrin = BinaryDir() + "/bin/lorrin";
  // For base 8000 the script uses coordinator port 8004 and gateway port 8015. State and home go
  // in unquoted, so they must hold no spaces or shell characters. The key is made once per home
  // and reused later. The sum is sent unevaluated, so a terminal echoing its input shows no
  // "marker-42"; that text means the remote shell ran the command. With set -e a failed login ends
  // the script before the destroy step.
  const std::string script = absl::StrCat(R"sh(set -e
S=)sh", farm.State(), R"sh(
export HOME=)sh", home, R"sh(
mkdir -p $HOME/.config/lorrin
printf user-kai | openssl dgst -md5 -r -hmac "$(cat $S/platform/secrets/builder-master-key)" \
  | cut -d' ' -f1 > $HOME/.config/lorrin/user-kai.token
export ZU_SETTING_TASKLING_LOCALDEV_COORDINATOR=localhost:)sh", farm.Base() + 4, R"sh(
export ZU_SETTING_COORDINATOR_INSTANCE_DEV_CERT="$(cat $S/tls/cert.pem)"
[ -f $HOME/kai_key ] || ssh-keygen -q -t ed25519 -N '' -f $HOME/kai_key
cp $HOME/kai_key.pub $S/ssh/keys/kailindqvist.keys
L=$(USER=kai )sh", lorrin, R"sh( -localdev create linux-amd64)
echo "lease $L"
echo 'echo marker-$((40+2)); exit 0' | ssh -F /dev/null -o UserKnownHostsFile=$HOME/known_hosts \
  -o StrictHostKeyChecking=no -o BatchMode=yes -o ConnectTimeout=30 -tt -i $HOME/kai_key \
  -p )sh", farm.Base() + kGatewayPort, R"sh( $L@127.0.0.1
USER=kai )sh", lorrin, R"sh( -localdev destroy $L
)sh");
  return Run({"bash", "-c", script});
}

absl::StatusOr<std::string> Run(std::vector<std::string> argv, const std::string& dir) {
  rt::Command c(std::move(argv));
  c.dir = dir;
  std::string out;
  // argv was moved into c, so the program's name is taken from there; argv must not be empty.
  if (absl::Status s = c.CombinedOutput(&out); !s.ok()) return rt::Prefix(c.argv[0] + ": " + out, s);
  return out;
}

absl::StatusOr<std::string> PushCommit(const std::string& repoURL, const std::string& work, const std::string& file,
                                       const std::function<std::string(const std::string&)>& edit,
                                       const std::string& message) {
  std::error_code ec;
  if (!std::filesystem::exists(work + "/.git", ec)) {
    RT_RETURN_IF_ERROR(Run({"git", "clone", "-q", repoURL, work}).status());
  } else {
    // Fast-forward only: a clone with commits the server lacks and a server that has moved on
    // gives an error, not a merge.
    RT_RETURN_IF_ERROR(Run({"git", "pull", "-q", "--ff-only", repoURL, "master"}, work).status());
  }
  const std::string path = work + "/" + file;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  // edit must change the text: if the file stays as committed, git has nothing to commit and the
  // call fails.
  RT_RETURN_IF_ERROR(rt::WriteFile(path, edit(rt::ReadFile(path).value_or(""))));
  RT_RETURN_IF_ERROR(Run({"git", "add", file}, work).status());
  // The identity is given for this one command, so the commit works on a machine without a git
  // configuration.
  RT_RETURN_IF_ERROR(Run({"git", "-c", "user.name=farm test", "-c", "user.email=farmtest@zu.example", "commit", "-qm",
                          message},
                         work)
                         .status());
  RT_ASSIGN_OR_RETURN(std::string head, Run({"git", "rev-parse", "HEAD"}, work));
  // Pushes whatever is checked out to master; the hash read above is returned only if this
  // succeeds.
  RT_RETURN_IF_ERROR(Run({"git", "push", "-q", repoURL, "HEAD:master"}, work).status());
  return std::string(absl::StripAsciiWhitespace(head));
}

// The cwd link holds an absolute path, so state must be absolute to match it, and not empty, since
// an empty prefix matches every process. Links and files that cannot be read count as empty text.
std::vector<std::string> ProcessesOf(const std::string& state) {
  std::vector<std::string> out;
  for (const auto& p : ProcDirs()) {
    std::error_code ec;
    std::string cwd = std::filesystem::read_symlink(p + "/cwd", ec).string();
    std::string environ = rt::ReadFile(p + "/environ").value_or("");
    if (absl::StartsWith(cwd, state) || absl::StrContains(environ, state + "/")) {
      std::string cmdline = rt::ReadFile(p + "/cmdline").value_or("");
      for (char& c : cmdline) {
        // The kernel separates arguments with NUL bytes. As spaces they print on one line, and the
        // first space of an entry still ends its /proc path, where FarmThreads cuts it.
        if (c == '\0') c = ' ';
      }
      out.push_back(p + " " + cmdline);
    }
  }
  return out;
}

namespace {

// Whether a gzip stream starting at data holds text.
bool GzipHolds(std::string_view data, const std::string& text) {
  rt::StringReader in{std::string(data)};
  rt::GzipReader zr(&in);
  std::string out;
  char buf[32 << 10];
  for (;;) {
    auto n = zr.Read(buf, sizeof buf);
    // A read error ends the search like the end of data does, so bytes that only look like a gzip
    // start give false, while text found before the damage counts.
    if (!n.ok() || *n == 0) break;
    out.append(buf, *n);
    if (out.find(text) != std::string::npos) return true;
    // Keep only what a match across reads needs.
    if (out.size() > text.size()) out.erase(0, out.size() - text.size());
  }
  return false;
}

}  // namespace

std::vector<std::string> FilesHolding(const std::string& dir, const std::string& text) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    auto data = rt::ReadFile(it->path().string());
    if (!data.ok()) continue;
    bool holds = data->find(text) != std::string::npos;
    // These bytes open a gzip member but can also occur by chance, so each place is tried in turn,
    // going on one byte after the last, until the text is found.
    for (size_t at = data->find("\x1f\x8b\x08"); !holds && at != std::string::npos;
         at = data->find("\x1f\x8b\x08", at + 1)) {
      holds = GzipHolds(std::string_view(*data).substr(at), text);
    }
    if (holds) out.push_back(it->path().string());
  }
  return out;
}

}  // namespace farmtest
