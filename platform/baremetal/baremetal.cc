/*
 * Imitates a server-hosting provider's HTTP API in memory, for code that lists, creates, powers
 * and deletes servers. A request is checked for its token, then for a failure set by the test, and
 * then routed by method and path; it is recorded with its status before the answer goes out. Tests
 * can also change the servers directly. Both ways share one server list under mu_, and entering or
 * leaving "running" is queued there and passed to the callback by Notify once the lock is
 * released. The date functions at the top convert the API's JSON dates, with one fixed time
 * standing for no date.
 */
#include "platform/baremetal/baremetal.h"

#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "runtime/io.h"

namespace platform::baremetal {

// DELETE is matched on this full path, unlike the other calls, which use a bare "/servers". It
// must stay an array: Serve takes its length with sizeof, less 1 for the closing zero byte.
const char kDeletePrefix[] = "/instance/v1/zones/fr-par-1/servers/";

// The first moment of year 1 in UTC, which stands for a date that is not set.
absl::Time ZeroTime() {
  static const absl::Time t = absl::FromCivil(absl::CivilSecond(1, 1, 1, 0, 0, 0), absl::UTCTimeZone());
  return t;
}

std::string Date::String() const { return rt::json::FormatTime(t); }

void RtJsonWrite(rt::json::Writer& w, const Date& d) { w.String(d.String()); }

// The output is set to the zero time first, so it holds that after an error too. Null, "" and
// dates whose digits are all 0 succeed with the zero time; another JSON type, such as a number, is
// an error.
absl::Status RtJsonRead(const rt::json::Value& v, Date* out) {
  out->t = ZeroTime();
  if (v.is_null()) return absl::OkStatus();
  if (!v.is_string()) return absl::InvalidArgumentError(absl::StrCat("date: want a string, got ", v.type_name()));
  const std::string& s = v.str();
  if (s.empty()) return absl::OkStatus();
  // An all-zero date ("0000-00-00T00:00:00Z" and the like): every digit 0.
  bool all_zero = true;
  for (char c : s) {
    // One digit from 1 to 9 is enough to send the text to the parser. "0000-00-00" has none and
    // counts as unset; "2024-01-01" has several.
    if (c >= '1' && c <= '9') all_zero = false;
  }
  if (all_zero) return absl::OkStatus();
  absl::StatusOr<absl::Time> t = rt::json::ParseTime(s);
  if (!t.ok()) return t.status();
  out->t = *t;
  return absl::OkStatus();
}

std::string FormatIP(const std::optional<IP>& ip) { return ip ? ip->Address : "<no IP>"; }
std::string FormatImage(const std::optional<Image>& im) { return im ? im->ID : "<no Image>"; }

// clock_ is set from opts_, since opts has been moved from by then. Members are initialized in
// declaration order, so opts_ must stay declared before clock_.
LocalProvider::LocalProvider(LocalProviderOptions opts)
    : opts_(std::move(opts)), clock_(opts_.clock ? *opts_.clock : rt::RealClock()) {}

// The handler holds a plain pointer to this provider, which must outlive the server using it.
rt::http::Handler LocalProvider::Handler() {
  return [this](rt::http::ResponseWriter& w, rt::http::Request& r) { Serve(w, r); };
}

// The caller holds mu_. The pointer leads into servers_, so it is good only until a server is
// added or removed, and must not be kept after the lock is released.
Server* LocalProvider::Find(const std::string& id) {
  for (Server& s : servers_) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}

// The caller holds mu_ and calls Notify after releasing it. Only crossing the "running" border
// queues an event: "stopped" to "starting" queues none, "running" to "rebooting" queues false, and
// "rebooting" to "running" queues true. The queued copy is taken after the change, so it shows the
// new state.
void LocalProvider::Move(Server& s, const std::string& state) {
  const bool was = s.State == "running";
  s.State = state;
  s.ModificationDate.t = clock_.Now();
  const bool now = state == "running";
  if (was != now) pending_.emplace_back(s, now);
}

// notify_mu_ is held throughout, so events from several threads arrive in the order they were
// queued. mu_ is released before the callback runs, so the callback may read the provider, for
// example through Servers. It must not call SetState, Add or Settle, which come back here and
// would deadlock on notify_mu_.
void LocalProvider::Notify() {
  absl::MutexLock order(&notify_mu_);
  std::vector<std::pair<Server, bool>> todo;
  std::function<void(const Server&, bool)> fn;
  {
    absl::MutexLock lock(&mu_);
    todo.swap(pending_);
    fn = on_running_;
  }
  // The queue has been emptied by now, so events from before a callback was set are dropped, not
  // delivered later.
  if (!fn) return;
  for (const auto& [s, running] : todo) fn(s, running);
}

namespace {

void Answer(rt::http::ResponseWriter& w, int status, const std::string& body) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body).IgnoreError();
}

