/*
 * Creates and lists remote tasklings through a coordinator over HTTPS, and builds the coordinator
 * client from command-line flags. A create request yields a name, which NamedTaskling turns into a
 * Client that shares this object's HTTP client and credentials. That HTTP client is made once, on
 * first use, under a mutex. RegisterFlags has to run before NewCoordinatorClientFromFlags, since
 * both work on one process-wide flag state.
 */
#include "taskling/remote.h"

#include <cerrno>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "buildenv/buildenv.h"
#include "runtime/format.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "settings/settings.h"
#include "taskling/client.h"

namespace taskling {

RT_JSON_RECORD(RemoteTaskling, Field("HostType", &R::HostType), Field("BuilderType", &R::BuilderType),
               Field("Name", &R::Name), Field("Created", &R::Created), Field("Expires", &R::Expires));

namespace {

settings::Setting kLocalDevCoordinator("taskling.localdev_coordinator", "localhost:8119",
                                       "the development coordinator that -localdev names (\"localhost:PORT\")");

// One line of the create stream. The reader tests the fields in the order Error, Taskling, Status;
// the first two end the stream and a status does not.
struct createMsg {
  std::string Error;
  std::optional<RemoteTaskling> Taskling;
  std::optional<types::TasklingWaitStatus> Status;
};
RT_JSON_RECORD(createMsg, Field("error", &R::Error, kOmitEmpty), Field("taskling", &R::Taskling, kOmitEmpty),
               Field("status", &R::Status, kOmitEmpty));

// The flags' storage, registered once per process.
struct FlagState {
  bool registered = false;
  std::string user;
};
// Never deleted, because the flag set keeps a pointer to user for the life of the process.
FlagState& flags() {
  static FlagState* f = new FlagState;
  return *f;
}

// 64 << 10 is 65536 bytes, the limit passed for one line of the create stream.
constexpr size_t kMaxLine = 64 << 10;

}  // namespace

// An Instance without a name stands for production, here and in client().
absl::StatusOr<std::string> CoordinatorClient::BaseURL() const {
  zuinfra::CoordinatorInstance inst = Instance.name().empty() ? zuinfra::CoordinatorInstance::Prod() : Instance;
  auto hp = inst.TLSHostPort();
  if (!hp.ok()) return hp.status();
  return "https://" + *hp;
}

// The lock covers both the test and the construction, so concurrent first callers get the same
// client. Instance is read for TLS only at that first call, while BaseURL reads it each time; set
// it before first use.
std::shared_ptr<rt::http::Client> CoordinatorClient::client() {
  absl::MutexLock l(&mu_);
  if (hc_) return hc_;
  rt::http::ClientOptions o;
  zuinfra::CoordinatorInstance inst = Instance.name().empty() ? zuinfra::CoordinatorInstance::Prod() : Instance;
  if (inst.name() != "prod") {
    // Staging and development coordinators: their own built-in authority,
    // under the fixed server name.
    o.tls.server_name = zuinfra::kCoordinatorServerName;
    o.tls.root_cas_pem = inst.CACert();
    // With no authority certificate to check against, the hook rejects whatever chain it is given.
    if (o.tls.root_cas_pem.empty()) {
      o.tls.verify_peer_certificate = [](const std::vector<std::string>&) {
        return absl::UnavailableError("x509: certificate signed by unknown authority");
      };
    }
  }
  hc_ = std::make_shared<rt::http::Client>(std::move(o));
  return hc_;
}

// Does not itself ask the coordinator whether the name exists.
absl::StatusOr<std::shared_ptr<Client>> CoordinatorClient::NamedTaskling(const std::string& name) {
  RT_ASSIGN_OR_RETURN(std::string base, BaseURL());
  Client::LeaseParams p;
  p.base_url = base;
  p.auth_user = Auth.Username;
  p.password = Auth.Password;
  p.remote_taskling = name;
  p.http_client = client();
  return Client::NewLeaseClient(std::move(p));
}

// Blocks until the coordinator names a taskling or an error ends the stream. status may be empty;
// otherwise it runs on the caller's task, once per status line, before the next line is read.
absl::StatusOr<std::shared_ptr<Client>> CoordinatorClient::CreateTasklingWithStatus(
    const std::string& builder, const std::function<void(const types::TasklingWaitStatus&)>& status) {
  RT_ASSIGN_OR_RETURN(std::string base, BaseURL());
  rt::http::Values form;
  form.Set("builderType", builder);
  form.Set("version", kRemoteProtocolVersion);
  rt::http::Request req = rt::http::NewRequest(rt::Background(), "POST", base + "/taskling/create", form.Encode());
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.SetBasicAuth(Auth.Username, Auth.Password);
  auto resp = client()->Do(std::move(req));
  if (!resp.ok()) return resp.status();
  auto& res = **resp;
  if (res.status_code != 200) {
    auto body = res.ReadBody();
    // A body that cannot be read is dropped, so the HTTP status is still reported.
    return rt::Errorf("%s: %s", res.status, body.value_or(""));
  }
  // The versions are compared as strings, and an empty header value sorts below any non-empty
  // version. An older coordinator sends a single JSON object instead of a stream of lines.
  if (res.header.Get("X-Supported-Version") < kRemoteProtocolVersion) {
    auto body = res.ReadBody();
    if (!body.ok()) return body.status();
    RemoteTaskling rt;
    RT_RETURN_IF_ERROR(rt::json::Unmarshal(*body, &rt));
    return NamedTaskling(rt.Name);
  }
  rt::BufReader br(*res.body, 4096);
  // The loop is left only by return, so the destructor closes the body on each way out.
  struct Closer {
    rt::ReadCloser* b;
    ~Closer() { b->Close().IgnoreError(); }
  } closer{res.body.get()};
  for (;;) {
    bool eof = false;
    auto line = br.ReadLine(&eof, kMaxLine);
    if (!line.ok()) return line.status();
    if (!line->empty() && line->back() == '\n') line->pop_back();
    // A last line that lacks its newline still has text and is parsed first; only an empty line at
    // the end of input means that no terminal message came.
    if (line->empty() && eof) {
      return rt::Errorf(
          "taskling: coordinator's /taskling/create ended its response stream without a terminal message");
    }
    createMsg m;
    RT_RETURN_IF_ERROR(rt::json::Unmarshal(*line, &m));
    if (!m.Error.empty()) return absl::UnknownError(m.Error);
    if (m.Taskling) {
      if (m.Taskling->Name.empty()) {
        return rt::Errorf("taskling: coordinator's /taskling/create returned an unnamed taskling");
      }
      return NamedTaskling(m.Taskling->Name);
    }
    if (m.Status) {
      if (status) status(*m.Status);
      continue;
    }
    // An object with none of the three fields is logged and skipped, and reading goes on.
    rt::log::Printf("taskling: unknown message type from coordinator's /taskling/create endpoint: %s",
                    rt::Quote(*line));
  }
}

absl::StatusOr<std::vector<RemoteTaskling>> CoordinatorClient::RemoteTasklings() {
  RT_ASSIGN_OR_RETURN(std::string base, BaseURL());
  rt::http::Request req = rt::http::NewRequest(rt::Background(), "GET", base + "/taskling/list");
  req.SetBasicAuth(Auth.Username, Auth.Password);
  auto resp = client()->Do(std::move(req));
  if (!resp.ok()) return resp.status();
  auto& res = **resp;
  auto body = res.ReadBody();
  // Checked before the read error, so a failed request reports its HTTP status even if its body
  // was lost.
  if (res.status_code != 200) return rt::Errorf("%s: %s", res.status, body.value_or(""));
  if (!body.ok()) return body.status();
  std::vector<RemoteTaskling> out;
  RT_RETURN_IF_ERROR(rt::json::Unmarshal(*body, &out));
  return out;
}

// Only the first call has an effect; a later call with another flag set registers nothing there.
void RegisterFlags(rt::FlagSet* fs) {
  FlagState& f = flags();
  if (f.registered) return;
  f.registered = true;
  buildenv::RegisterFlags(fs);
  fs->String(&f.user, "user", rt::Getenv("USER"), "lorrin server username");
}

// Empty before RegisterFlags. After NewCoordinatorClientFromFlags it returns the name an alias
// file led to, not the one typed.
std::string FlagUser() { return flags().user; }

// An empty XDG_CONFIG_HOME counts as unset. With HOME=/home/u the result is
// /home/u/.config/lorrin.
std::string LorrinConfigDir() {
  std::string xdg = rt::Getenv("XDG_CONFIG_HOME");
  if (!xdg.empty()) return xdg + "/lorrin";
  return rt::Getenv("HOME") + "/.config/lorrin";
}

absl::StatusOr<CoordinatorClient> NewCoordinatorClientFromFlags() {
  FlagState& f = flags();
  if (!f.registered) return rt::Errorf("RegisterFlags not called");
  buildenv::Environment* env = buildenv::FromFlags();
  // Production stays the choice for any environment that is neither staging nor development.
  zuinfra::CoordinatorInstance inst = zuinfra::CoordinatorInstance::Prod();
  if (env == buildenv::Staging()) inst = zuinfra::CoordinatorInstance::Staging();
  if (env == buildenv::Development()) inst = zuinfra::CoordinatorInstance(kLocalDevCoordinator.Get());
  if (f.user.empty()) return rt::Errorf("user flag must be specified");
  const std::string dir = LorrinConfigDir();
  // An alias file is optional, and failing to read it is ignored. For user "u1", a file
  // user-u1.user holding "u2" leads to user-u2.token and the login "user-u2". The new name is
  // stored in the flag state, so a later call starts from it.
  if (auto alias = rt::ReadFile(dir + "/user-" + f.user + ".user"); alias.ok()) {
    f.user = std::string(absl::StripAsciiWhitespace(*alias));
  }
  // Only staging has a prefix; development and production read the same token file.
  std::string file = dir + "/" + (env == buildenv::Staging() ? "staging-" : "") + "user-" + f.user + ".token";
  auto token = rt::ReadFile(file);
  if (!token.ok()) {
    // Only a missing file gets the advice on obtaining a token; other read errors are returned as
    // they are.
    if (absl::IsNotFound(token.status())) {
      return rt::Errorf("Missing file %s for user %s. Change --user or obtain a token and place it there.", file,
                        rt::Quote(f.user));
    }
    return token.status();
  }
  // The token is trimmed because a text file usually ends in a newline, which would otherwise
  // become part of the password.
  return CoordinatorClient(UserPass{"user-" + f.user, std::string(absl::StripAsciiWhitespace(*token))}, inst);
}

}  // namespace taskling
