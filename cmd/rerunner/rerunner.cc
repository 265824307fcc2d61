/*
 * Clears failed results on the dashboard so that their builds run again. Run picks one mode from
 * the options, tried in the order loghash, substr, redoFlaky, builder, and the mode hands its
 * failures to wipe. That posts to the dashboard or, given a coordinator client, calls ClearResults
 * over gRPC; both take their key from builderKey and stop after ten attempts. The failure list is
 * fetched once and shared under mu_, while foreachFailure downloads the logs in parallel for the
 * modes that judge a log's text.
 */
#include "cmd/rerunner/rerunner.h"

#include <algorithm>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"
#include "cmd/coordinator/protos/client.h"
#include "cmd/coordinator/protos/coordinator.pb.h"
#include "platform/builderkey/builderkey.h"
#include "runtime/backoff.h"
#include "runtime/context.h"
#include "runtime/format.h"
#include "runtime/http/url.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/log.h"
#include "runtime/status.h"
#include "runtime/task.h"

namespace rerunner {

namespace {

// The host names in the look-up failures that a build machine's flaky
// network produces.
constexpr char kXMPPServer[] = "_xmpp-server._tcp.zu.example";
constexpr char kMailDomain[] = "mail.zu.example";
constexpr char kUniversityHost[] = "www.university.example";
constexpr char kResolver[] = "198.51.100.53";

// A slot is held until the callback returns, so this bounds the clears made from foreachFailure as
// well as the downloads.
constexpr int kDownloadSlots = 50;
// Counts the first call too. In grpcWipe, timeouts and conflicts draw on the same ten.
constexpr int kAttempts = 10;
// The pause after a conflicting store transaction.
constexpr absl::Duration kConflictPause = absl::Seconds(1);
// Each ClearResults call ends after this long at the latest.
constexpr absl::Duration kCallLimit = absl::Seconds(60);
// Compared for equality with the answer's Error, so it must match the dashboard's text exactly;
// any other text ends the clear.
constexpr char kConcurrent[] = "ledgerwell: concurrent transaction";

struct clearAnswer {
  std::string Error;
};
RT_JSON_RECORD(clearAnswer, Field("Error", &R::Error));

size_t Count(const std::string& s, char c) { return static_cast<size_t>(std::count(s.begin(), s.end(), c)); }

}  // namespace

// Matched as case-sensitive substrings anywhere in the log, and one hit is enough. A short entry
// such as "memory" matches every log with that word, so each addition widens what -redo-flaky
// clears.
const std::vector<std::string> flakePhrases = {
    "No space left on device",
    "no space left on device",
    "fatal error: error in backend: IO failure on output stream",
    "Boffset: unknown state 0",
    "Bseek: unknown state 0",
    "error exporting repository: exit status",
    "remote error: User Is Over Quota",
    "fatal: remote did not send all necessary objects",
    "Failed to schedule \"",
    absl::StrCat("lookup ", kXMPPServer, ". on ", kResolver, ":53: dial udp ", kResolver, ":53: i/o timeout"),
    absl::StrCat("lookup ", kXMPPServer, " on"),
    absl::StrCat("lookup ", kMailDomain, ". on ", kResolver, ":53: dial udp ", kResolver, ":53: i/o timeout"),
    absl::StrCat("lookup ", kMailDomain, " on ", kResolver, ":53"),
    absl::StrCat("lookup ", kUniversityHost, " on "),
    "undefined: runtime.SetMutexProfileFraction",
    "make.bat: The parameter is incorrect",
    "killed",
    "memory",
    "allocate",
    "Killed",
    "Error running API checker: exit status 1",
    "/compile: exit status 1",
    "cmd/link: exit status 1",
};

std::string Format(const Failure& f) {
  return absl::StrCat("{Builder:", f.Builder, " Hash:", f.Hash, " LogURL:", f.LogURL, "}");
}

bool isFlaky(const std::string& log) {
  // Trimmed logs of at most two lines count as flaky: "a\nb\n" becomes "a\nb", with one line
  // break. An empty log passes as well.
  if (Count(std::string(absl::StripAsciiWhitespace(log)), '\n') < 2) return true;
  // These count only at the very start of the untrimmed log.
  if (absl::StartsWith(log, "exit status ") || absl::StartsWith(log, "timed out after ") ||
      absl::StartsWith(log, "Failed to schedule ")) {
    return true;
  }
  for (const std::string& p : flakePhrases) {
    if (absl::StrContains(log, p)) return true;
  }
  // In a log with 20 or more line breaks this text alone is not enough.
  if (Count(log, '\n') <= 19 && absl::StrContains(log, "error: exit status")) return true;
  // The path between the two halves varies, so they are looked for separately.
  return absl::StrContains(log, "fatal: destination path '") &&
         absl::StrContains(log, "' already exists and is not an empty directory.");
}

Rerunner::Rerunner(Options opts, rt::http::Client* client, rt::Clock& clock, protos::CoordinatorClient* coordinator)
    : opts_(std::move(opts)), client_(client), clock_(clock), coordinator_(coordinator) {
  // The URLs are built by appending "/...", so one trailing slash is dropped to avoid a double
  // one.
  if (absl::EndsWith(opts_.builderPrefix, "/")) opts_.builderPrefix.pop_back();
}

absl::StatusOr<std::vector<Failure>> Rerunner::failures() {
  // Held during the download, so callers arriving together share one request. Errors are not
  // cached: the next call tries again.
  absl::MutexLock l(&mu_);
  if (cache_) return *cache_;
  const std::string url = opts_.builderPrefix + "/?mode=failures&branch=" + rt::http::QueryEscape(opts_.branch);
  auto resp = client_->Get(rt::Background(), url);
  if (!resp.ok()) return resp.status();
  auto body = (*resp)->ReadBody();
  if (!body.ok()) return body.status();
  if ((*resp)->status_code != 200) return absl::UnavailableError(absl::StrCat("GET ", url, ": ", (*resp)->status));
  std::vector<Failure> list;
  for (absl::string_view line : absl::StrSplit(*body, '\n')) {
    // A line holds the hash, the builder and the log URL; the first two change places on the way
    // into Failure. Lines without exactly three columns, such as the empty one after the last line
    // break, are skipped.
    std::vector<std::string> f = absl::StrSplit(line, absl::ByAnyChar(" \t\r\v\f"), absl::SkipEmpty());
    if (f.size() != 3) continue;
    list.push_back(Failure{f[1], f[0], f[2]});
  }
  cache_ = list;
  return list;
}

// fn runs on several tasks at once and must allow for that. The first error is returned and later
// ones are dropped; it stops new downloads, but those already running finish and may still clear
// results.
absl::Status Rerunner::foreachFailure(
    const std::function<absl::Status(const Failure&, const std::string& log)>& fn) {
  auto list = failures();
  if (!list.ok()) return list.status();
  absl::Mutex gate_mu;
  int free_slots = kDownloadSlots;
  absl::Status first_err;
  rt::TaskGroup tasks;
  for (const Failure& f : *list) {
    if (!opts_.builder.empty() && f.Builder != opts_.builder) continue;
    {
      absl::MutexLock l(&gate_mu);
      // Await releases the lock while it waits, so finishing tasks can return their slots. With 50
      // downloads running, the 51st failure waits here.
      gate_mu.Await(absl::Condition(+[](int* n) { return *n > 0; }, &free_slots));
      // Checked after the wait, as a task may have failed meanwhile. It leaves the loop instead of
      // returning, so that the running tasks are still waited for.
      if (!first_err.ok()) break;
      --free_slots;
    }
    auto st = tasks.Spawn([&, f] {
      // Errors are collected in s, with no early return, so each task reaches the end and gives
      // its slot back. A lost slot could leave the loop waiting for good.
      absl::Status s;
      auto resp = client_->Get(rt::Background(), f.LogURL);
      if (!resp.ok()) {
        s = absl::UnavailableError(absl::StrFormat("Error fetching %s: %s", f.LogURL, resp.status().message()));
      } else {
        auto body = (*resp)->ReadBody();
        if (!body.ok()) {
          s = absl::UnavailableError(absl::StrFormat("Error reading %s: %s", f.LogURL, body.status().message()));
        } else if ((*resp)->status_code != 200) {
          // An error page is no failure log: judging it would clear results on a guess.
          s = absl::UnavailableError(absl::StrFormat("Error fetching %s: %s", f.LogURL, (*resp)->status));
        } else {
          s = fn(f, *body);
        }
      }
      absl::MutexLock l(&gate_mu);
      if (!s.ok() && first_err.ok()) first_err = s;
      ++free_slots;
    });
    // The slot taken for this task is not returned, which does no harm because the loop ends here.
    if (!st.ok()) {
      absl::MutexLock l(&gate_mu);
      if (first_err.ok()) first_err = st;
      break;
    }
  }
  // The tasks use this function's locals by reference, so none may still run when it returns.
  tasks.Wait();
  absl::MutexLock l(&gate_mu);
  return first_err;
}

absl::StatusOr<std::string> Rerunner::fullHash(const std::string& hash) {
  // Only the length is checked; 40 characters of any kind pass unchanged.
  if (hash.size() == 40) return hash;
  // Every hash starts with the empty string, so without this test "" would select the first
  // failure listed.
  if (!hash.empty()) {
    auto list = failures();
    if (!list.ok()) return list.status();
    for (const Failure& f : *list) {
      // The first match in list order wins, even if the prefix fits several commits.
      if (absl::StartsWith(f.Hash, hash)) return f.Hash;
    }
  }
  return absl::NotFoundError(
      absl::StrFormat("invalid hash %s; failed to finds its full hash. Not a recent failure?", rt::Quote(hash)));
}

// An unreadable master file is no error here: the empty result sends builderKey to the -key file.
// In that case sendmaster has no effect.
std::optional<std::string> Rerunner::builderKeyFromMaster(const std::string& builder) {
  auto master = rt::ReadFile(opts_.masterkey);
  if (!master.ok()) return std::nullopt;
  std::string m(absl::StripAsciiWhitespace(*master));
  if (opts_.sendmaster) return m;
  return platform::builderkey::Key(m, builder);
}

absl::StatusOr<std::string> Rerunner::builderKey(const std::string& builder) {
  if (auto k = builderKeyFromMaster(builder)) return *k;
  if (opts_.key.empty()) return absl::InvalidArgumentError(absl::StrCat("No --key specified for builder ", builder));
  auto k = rt::ReadFile(opts_.key);
  if (!k.ok()) {
    return absl::InvalidArgumentError(absl::StrFormat("Error reading builder key %s: %s", builder, k.status().message()));
  }
  // Key files commonly end in a line break, which must not become part of the key.
  return std::string(absl::StripAsciiWhitespace(*k));
}

absl::Status Rerunner::wipe(const std::string& builder, const std::string& hash) {
  if (coordinator_ != nullptr) return grpcWipe(builder, hash);
  auto key = builderKey(builder);
  if (!key.ok()) return key.status();
  // The key travels in the URL's query, escaped; no message may carry it.
  auto scrub = [&](absl::string_view msg) {
    // Cutting the queries is not enough, since the key may also stand in plain text, for instance
    // in a response body quoted by an error.
    std::string m = rt::http::StripURLQueries(std::string(msg));
    return key->empty() ? m : absl::StrReplaceAll(m, {{*key, "<key>"}});
  };
  rt::http::Values v;
  v.Set("builder", builder);
  v.Set("hash", hash);
  v.Set("key", *key);
  const std::string url = opts_.builderPrefix + "/clear-results?" + v.Encode();
  // With both limits equal, the pause stays at one second instead of growing.
  rt::Backoff retry(kConflictPause, kConflictPause, clock_);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    auto resp = client_->Post(rt::Background(), url, "application/x-www-form-urlencoded", "");
    // Only a reported conflict is repeated; transport errors, other statuses and unreadable
    // answers end the clear at once.
    if (!resp.ok()) return absl::UnavailableError(scrub(resp.status().message()));
    auto body = (*resp)->ReadBody();
    if (!body.ok()) return absl::UnavailableError(scrub(body.status().message()));
    if ((*resp)->status_code != 200) {
      return absl::UnavailableError(
          absl::StrFormat("Error clearing %s hash %s: %s", builder, rt::Quote(hash), (*resp)->status));
    }
    clearAnswer ans;
    absl::Status dec = rt::json::Unmarshal(*body, &ans);
    const std::string& err = ans.Error;
    if (!dec.ok()) {
      return absl::InvalidArgumentError(
          scrub(absl::StrFormat("Bad dashboard response: %s\nBody: %s", dec.message(), *body)));
    }
    if (err.empty()) {
      rt::log::Printf("Cleared the result of %s at %s", builder, hash);
      return absl::OkStatus();
    }
    if (err != kConcurrent) return absl::UnknownError(scrub(absl::StrCat("Dashboard error: ", err)));
    rt::log::Printf("Concurrent ledgerwell transaction wiping %s %s: retrying in 1 second", builder, hash);
    retry.Wait(rt::Background()).IgnoreError();
  }
  return absl::AbortedError(absl::StrFormat("Too many ledgerwell transaction issues wiping %s %s", builder, hash));
}