std::string ErrorBody(const std::string& msg) {
  return rt::json::Marshal(ErrorAnswer{.message = msg});
}

}  // namespace

void LocalProvider::Serve(rt::http::ResponseWriter& w, rt::http::Request& r) {
  // The record keeps the raw request target, query included, while routing uses the parsed path:
  // "/servers?per_page=2" is recorded whole and matched as "/servers".
  Call call{.method = r.method, .path = r.request_uri};
  if (r.body) {
    auto body = rt::ReadAllAtMost(*r.body, 1 << 20);
    if (body.ok()) call.body = *body;
  }
  int status = 0;
  std::string out;
  // The lambda lets each case return early with status and out set, and releases mu_ before the
  // callback runs or the answer is written.
  [&] {
    absl::MutexLock lock(&mu_);
    // With an empty configured token every request is refused; otherwise a request without the
    // header would match it.
    if (r.header.Get("X-Auth-Token") != opts_.token || opts_.token.empty()) {
      status = 401;
      out = ErrorBody("authentication is denied");
      return;
    }
    // Comes after the token check, so a wrong token still gets 401 while a failure is set.
    if (fail_status_ != 0) {
      status = fail_status_;
      out = fail_body_;
      return;
    }
    const std::string& path = r.url.path;
    if (r.method == "GET" && path == "/servers") {
      int64_t per_page = 50;
      // An absent or unreadable per_page means 50. With three servers and per_page=2, two are
      // listed while X-Total-Count still says 3.
      if (std::string pp = r.url.Query().Get("per_page"); !pp.empty() && !absl::SimpleAtoi(pp, &per_page)) {
        per_page = 50;
      }
      ServerList list;
      for (const Server& s : servers_) {
        if (static_cast<int64_t>(list.servers.size()) >= per_page) break;
        list.servers.push_back(s);
      }
      const int64_t total = total_count_ >= 0 ? total_count_ : static_cast<int64_t>(servers_.size());
      w.header().Set("X-Total-Count", std::to_string(total));
      status = 200;
      out = rt::json::Marshal(list);
      return;
    }
    if (r.method == "POST" && path == "/servers") {
      // Checked before the body is read, so a forced failure adds no server.
      if (create_status_ != 0) {
        status = create_status_;
        out = create_body_;
        return;
      }
      CreateRequest req;
      if (absl::Status st = rt::json::Unmarshal(call.body, &req); !st.ok()) {
        status = 400;
        out = ErrorBody(std::string(st.message()));
        return;
      }
      for (const Server& s : servers_) {
        if (s.Name == req.name) {
          status = 409;
          out = ErrorBody(absl::StrCat("server name ", req.name, " already in use"));
          return;
        }
      }
      Server s;
      // The ++ here comes before the address is built, so the address uses the next number: with
      // next_id_ at 1, the server is srv-000001 at 10.1.0.3. The last part stays between 1 and
      // 250.
      s.ID = absl::StrFormat("srv-%06d", next_id_++);
      s.Name = req.name;
      s.Tags = req.tags;
      s.State = "stopped";
      s.Image_ = Image{.ID = req.image, .Name = req.image};
      s.PrivateIP = absl::StrFormat("10.1.%d.%d", (next_id_ / 250) % 250, next_id_ % 250 + 1);
      s.CreationDate.t = s.ModificationDate.t = clock_.Now();
      servers_.push_back(s);
      status = 200;
      out = rt::json::Marshal(ServerAnswer{.server = s});
      return;
    }
    if (r.method == "POST" && absl::StartsWith(path, "/servers/") && absl::EndsWith(path, "/action")) {
      // 9 is the length of "/servers/" and 7 that of "/action", so "/servers/srv-000001/action"
      // yields "srv-000001".
      const std::string id = path.substr(9, path.size() - 9 - 7);
      Server* s = Find(id);
      if (s == nullptr) {
        status = 404;
        out = ErrorBody("server not found");
        return;
      }
      ActionRequest req;
      // A parse error needs no answer of its own: an action left empty matches no transition below
      // and ends as a 400.
      rt::json::Unmarshal(call.body, &req).IgnoreError();
      const std::string& action = req.action;
      std::string next;
      if (action == "poweron" && s->State == "stopped") next = "starting";
      if (action == "poweroff" && s->State == "running") next = "stopping";
      if (action == "reboot" && s->State == "running") next = "rebooting";
      if (next.empty()) {
        status = 400;
        out = ErrorBody(absl::StrCat("action ", action, " not allowed in state ", s->State));
        return;
      }
      Move(*s, next);
      // Both steps are made even when settling at once, so a reboot still queues a false and then
      // a true event.
      if (opts_.settle_at_once) Move(*s, next == "stopping" ? "stopped" : "running");
      status = 202;
      out = rt::json::Marshal(TaskAnswer{.task = {.status = "pending"}});
      return;
    }
    if (r.method == "DELETE" && absl::StartsWith(path, kDeletePrefix)) {
      const std::string id = path.substr(sizeof(kDeletePrefix) - 1);
      Server* s = Find(id);
      if (s == nullptr) {
        status = 404;
        out = ErrorBody("server not found");
        return;
      }
      if (s->State != "stopped") {
        status = 400;
        out = ErrorBody("server should be stopped");
        return;
      }
      // The pointer's distance from the start of the vector is the index to erase. Erasing shifts
      // the later servers, so s must not be used afterwards.
      servers_.erase(servers_.begin() + (s - servers_.data()));
      status = 204;
      return;
    }
    status = 404;
    out = ErrorBody("no such call");
  }();
  {
    // Recorded before the callback and the answer, so a client that has its reply finds the call
    // in Calls.
    absl::MutexLock lock(&mu_);
    call.status = status;
    calls_.push_back(std::move(call));
  }
  Notify();
  // A 204 answer has no body, so it skips Answer, which would write one.
  if (status == 204) {
    w.WriteHeader(204);
    return;
  }
  Answer(w, status, out);
}

