/*
 * Compares two views of the fleet, the provider's server list and the coordinator's connected
 * machines, and sends the provider the requests that bring them together. Run repeats
 * checkServers, which joins both views by server name, walks the numbers 1 to n, and then lists
 * the servers again to power on the stopped ones. Nothing is remembered between passes, so a
 * change that needs several steps advances as each pass sees the new provider state. Client wraps
 * the HTTP calls, and the token and key readers supply what the caller needs beforehand.
 */
#include "cmd/armfleet/armfleet.h"

#include <algorithm>
#include <cstdlib>
#include <set>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "platform/builderkey/builderkey.h"
#include "runtime/format.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/log.h"
#include "runtime/status.h"
#include "runtime/timer.h"

namespace armfleet {

const char kHostType[] = "host-linux-arm-armfleet";

namespace {

using platform::baremetal::FormatImage;
using platform::baremetal::FormatIP;

// Must agree with the per_page value written out in the path that Client::Servers requests.
constexpr int kPerPage = 100;
constexpr absl::Duration kPassLimit = absl::Minutes(5);
constexpr absl::Duration kRebootAfter = absl::Minutes(15);

// The first n bytes of a body; a read error leaves what was read.
std::string BodyPrefix(rt::http::Response& resp, int64_t n) {
  rt::LimitReader lr(*resp.body, n);
  absl::StatusOr<std::string> b = rt::ReadAll(lr);
  resp.body->Close().IgnoreError();
  return b.ok() ? *b : "";
}

// Discards up to 1 MiB of the body and closes it. Only the body is consumed, so callers still read
// the status afterwards for their error texts.
void Drain(rt::http::Response& resp) {
  rt::ReadAllAtMost(*resp.body, 1 << 20).IgnoreError();
  resp.body->Close().IgnoreError();
}

}  // namespace

// A null http selects the shared default client; a client passed in is not owned and must outlive
// this object. Trailing slashes are cut because request paths start with one: "host/v1//" becomes
// "host/v1".
Client::Client(std::string base_url, std::string token, rt::http::Client* http)
    : base_(std::move(base_url)), token_(std::move(token)), http_(http ? http : &rt::http::DefaultClient()) {
  while (absl::EndsWith(base_, "/")) base_.pop_back();
}

rt::http::Request Client::NewRequest(const rt::Context& ctx, const std::string& method, const std::string& path,
                                     std::string body) {
  rt::http::Request req = rt::http::NewRequest(ctx, method, base_ + path, std::move(body));
  req.header.Set("X-Auth-Token", token_);
  return req;
}

absl::StatusOr<std::vector<platform::baremetal::Server>> Client::Servers(const rt::Context& ctx) {
  auto resp = http_->Do(NewRequest(ctx, "GET", "/servers?per_page=100", ""));
  if (!resp.ok()) return resp.status();
  rt::http::Response& r = **resp;
  int64_t total = 0;
  // A missing or malformed count is taken as 0, so the page is then accepted as complete.
  if (!absl::SimpleAtoi(r.header.Get("X-Total-Count"), &total)) total = 0;
  // A list cut short must not be returned: checkServers would take the unlisted servers for
  // missing and create them again. A count of 100 passes, 101 is refused, and this is tested
  // before the status code.
  if (total > kPerPage) {
    Drain(r);
    return absl::FailedPreconditionError(absl::StrFormat(
        "results (%d) don't fit in one page (%d) and pagination isn't implemented", total, kPerPage));
  }
  if (r.status_code != 200) {
    Drain(r);
    return absl::UnavailableError(absl::StrFormat("failed to get Server list: %s", r.status));
  }
  absl::StatusOr<std::string> body = r.ReadBody();
  if (!body.ok()) return body.status();
  platform::baremetal::ServerList list;
  if (absl::Status st = rt::json::Unmarshal(*body, &list); !st.ok()) return st;
  return list.servers;
}

absl::Status Client::serverAction(const rt::Context& ctx, const std::string& id, const std::string& action) {
  rt::http::Request req =
      NewRequest(ctx, "POST", absl::StrCat("/servers/", id, "/action"), rt::json::Marshal(platform::baremetal::ActionRequest{.action = action}));
  req.header.Set("Content-Type", "application/json");
  auto resp = http_->Do(std::move(req));
  if (!resp.ok()) return resp.status();
  Drain(**resp);
  // Integer division keeps the hundreds digit, so 202 gives 2 and passes while 302 gives 3 and is
  // an error.
  if ((*resp)->status_code / 100 != 2) {
    return absl::UnavailableError(absl::StrFormat("error doing %s on %s: %s", rt::Quote(action), id, (*resp)->status));
  }
  return absl::OkStatus();
}

absl::Status Client::Delete(const rt::Context& ctx, const std::string& id) {
  rt::http::Request req = NewRequest(ctx, "DELETE", platform::baremetal::kDeletePrefix + id, "");
  req.header.Set("Content-Type", "application/json");
  auto resp = http_->Do(std::move(req));
  if (!resp.ok()) return resp.status();
  // The failure branch reads the start of the body for the error text, so the body must not be
  // drained before it.
  if ((*resp)->status_code != 204) {
    std::string body = BodyPrefix(**resp, 1024);
    return absl::UnavailableError(absl::StrFormat("error deleting %s: %s, %s", id, (*resp)->status, body));
  }
  Drain(**resp);
  return absl::OkStatus();
}

// An answer with any HTTP status comes back as a Reply for the caller to judge; an error means
// that the request could not be built or got no response.
absl::StatusOr<Client::Reply> Client::Create(const rt::Context& ctx, const std::string& body) {
  rt::http::Request req = NewRequest(ctx, "POST", "/servers", body);
  if (!req.build_error.ok()) return req.build_error;
  req.header.Set("Content-Type", "application/json");
  auto resp = http_->Do(std::move(req));
  if (!resp.ok()) return resp.status();
  Reply rep{.status_code = (*resp)->status_code, .status = (*resp)->status, .body = ""};
  rep.body = BodyPrefix(**resp, 4096);
  return rep;
}

// The name is the key that joins the provider's list to the coordinator's machines. Numbers are
// padded to at least two digits: 3 gives "armfleet-prod-03", 100 gives "armfleet-prod-100".
std::string ServerName(int i, bool staging) {
  return absl::StrFormat("armfleet-%s-%02d", staging ? "staging" : "prod", i);
}

// The key comes last, after an underscore, and redactedCreateServerRequest relies on that layout
// to hide it.
std::string defaultBuilderTags(const std::string& master_key) {
  std::vector<std::string> tags;
  for (const char* ht : {kHostType}) {
    tags.push_back(absl::StrCat("buildkey_", ht, "_", platform::builderkey::Key(master_key, ht)));
  }
  return absl::StrJoin(tags, ",");
}

absl::StatusOr<std::map<std::string, types::ReverseBuilder>> getConnectedMachines(const rt::Context& ctx,
                                                                                const Options& opts) {
  std::string url = opts.status_url;
  while (absl::EndsWith(url, "/")) url.pop_back();
  url += "/status/reverse.json";
  rt::http::Client& http = opts.http ? *opts.http : rt::http::DefaultClient();
  auto resp = http.Get(ctx, url);
  if (!resp.ok()) return resp.status();
  if ((*resp)->status_code != 200) {
    Drain(**resp);
    return absl::UnavailableError(absl::StrFormat("getting %s: %s", url, (*resp)->status));
  }
  absl::StatusOr<std::string> body = (*resp)->ReadBody();
  types::ReverseBuilderStatus st;
  // Read and decode failures are merged into one status, so both are reported as "reading <url>".
  absl::Status dec = body.ok() ? types::FromJSON(*body, &st) : body.status();
  if (!dec.ok()) return absl::DataLossError(absl::StrFormat("reading %s: %s", url, dec.message()));
  auto it = st.HostTypes.find(kHostType);
  // No entry for the host type means that no fleet machine is connected, which is a normal answer
  // and not an error.
  if (it == st.HostTypes.end()) return std::map<std::string, types::ReverseBuilder>{};
  return it->second.Machines;
}

namespace {

// Writes the creation body: keys in the provider's order, "enable_ipv6"
// only with -ipv6, "bootscript" only when set.
std::string CreateBody(const Options& opts, const std::string& name, const std::vector<std::string>& tags) {
  std::string out;
  rt::json::Writer w(&out, true);
  w.BeginObject();
  w.Key("organization");
  w.String(opts.org);
  w.Key("name");
  w.String(name);
  w.Key("image");
  w.String(opts.image);
  w.Key("commercial_type");
  w.String("C1");
  w.Key("tags");
  w.BeginArray();
  for (const std::string& t : tags) w.String(t);
  w.EndArray();
  if (opts.ipv6) {
    w.Key("enable_ipv6");
    w.Bool(true);
  }
  w.Key("boot_type");
  w.String("bootscript");
  if (!opts.bootscript.empty()) {
    w.Key("bootscript");
    w.String(opts.bootscript);
  }
  w.EndObject();
  return out;
}

}  // namespace

// The result holds the real builder keys, so it is meant for the request alone; log the redacted
// form instead.
std::string createServerRequest(const Options& opts, const std::string& name, const std::vector<std::string>& tags) {
  return CreateBody(opts, name, tags);
}

std::string redactedCreateServerRequest(const Options& opts, const std::string& name,
                                        const std::vector<std::string>& tags) {
  std::vector<std::string> shown;
  for (const std::string& t : tags) {
    if (absl::StartsWith(t, "buildkey_")) {
      // Everything after the last underscore counts as the key:
      // "buildkey_host-linux-arm-armfleet_abc" is shown as
      // "buildkey_host-linux-arm-armfleet_REDACTED".
      size_t last = t.rfind('_');
      shown.push_back(t.substr(0, last + 1) + "REDACTED");
    } else {
      shown.push_back(t);
    }
  }
  // Both forms go through CreateBody, so the logged text differs from the sent one only in these
  // tags.
  return CreateBody(opts, name, shown);
}

// A failed power, reboot or delete request is only logged, and a later pass can try again. A
// failed listing, coordinator query or create call ends the pass with an error, which also ends a
// daemon.
absl::Status checkServers(const rt::Context& ctx, const Options& opts, Client& c) {
  rt::Clock& clock = opts.clock ? *opts.clock : rt::RealClock();
  rt::Timer timeout(
      kPassLimit,
      [&opts] {
        // The hook replaces the abort; after it returns, nothing here stops the pass itself.
        if (opts.on_timeout) {
          opts.on_timeout();
          return;
        }
        rt::log::Print("Timeout running checkServers.");
        std::abort();
      },
      clock);
  // Stops the timer on every return path, so that it cannot fire during the daemon's pause between
  // passes.
  struct Disarm {
    rt::Timer& t;
    ~Disarm() { t.Stop(); }
  } disarm{timeout};
  auto out = [&](const std::string& s) {
    if (opts.out) opts.out(s);
  };

  auto listed = c.Servers(ctx);
  if (!listed.ok()) return listed.status();
  std::map<std::string, Server> byName;
  for (const auto& s : *listed) {
    Server x;
    // Copies the provider's part only; Connected stays empty until the coordinator's report is
    // merged in.
    static_cast<platform::baremetal::Server&>(x) = s;
    // If two listed servers share a name, the later one replaces the earlier.
    byName[s.Name] = std::move(x);
  }
  // byName keeps its names sorted.
  if (opts.list_all) {
    for (const auto& [name, s] : byName) {
      out(absl::StrFormat("%s: %s, id=%s, state=%s, created=%s, modified=%s, image=%s\n", name, FormatIP(s.PublicIP),
                          s.ID, s.State, s.CreationDate.String(), s.ModificationDate.String(),
                          FormatImage(s.Image_)));
    }
    // This listing ends the pass before the coordinator is asked and before anything is changed.
    return absl::OkStatus();
  }
  for (int i = 1; i <= opts.n; i++) {
    const std::string name = ServerName(i, opts.staging);
    // Missing fleet members get a placeholder with only a name, so the loops below can treat them
    // like listed servers. An empty State later marks them for creation.
    if (!byName.count(name)) byName[name].Name = name;
  }

  auto machines = getConnectedMachines(ctx, opts);
  // Going on without this report would make every server look disconnected and could reboot
  // healthy ones.
  if (!machines.ok()) return machines.status();
  for (const auto& [name, m] : *machines) {
    auto it = byName.find(name);
    if (it == byName.end()) {
      rt::log::Print(absl::StrCat("Machine connected to ", opts.coordinator_host,
                                  " is unknown to armfleet: ", name, "; ignoring"));
      continue;
    }
    it->second.Connected = m;
  }

  // Unlike list_all, this listing does not end the pass: the repairs below still run. Placeholders
  // are printed too, as NOT_CONNECTED.
  if (opts.list) {
    for (const auto& [name, s] : byName) {
      out(absl::StrFormat("%s: %s, %s, id=%s, state=%s, created=%s, modified=%s, image=%s\n", name,
                          s.Connected ? "ok" : "NOT_CONNECTED", FormatIP(s.PublicIP), s.ID, s.State,
                          s.CreationDate.String(), s.ModificationDate.String(), FormatImage(s.Image_)));
    }
  }

  // Servers this pass took down for their wrong image: the final power-on
  // leaves them off, so that the next pass can delete and replace them.
  std::set<std::string> takenDown;
  for (int i = 1; i <= opts.n; i++) {
    const std::string name = ServerName(i, opts.staging);
    // The entry exists already, since the placeholder loop covered the same names.
    const Server& s = byName[name];
    // Replacing a connected server takes several passes: one powers it off, a later one that finds
    // it "stopped" deletes it, and one that no longer finds it listed creates it anew.
    // Placeholders have no image and skip this block.
    if (s.Image_ && s.Image_->ID != opts.image) {
      rt::log::Printf("server %s, state %s, running wrong image %s (want %s)", name, rt::Quote(s.State), s.Image_->ID,
                      opts.image);
      if (s.State == "running") {
        rt::log::Printf("powering off %s ...", name);
        // Recorded before the request, so the server is left off by the final power-on even if the
        // request reports an error.
        takenDown.insert(s.ID);
        if (absl::Status st = c.serverAction(ctx, s.ID, "poweroff"); !st.ok()) {
          rt::log::Printf("PowerOff(%s (%s)): %s", rt::Quote(s.ID), rt::Quote(name), st.message());
        }
      } else if (s.State == "stopped") {
        rt::log::Printf("deleting %s ...", name);
        takenDown.insert(s.ID);
        if (absl::Status st = c.Delete(ctx, s.ID); !st.ok()) {
          rt::log::Printf("Delete(%s (%s)): %s", rt::Quote(s.ID), rt::Quote(name), st.message());
        }
      }
    }
    if (s.Connected) continue;
    if (s.State == "running") {
      // Measured from the provider's modification date and strictly greater: a server modified at
      // 12:00 is left alone at 12:15 and rebooted at 12:16.
      if (clock.Now() - s.ModificationDate.t > kRebootAfter) {
        rt::log::Printf("rebooting old running-but-disconnected %s server...", rt::Quote(name));
        absl::Status st = c.serverAction(ctx, s.ID, "reboot");
        rt::log::Printf("reboot(%s): %s", rt::Quote(name), st.ok() ? "<nil>" : std::string(st.message()));
      }
      continue;
    }
    // A state means that the provider already has this server. One deleted just above still
    // carries "stopped" here, so its replacement waits for a later pass.
    if (!s.State.empty()) {
      rt::log::Printf("server %s in state %s; not creating", rt::Quote(name), rt::Quote(s.State));
      continue;
    }
    std::vector<std::string> tags = absl::StrSplit(opts.tags, ',');
    if (opts.staging) tags.push_back("staging");
    rt::log::Printf("sending createServerRequest: %s", redactedCreateServerRequest(opts, name, tags));
    auto rep = c.Create(ctx, createServerRequest(opts, name, tags));
    if (!rep.ok()) return rt::Prefix("creating " + name, rep.status());
    if (rep->status_code == 200) {
      rt::log::Printf("created %d", i);
    } else {
      rt::log::Printf("creating number %d, %s: %s", i, rep->status, rep->body);
    }
  }

  // A fresh list is needed because the first predates this pass's requests; servers created above
  // can now appear as stopped and be started at once.
  auto again = c.Servers(ctx);
  if (!again.ok()) return again.status();
  for (const auto& s : *again) {
    // This covers the whole account, not just the numbered fleet names; the two suffixes exempt
    // servers from being started.
    if (absl::EndsWith(s.Name, "-prep") || absl::EndsWith(s.Name, "-hand") || s.State != "stopped") continue;
    if (takenDown.count(s.ID)) continue;
    absl::Status st = c.serverAction(ctx, s.ID, "poweron");
    rt::log::Printf("Powering on %s (%s) = %s", s.Name, s.ID, st.ok() ? "<nil>" : std::string(st.message()));
  }
  return absl::OkStatus();
}

absl::Status Run(const rt::Context& ctx, const Options& opts, Client& c) {
  rt::Clock& clock = opts.clock ? *opts.clock : rt::RealClock();
  if (opts.daemon) rt::log::Print("armfleet instance checker daemon running.");
  for (;;) {
    // The first pass starts at once, and the interval runs from the end of one pass to the start
    // of the next.
    RT_RETURN_IF_ERROR(checkServers(ctx, opts, c));
    if (!opts.daemon) return absl::OkStatus();
    RT_RETURN_IF_ERROR(rt::SleepFor(ctx, opts.fix_interval, clock));
  }
}

absl::StatusOr<std::string> readToken(const std::string& flag_token, const std::string& token_dir,
                                      const std::string& where_to_get) {
  // The flag's value is returned as given; only a token read from the file is trimmed.
  if (!flag_token.empty()) return flag_token;
  const std::string path = token_dir + "/zu-armfleet.token";
  absl::StatusOr<std::string> b = rt::ReadFile(path);
  if (absl::IsNotFound(b.status())) {
    return absl::NotFoundError(
        absl::StrFormat("No --token flag specified and token file %s does not exist. %s", path, where_to_get));
  }
  if (!b.ok()) {
    return absl::InternalError(
        absl::StrFormat("No --token specified and error reading backup token file: %s", b.status().message()));
  }
  // Trimming keeps a trailing newline in the file out of the X-Auth-Token header. A file of
  // nothing but whitespace gives an empty token, not an error.
  return std::string(absl::StripAsciiWhitespace(*b));
}

absl::StatusOr<std::string> readMasterKey(const std::string& token_dir) {
  absl::StatusOr<std::string> b = rt::ReadFile(token_dir + "/zubuilder-master.key");
  if (!b.ok()) return b.status();
  // The builder keys are computed from this text, so a trailing newline must not become part of
  // it.
  return std::string(absl::StripAsciiWhitespace(*b));
}

}  // namespace armfleet
