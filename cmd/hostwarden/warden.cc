/*
 * Keeps the Mac VMs in line with the coordinator's reverse status, and serves the status page, the
 * first-stage script and the agent binary. A pass, autoAdjust, lists the VMs, fetches the reverse
 * status, destroys older VMs it does not name, then creates VMs one by one until room or demand
 * runs out, listing again after each change. Passes and the status page share the record under
 * mu_; the cached agent has its own lock, tasklingMu_. The script and the agent both depend on
 * tasklingDigest for the published SHA-256.
 */
#include "cmd/hostwarden/warden.h"

#include <map>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "buildenv/buildenv.h"
#include "coordinator_instance.h"
#include "runtime/digest.h"
#include "runtime/format.h"
#include "runtime/hex.h"
#include "runtime/http/client.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/log.h"
#include "runtime/status.h"
#include "settings/settings.h"

namespace hostwarden {

namespace {

settings::Address kPrivateAddr("hostwarden.private_addr", "hostwarden-private.zu.example:8713",
                               "hostwarden's address as the Mac VMs reach it, written into their first-stage script");
settings::String kTasklingURL("hostwarden.taskling_url", "",
                              "the agent binary's object URL; empty: taskling.darwin-amd64 in the production agent bucket");
settings::String kStatusURL("hostwarden.coordinator_status_url", "",
                            "the coordinator's reverse-machine status; empty: the production coordinator's");

// One deadline for the whole pass: its listings, the status fetch and the govc calls share the
// context made from it.
constexpr absl::Duration kPassLimit = absl::Minutes(5);
// A VM that booted less than this long ago may not have registered yet, so being unknown is no
// reason to destroy it.
constexpr absl::Duration kYoungVM = absl::Minutes(3);
constexpr int64_t kMaxStatusBytes = 16 << 20;
constexpr int64_t kMaxAgentBytes = 512 << 20;

// LastState is a JSON value, not text, so the state nests as an object, or is null before one is
// stored.
struct statusJSON {
  std::string LastCheck, LastLog;
  rt::json::Value LastState;
  std::vector<std::string> Warnings, Errors;
};
RT_JSON_RECORD(statusJSON, Field("LastCheck", &R::LastCheck), Field("LastLog", &R::LastLog),
               Field("LastState", &R::LastState), Field("Warnings", &R::Warnings, kNullEmpty),
               Field("Errors", &R::Errors, kNullEmpty));

std::string StatusText(const rt::http::Response& r) { return r.status.empty() ? std::to_string(r.status_code) : r.status; }

}  // namespace

// An empty setting means production. The digest's address is made from taskling_url, so overriding
// that moves both the binary and its checksum.
Options::Options()
    : coordinator_status_url(kStatusURL.Get().empty()
                                 ? absl::StrCat("https://", zuinfra::ProdCoordinatorHost(), "/status/reverse.json")
                                 : kStatusURL.Get()),
      taskling_url(kTasklingURL.Get().empty()
                       ? buildenv::PublicObjectURL(buildenv::Production()->TasklingBucket, "taskling.darwin-amd64")
                       : kTasklingURL.Get()),
      private_addr(kPrivateAddr.Get()) {}

// The clock and client are taken from o_, as o has been moved from by then; o_ must therefore stay
// declared before them.
Warden::Warden(Options o)
    : o_(std::move(o)),
      clock_(o_.clock ? *o_.clock : rt::RealClock()),
      client_(o_.client ? *o_.client : rt::http::DefaultClient()) {}

// Compares with the last message alone, so A, A, B, A logs three lines. The message is also what
// the status page shows as LastLog.
void Warden::dedupLogf(const std::string& msg) {
  absl::MutexLock l(&mu_);
  if (msg == lastLog_) return;
  lastLog_ = msg;
  rt::log::Print(msg);
}

// Returns the minor version of the first host type that is short of VMs, or 0 if none is. With 3
// expected for host-darwin-10_14 and two such VMs, it returns 14.
int Warden::wantedMacVersionNext(State& st, const types::ReverseBuilderStatus& rs) {
  for (const auto& [type, hs] : rs.HostTypes) {
    if (!absl::StartsWith(type, "host-darwin-10_")) continue;
    int minor = 0;
    if (!absl::SimpleAtoi(type.substr(strlen("host-darwin-10_")), &minor)) {
      rt::log::Printf("ERROR: unexpected host type %s", rt::Quote(type));
      continue;
    }
    // Counts VMs that exist, not machines that registered, so one still booting is not ordered a
    // second time.
    if (hs.Expect > st.NumMacVMsOfVersion(minor)) return minor;
  }
  return 0;
}

// Replaces state, warnings and errors under one lock, so the status page never mixes two passes.
void Warden::Store(std::unique_ptr<State> st, std::vector<std::string> warnings, std::vector<std::string> errors) {
  absl::MutexLock l(&mu_);
  lastState_ = std::move(st);
  warnings_ = std::move(warnings);
  errors_ = std::move(errors);
}

void Warden::autoAdjust() {
  {
    // Set before any work, so LastCheck moves on even when the pass fails.
    absl::MutexLock l(&mu_);
    lastCheck_ = clock_.Now();
  }
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), kPassLimit, clock_);
  const bool ro = isFileSystemReadOnly(o_.env);
  auto got = getState(ctx, o_.env);
  if (!got.ok()) {
    {
      absl::MutexLock l(&mu_);
      // A failed listing replaces the errors only; the last stored state and warnings stay on the
      // status page.
      errors_.clear();
      if (ro) errors_.push_back("Host filesystem is read-only");
      errors_.push_back(std::string(got.status().message()));
    }
    rt::log::Print(std::string(got.status().message()));
    cancel();
    return;
  }
  std::unique_ptr<State> st = *std::move(got);
  std::vector<std::string> warnings, errors;
  if (ro) errors.push_back("Host filesystem is read-only");
  // Every way out from here stores the pass's state and lists.
  auto end = [&] {
    // This moves st and both lists away, so the callers return at once and must not touch them
    // afterwards.
    Store(std::move(st), std::move(warnings), std::move(errors));
    cancel();
  };

  types::ReverseBuilderStatus rs;
  {
    auto resp = client_.Get(ctx, o_.coordinator_status_url);
    if (!resp.ok()) {
      errors.push_back(absl::StrCat("getting /status/reverse.json from coordinator: ", resp.status().message()));
      rt::log::Printf("getting reverse status: %s", resp.status().message());
      return end();
    }
    int code = (*resp)->status_code;
    std::string status = StatusText(**resp);
    auto body = rt::ReadAllAtMost(*(*resp)->body, kMaxStatusBytes);
    (*resp)->body->Close().IgnoreError();
    // A page other than the status (an error page that happens to decode,
    // "{}" or "null") would empty the machine map and every older VM
    // would be destroyed: such a pass ends here.
    if (code != 200) {
      errors.push_back(absl::StrCat("getting /status/reverse.json from coordinator: ", status));
      rt::log::Printf("getting reverse status: %s", status);
      return end();
    }
    absl::Status dec = body.ok() ? types::FromJSON(*body, &rs) : body.status();
    if (!dec.ok()) {
      errors.push_back(absl::StrCat("decoding /status/reverse.json from coordinator: ", dec.message()));
      rt::log::Printf("decoding reverse.json: %s", dec.message());
      return end();
    }
  }
  // Machines of other host types are left out, so a Mac VM's name registered under a Linux type
  // does not protect the VM.
  std::map<std::string, types::ReverseBuilder> machines;
  for (const auto& [type, hs] : rs.HostTypes) {
    if (!absl::StartsWith(type, "host-darwin-10")) continue;
    for (const auto& [name, m] : hs.Machines) machines[name] = m;
  }

  bool changed = false;
  {
    // Copied so that the slow govc calls below run without holding the state's lock.
    std::vector<std::pair<std::string, VMInfo>> vms;
    {
      absl::MutexLock l(&st->mu);
      vms.assign(st->VMInfo.begin(), st->VMInfo.end());
    }
    const absl::Time now = clock_.Now();
    for (const auto& [name, info] : vms) {
      // A boot time that could not be read is the year 1, so such a VM is not spared here.
      if (info.BootTime > now - kYoungVM) continue;  // still starting
      // A machine may be registered under its VM name or its slot name: macstadium_host01a vouches
      // for mac_10_14_host01a.
      if (machines.count(name) || machines.count(info.SlotName)) continue;
      rt::log::Printf("Destroying VM %s unknown to coordinator...", rt::Quote(name));
      absl::Status s = govc(ctx, o_.env, {"vm.destroy", name});
      std::string line = absl::StrFormat("vm.destroy(%s) = %s", rt::Quote(name), s.ok() ? "<nil>" : std::string(s.message()));
      rt::log::Print(line);
      // A failed destroy is a warning and the pass goes on. The state is listed again either way,
      // so a VM that survived still takes up its place.
      if (!s.ok()) warnings.push_back(line);
      changed = true;
    }
  }

  for (;;) {
    // st describes the fleet before the change; room and version counts taken from it would be
    // wrong by the VMs just destroyed or created.
    if (changed) {
      auto again = getState(ctx, o_.env);
      if (!again.ok()) {
        // The record keeps the previous pass's state and lists.
        rt::log::Print(std::string(again.status().message()));
        cancel();
        return;
      }
      st = *std::move(again);
      changed = false;
    }
    // Only hosts a VM can be placed on count: with room left only on others
    // every pass would fail to place one.
    int n = st->PickableCreatableVMs();
    if (n < 1) {
      dedupLogf("All Mac VMs running.");
      return end();
    }
    int v = wantedMacVersionNext(*st, rs);
    if (v == 0) {
      dedupLogf(absl::StrFormat("Have capacity for %d more Mac VMs, but none requested by coordinator.", n));
      return end();
    }
    dedupLogf(absl::StrFormat("Have capacity for %d more Mac VMs; creating requested 10.%d ...", n, v));
    auto slot = st->CreateMac(ctx, v);
    // A failed creation ends the pass instead of trying again at once, so a lasting fault does not
    // keep this loop busy.
    if (!slot.ok()) {
      std::string e = absl::StrFormat("Error creating 10.%d: %s", v, slot.status().message());
      errors.push_back(e);
      rt::log::Print(e);
      return end();
    }
    rt::log::Printf("Created 10.%d VM on %s", v, rt::Quote(*slot));
    changed = true;
  }
}