absl::Status Rerunner::grpcWipe(const std::string& builder, const std::string& hash) {
  auto key = builderKey(builder);
  if (!key.ok()) return key.status();
  protos::ClearResultsRequest req;
  req.set_builder(builder);
  req.set_hash(hash);
  // The key goes into the call's metadata, as "builder " and the key, not into the request
  // message.
  const protos::Metadata md = {{"authorization", "builder " + *key}};
  rt::Backoff retry(kConflictPause, kConflictPause, clock_);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Each attempt gets a fresh limit, so ten calls that all time out can take about ten minutes.
    auto [ctx, cancel] = rt::WithTimeout(rt::Background(), kCallLimit);
    auto resp = coordinator_->ClearResults(ctx, req, md);
    cancel();
    if (resp.ok()) {
      rt::log::Printf("ClearResults(%s, %s) = OK: resp: {%s}", rt::Quote(builder), rt::Quote(hash),
                      (*resp)->ShortDebugString());
      return absl::OkStatus();
    }
    const absl::Status& s = resp.status();
    if (absl::IsDeadlineExceeded(s)) {
      rt::log::Printf("Timeout wiping %s %s: retrying", builder, hash);
      // No pause here, unlike after a conflict.
      continue;
    }
    if (absl::IsAborted(s)) {
      rt::log::Printf("Concurrent ledgerwell transaction wiping %s %s: retrying in 1 second", builder, hash);
      retry.Wait(rt::Background()).IgnoreError();
      continue;
    }
    // The status code is kept and only the text gains the call's arguments, as in
    // ClearResults("linux-amd64", "..."): scripted.
    return absl::Status(s.code(), absl::StrFormat("ClearResults(%s, %s): %s", rt::Quote(builder), rt::Quote(hash),
                                                  rt::ErrorText(s)));
  }
  // Ten calls that timed out or met conflicts are a failure, not a success.
  return absl::AbortedError(
      absl::StrFormat("Too many timeouts or ledgerwell transaction issues wiping %s %s", builder, hash));
}