// Finishes the transitions that actions leave open when settle_at_once is off. Servers in other
// states keep their modification date.
void LocalProvider::Settle() {
  {
    absl::MutexLock lock(&mu_);
    for (Server& s : servers_) {
      if (s.State == "starting" || s.State == "rebooting") Move(s, "running");
      if (s.State == "stopping") Move(s, "stopped");
    }
  }
  Notify();
}

// Takes the server as given, without the name check of a create request; an empty ID gets the next
// number. One that is already "running" is reported to the callback. The ID is copied first
// because s is moved into the list.
std::string LocalProvider::Add(Server s) {
  std::string id;
  {
    absl::MutexLock lock(&mu_);
    if (s.ID.empty()) s.ID = absl::StrFormat("srv-%06d", next_id_++);
    id = s.ID;
    if (s.State == "running") pending_.emplace_back(s, true);
    servers_.push_back(std::move(s));
  }
  Notify();
  return id;
}

// Sets the state without checking the transition, unlike the action call. Returns false for an
// unknown ID.
bool LocalProvider::SetState(const std::string& id, const std::string& state) {
  {
    absl::MutexLock lock(&mu_);
    Server* s = Find(id);
    if (s == nullptr) return false;
    Move(*s, state);
  }
  Notify();
  return true;
}

bool LocalProvider::SetImage(const std::string& id, const std::string& image_id) {
  absl::MutexLock lock(&mu_);
  Server* s = Find(id);
  if (s == nullptr) return false;
  s->Image_ = Image{.ID = image_id, .Name = image_id};
  return true;
}

// Holds until the next state change, which stamps the clock's time over it.
bool LocalProvider::SetModified(const std::string& id, absl::Time t) {
  absl::MutexLock lock(&mu_);
  Server* s = Find(id);
  if (s == nullptr) return false;
  s->ModificationDate.t = t;
  return true;
}

// Returns copies, so the caller can use them without the lock and does not see later changes.
std::vector<Server> LocalProvider::Servers() const {
  absl::MutexLock lock(&mu_);
  return servers_;
}

std::optional<Server> LocalProvider::ByName(const std::string& name) const {
  absl::MutexLock lock(&mu_);
  for (const Server& s : servers_) {
    if (s.Name == name) return s;
  }
  return std::nullopt;
}

std::vector<Call> LocalProvider::Calls() const {
  absl::MutexLock lock(&mu_);
  return calls_;
}

void LocalProvider::ClearCalls() {
  absl::MutexLock lock(&mu_);
  calls_.clear();
}

// Status 0 turns the forced failure off again.
void LocalProvider::FailWith(int status, std::string body) {
  absl::MutexLock lock(&mu_);
  fail_status_ = status;
  fail_body_ = std::move(body);
}

// A negative n brings back the real count.
void LocalProvider::SetTotalCount(int64_t n) {
  absl::MutexLock lock(&mu_);
  total_count_ = n;
}

// Affects only create requests; a failure set with FailWith is answered first. Status 0 turns it
// off.
void LocalProvider::FailCreateWith(int status, std::string body) {
  absl::MutexLock lock(&mu_);
  create_status_ = status;
  create_body_ = std::move(body);
}

// Notify calls its own copy of the function, so a delivery already under way may still use the
// previous one.
void LocalProvider::OnRunning(std::function<void(const Server&, bool)> fn) {
  absl::MutexLock lock(&mu_);
  on_running_ = std::move(fn);
}

}  // namespace platform::baremetal