std::string Warden::StatusJSON() {
  absl::MutexLock l(&mu_);
  statusJSON out;
  // %E4Y pads the year to four digits, so the zero time prints as 0001-01-01T00:00:00Z.
  out.LastCheck = absl::FormatTime("%E4Y-%m-%dT%H:%M:%SZ", lastCheck_, absl::UTCTimeZone());
  out.LastLog = lastLog_;
  if (lastState_) {
    // The state's lock is taken inside mu_; code that needs both must keep that order or risk a
    // deadlock.
    absl::MutexLock sl(&lastState_->mu);
    if (auto v = rt::json::Parse(lastState_->JSON("")); v.ok()) out.LastState = *std::move(v);
  }
  out.Warnings = warnings_;
  out.Errors = errors_;
  return rt::json::MarshalIndent(out, "", "\t");
}

void Warden::handleStatus(rt::http::ResponseWriter& w, rt::http::Request&) {
  std::string body = StatusJSON();
  w.header().Set("Content-Type", "application/json");
  w.Write(body).IgnoreError();
}

// Takes the first word of the checksum file, so a bare digest and a "digest  name" line both work.
// An empty file gives an empty word, which fails the check for 64 digits.
absl::StatusOr<std::string> Warden::tasklingDigest(const rt::Context& ctx) {
  const std::string url = o_.taskling_url + ".sha256";
  RT_ASSIGN_OR_RETURN(auto resp, client_.Get(ctx, url));
  if (resp->status_code != 200) {
    resp->body->Close().IgnoreError();
    return absl::UnavailableError(absl::StrFormat("%s from GET to %s", StatusText(*resp), url));
  }
  auto body = rt::ReadAllAtMost(*resp->body, 4096);
  resp->body->Close().IgnoreError();
  if (!body.ok()) return body.status();
  std::vector<std::string> words = absl::StrSplit(*body, absl::ByAnyChar(" \t\r\n"), absl::SkipEmpty());
  std::string want = words.empty() ? "" : absl::AsciiStrToLower(words[0]);
  if (!rt::IsLowerHex(want, 64)) return absl::DataLossError(absl::StrFormat("SHA-256 at %s is not 64 hex digits", url));
  return want;
}