absl::Status Rerunner::Run() {
  // knownBuilder may be unset, and then any name is accepted.
  if (!opts_.builder.empty() && opts_.knownBuilder && !opts_.knownBuilder(opts_.builder)) {
    return absl::InvalidArgumentError(absl::StrFormat("unknown builder %s", rt::Quote(opts_.builder)));
  }
  if (!opts_.loghash.empty()) {
    auto list = failures();
    if (!list.ok()) return list.status();
    for (const Failure& f : *list) {
      // The prefix "ab12" matches a URL containing "/log/ab12ff". The builder option does not
      // narrow this mode, and finding no match counts as success.
      if (!absl::StrContains(f.LogURL, "/log/" + opts_.loghash)) continue;
      if (auto s = wipe(f.Builder, f.Hash); !s.ok()) return s;
    }
    return absl::OkStatus();
  }
  if (!opts_.substr.empty()) {
    // foreachFailure applies the builder option, but the hash option plays no part in this mode or
    // the flaky one.
    return foreachFailure([this](const Failure& f, const std::string& log) -> absl::Status {
      if (!absl::StrContains(log, opts_.substr)) return absl::OkStatus();
      rt::log::Printf("Restarting %s", Format(f));
      return wipe(f.Builder, f.Hash);
    });
  }
  if (opts_.redoFlaky) {
    return foreachFailure([this](const Failure& f, const std::string& log) -> absl::Status {
      if (!isFlaky(log)) return absl::OkStatus();
      rt::log::Printf("Restarting flaky %s", Format(f));
      return wipe(f.Builder, f.Hash);
    });
  }
  // Clearing by builder is the last mode, so without a builder nothing is left to select by.
  if (opts_.builder.empty()) {
    return absl::InvalidArgumentError("Missing -builder, -redo-flaky, -substr, or -loghash flag.");
  }
  if (!opts_.hash.empty()) {
    auto h = fullHash(opts_.hash);
    if (!h.ok()) return h.status();
    return wipe(opts_.builder, *h);
  }
  // Without a hash, every listed failure of the builder on the chosen branch is cleared. The first
  // error stops the loop, and results cleared before it stay cleared.
  auto list = failures();
  if (!list.ok()) return list.status();
  int cleared = 0;
  for (const Failure& f : *list) {
    if (f.Builder != opts_.builder) continue;
    if (auto s = wipe(f.Builder, f.Hash); !s.ok()) return s;
    cleared++;
  }
  // Nothing to clear is still success, so it is logged to tell it from a run that cleared
  // something.
  if (cleared == 0) rt::log::Printf("No failures of %s on %s to clear", opts_.builder, opts_.branch);
  return absl::OkStatus();
}

}  // namespace rerunner