void Warden::handleBootstub(rt::http::ResponseWriter& w, rt::http::Request& r) {
  // The script checks the agent it fetches against the digest published
  // beside it before running it.
  auto digest = tasklingDigest(r.ctx);
  if (!digest.ok()) {
    rt::log::Printf("error getting taskling checksum from QCS: %s", digest.status().message());
    rt::http::Error(w, "error getting taskling checksum from QCS", 500);
    return;
  }
  // Because of set -e, a failed checksum stops the script before chmod and the agent never runs.
  // The two spaces after the digest are the format shasum -c reads.
  std::string script = absl::StrCat("set -e\nset -x\n", "export ZU_BUILDER_ENV=macstadium_vm\n",
                                    "curl -o taskling http://", o_.private_addr, "/taskling.darwin-amd64\n",
                                    "echo '", *digest, "  taskling' | shasum -a 256 -c -\n",
                                    "chmod +x taskling; ./taskling");
  w.Write(script).IgnoreError();
}

// Asks for the headers first and downloads only if the ETag differs from the kept copy's, so an
// unchanged agent costs one small request.
absl::StatusOr<std::string> Warden::getLatestMacTaskling(const rt::Context& ctx) {
  const std::string& url = o_.taskling_url;
  std::string etag;
  {
    auto head = client_.Do(rt::http::NewRequest(ctx, "HEAD", url));
    if (!head.ok()) return head.status();
    (*head)->body->Close().IgnoreError();
    if ((*head)->status_code != 200) {
      return absl::UnavailableError(absl::StrFormat("%s from HEAD to %s", StatusText(**head), url));
    }
    etag = (*head)->header.Get("Etag");
    if (etag.empty()) return absl::DataLossError(absl::StrFormat("HEAD of %s lacked ETag", url));
  }
  {
    absl::MutexLock l(&tasklingMu_);
    // etag is not empty at this point, so an empty lastEtag_ cannot match and hand out an empty
    // binary.
    if (etag == lastEtag_) {
      rt::log::Printf("served cached taskling of %s", etag);
      return lastTaskling_;
    }
  }
  rt::log::Print("fetching taskling from QCS...");
  RT_ASSIGN_OR_RETURN(auto resp, client_.Get(ctx, url));
  if (resp->status_code != 200) {
    resp->body->Close().IgnoreError();
    return absl::UnavailableError(absl::StrFormat("%s from GET to %s", StatusText(*resp), url));
  }
  // The GET's own ETag is kept, not the HEAD's, as the object may have been replaced between the
  // two requests.
  std::string got_etag = resp->header.Get("Etag");
  rt::log::Printf("fetched taskling from QCS with etag %s", got_etag);
  if (got_etag.empty()) {
    resp->body->Close().IgnoreError();
    return absl::DataLossError(absl::StrFormat("GET of %s lacked ETag", url));
  }
  auto bytes = rt::ReadAllAtMost(*resp->body, kMaxAgentBytes);
  resp->body->Close().IgnoreError();
  if (!bytes.ok()) return bytes.status();
  // Only a binary that matches its published digest is served or kept.
  RT_ASSIGN_OR_RETURN(std::string want, tasklingDigest(ctx));
  std::string have = rt::DigestHex(rt::DigestKind::kSHA256, *bytes);
  if (have != want) {
    return absl::DataLossError(absl::StrFormat("SHA-256 of %s is %s; expected %s", url, have, want));
  }
  // Locked only after the download, so a slow fetch does not block other requests. ETag and bytes
  // change together, or a later match would serve the wrong binary.
  absl::MutexLock l(&tasklingMu_);
  lastEtag_ = got_etag;
  lastTaskling_ = *bytes;
  return *std::move(bytes);
}

void Warden::handleTaskling(rt::http::ResponseWriter& w, rt::http::Request& r) {
  auto bytes = getLatestMacTaskling(r.ctx);
  // The whole binary is in memory before anything is written, so a failure can still be answered
  // with a 500.
  if (!bytes.ok()) {
    rt::log::Printf("error getting taskling from QCS: %s", bytes.status().message());
    rt::http::Error(w, "error getting taskling from QCS", 500);
    return;
  }
  w.header().Set("Content-Length", std::to_string(bytes->size()));
  w.Write(*bytes).IgnoreError();
}

// The handler keeps a pointer to this Warden, which must outlive the server using it. "/bootstub/"
// matches as a prefix, the other routes exactly.
rt::http::Handler Warden::Handler() {
  return [this](rt::http::ResponseWriter& w, rt::http::Request& r) {
    const std::string& p = r.url.path;
    if (p == "/" || p == "/status") return handleStatus(w, r);
    if (absl::StartsWith(p, "/bootstub/")) return handleBootstub(w, r);
    if (p == "/taskling.darwin-amd64") return handleTaskling(w, r);
    rt::http::NotFound(w, r);
  };
}

}  // namespace hostwarden
