#include "types/status.h"

#include "absl/strings/str_cat.h"
#include "runtime/json/json.h"
#include "runtime/status.h"

namespace types {
namespace {

using rt::json::Value;

Value StringList(const std::vector<std::string>& v) {
  Value a = Value::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

Value Enc(const BuildRevision& r) {
  Value o = Value::object();
  o["repo"] = r.Repo;
  o["revision"] = r.Revision;
  rt::json::PutOmitEmpty(o, "zuRevision", r.ZuRevision);
  o["date"] = r.Date;
  o["branch"] = r.Branch;
  rt::json::PutOmitEmpty(o, "zuBranch", r.ZuBranch);
  o["author"] = r.Author;
  o["desc"] = r.Desc;
  o["results"] = StringList(r.Results);
  return o;
}

Value Enc(const BuildStatus& s) {
  Value o = Value::object();
  o["builders"] = StringList(s.Builders);
  Value revs = Value::array();
  for (const auto& r : s.Revisions) revs.push_back(Enc(r));
  o["revisions"] = std::move(revs);
  return o;
}

Value Enc(const ActivePostSubmitBuild& b) {
  Value o = Value::object();
  o["builder"] = b.Builder;
  o["commit"] = b.Commit;
  rt::json::PutOmitEmpty(o, "zuCommit", b.ZuCommit);
  o["statusURL"] = b.StatusURL;
  return o;
}

Value Enc(const ReverseBuilder& b) {
  Value o = Value::object();
  o["Name"] = b.Name;
  o["HostType"] = b.HostType;
  o["ConnectedSec"] = b.ConnectedSec;
  rt::json::PutOmitEmpty(o, "IdleSec", b.IdleSec);
  rt::json::PutOmitEmpty(o, "BusySec", b.BusySec);
  o["Version"] = b.Version;
  o["Busy"] = b.Busy;
  return o;
}

Value Enc(const ReverseHostStatus& h) {
  Value o = Value::object();
  o["HostType"] = h.HostType;
  o["Connected"] = h.Connected;
  o["Expect"] = h.Expect;
  o["Idle"] = h.Idle;
  o["Busy"] = h.Busy;
  o["Waiters"] = h.Waiters;
  if (h.Machines.empty()) {
    o["Machines"] = nullptr;
  } else {
    Value m = Value::object();
    for (const auto& [name, b] : h.Machines) m[name] = Enc(b);
    o["Machines"] = std::move(m);
  }
  return o;
}

Value Enc(const ReverseBuilderStatus& s) {
  Value o = Value::object();
  if (s.HostTypes.empty()) {
    o["HostTypes"] = nullptr;
  } else {
    Value m = Value::object();
    for (const auto& [name, h] : s.HostTypes) m[name] = Enc(h);
    o["HostTypes"] = std::move(m);
  }
  return o;
}

Value Enc(const TasklingWaitStatus& s) {
  Value o = Value::object();
  o["message"] = s.Message;
  o["ahead"] = s.Ahead;
  return o;
}

absl::Status NeedObject(const Value& v, const char* what) {
  if (v.is_object() || v.is_null()) return absl::OkStatus();
  return absl::InvalidArgumentError(absl::StrCat("json: cannot unmarshal ", v.type_name(), " into ", what));
}

absl::Status Dec(const Value& v, BuildRevision* r) {
  RT_RETURN_IF_ERROR(NeedObject(v, "BuildRevision"));
  if (v.is_null()) return absl::OkStatus();
  RT_RETURN_IF_ERROR(rt::json::Get(v, "repo", &r->Repo));
  RT_RETURN_IF_ERROR(rt::json::Get(v, "revision", &r->Revision));
  RT_RETURN_IF_ERROR(rt::json::Get(v, "zuRevision", &r->ZuRevision));
  RT_RETURN_IF_ERROR(rt::json::Get(v, "date", &r->Date));
  RT_RETURN_IF_ERROR(rt::json::Get(v, "branch", &r->Branch));
  RT_RETURN_IF_ERROR(rt::json::Get(v, "zuBranch", &r->ZuBranch));
  RT_RETURN_IF_ERROR(rt::json::Get(v, "author", &r->Author));
  RT_RETURN_IF_ERROR(rt::json::Get(v, "desc", &r->Desc));
  return rt::json::Get(v, "results", &r->Results);
}

absl::Status Dec(const Value& v, BuildStatus* s) {
  RT_RETURN_IF_ERROR(NeedObject(v, "BuildStatus"));
  if (v.is_null()) return absl::OkStatus();
  RT_RETURN_IF_ERROR(rt::json::Get(v, "builders", &s->Builders));
  const Value* revs = rt::json::Member(v, "revisions");
  if (revs == nullptr || revs->is_null()) return absl::OkStatus();
  if (!revs->is_array()) return absl::InvalidArgumentError("json: cannot unmarshal into field revisions");
  s->Revisions.clear();
  for (const auto& e : *revs) {
    BuildRevision r;
    RT_RETURN_IF_ERROR(Dec(e, &r));
    s->Revisions.push_back(std::move(r));
  }
  return absl::OkStatus();
}

absl::Status Dec(const Value& v, ActivePostSubmitBuild* b) {
  RT_RETURN_IF_ERROR(NeedObject(v, "ActivePostSubmitBuild"));
  if (v.is_null()) return absl::OkStatus();
  RT_RETURN_IF_ERROR(rt::json::Get(v, "builder", &b->Builder));
  RT_RETURN_IF_ERROR(rt::json::Get(v, "commit", &b->Commit));
  RT_RETURN_IF_ERROR(rt::json::Get(v, "zuCommit", &b->ZuCommit));
  return rt::json::Get(v, "statusURL", &b->StatusURL);
}

absl::Status Dec(const Value& v, ReverseBuilder* b) {
  RT_RETURN_IF_ERROR(NeedObject(v, "ReverseBuilder"));
  if (v.is_null()) return absl::OkStatus();
  RT_RETURN_IF_ERROR(rt::json::Get(v, "Name", &b->Name));
  RT_RETURN_IF_ERROR(rt::json::Get(v, "HostType", &b->HostType));
  RT_RETURN_IF_ERROR(rt::json::Get(v, "ConnectedSec", &b->ConnectedSec));
  RT_RETURN_IF_ERROR(rt::json::Get(v, "IdleSec", &b->IdleSec));
  RT_RETURN_IF_ERROR(rt::json::Get(v, "BusySec", &b->BusySec));
  RT_RETURN_IF_ERROR(rt::json::Get(v, "Version", &b->Version));
  return rt::json::Get(v, "Busy", &b->Busy);
}

absl::Status Dec(const Value& v, ReverseHostStatus* h) {
  RT_RETURN_IF_ERROR(NeedObject(v, "ReverseHostStatus"));
  if (v.is_null()) return absl::OkStatus();
  RT_RETURN_IF_ERROR(rt::json::Get(v, "HostType", &h->HostType));
  RT_RETURN_IF_ERROR(rt::json::Get(v, "Connected", &h->Connected));
  RT_RETURN_IF_ERROR(rt::json::Get(v, "Expect", &h->Expect));
  RT_RETURN_IF_ERROR(rt::json::Get(v, "Idle", &h->Idle));
  RT_RETURN_IF_ERROR(rt::json::Get(v, "Busy", &h->Busy));
  RT_RETURN_IF_ERROR(rt::json::Get(v, "Waiters", &h->Waiters));
  const Value* m = rt::json::Member(v, "Machines");
  if (m == nullptr || m->is_null()) return absl::OkStatus();
  if (!m->is_object()) return absl::InvalidArgumentError("json: cannot unmarshal into field Machines");
  for (auto it = m->begin(); it != m->end(); ++it) {
    ReverseBuilder b;
    RT_RETURN_IF_ERROR(Dec(it.value(), &b));
    h->Machines[it.key()] = std::move(b);
  }
  return absl::OkStatus();
}

absl::Status Dec(const Value& v, ReverseBuilderStatus* s) {
  RT_RETURN_IF_ERROR(NeedObject(v, "ReverseBuilderStatus"));
  if (v.is_null()) return absl::OkStatus();
  const Value* m = rt::json::Member(v, "HostTypes");
  if (m == nullptr || m->is_null()) return absl::OkStatus();
  if (!m->is_object()) return absl::InvalidArgumentError("json: cannot unmarshal into field HostTypes");
  for (auto it = m->begin(); it != m->end(); ++it) {
    ReverseHostStatus h;
    RT_RETURN_IF_ERROR(Dec(it.value(), &h));
    s->HostTypes[it.key()] = std::move(h);
  }
  return absl::OkStatus();
}

absl::Status Dec(const Value& v, TasklingWaitStatus* s) {
  RT_RETURN_IF_ERROR(NeedObject(v, "TasklingWaitStatus"));
  if (v.is_null()) return absl::OkStatus();
  RT_RETURN_IF_ERROR(rt::json::Get(v, "message", &s->Message));
  return rt::json::Get(v, "ahead", &s->Ahead);
}

template <typename T>
absl::Status Parse(std::string_view text, T* out) {
  RT_ASSIGN_OR_RETURN(Value v, rt::json::Parse(text));
  return Dec(v, out);
}

}  // namespace

ReverseHostStatus* ReverseBuilderStatus::Host(const std::string& hostType) {
  auto it = HostTypes.find(hostType);
  if (it != HostTypes.end()) return &it->second;
  ReverseHostStatus h;
  h.HostType = hostType;
  return &HostTypes.emplace(hostType, std::move(h)).first->second;
}

std::string ToJSON(const BuildStatus& v) { return rt::json::Marshal(Enc(v)); }
std::string ToJSON(const BuildRevision& v) { return rt::json::Marshal(Enc(v)); }
std::string ToJSON(const ActivePostSubmitBuild& v) { return rt::json::Marshal(Enc(v)); }
std::string ToJSON(const std::vector<ActivePostSubmitBuild>& v) {
  Value a = Value::array();
  for (const auto& b : v) a.push_back(Enc(b));
  return rt::json::Marshal(a);
}
std::string ToJSON(const ReverseBuilderStatus& v) { return rt::json::Marshal(Enc(v)); }
std::string ToJSON(const ReverseHostStatus& v) { return rt::json::Marshal(Enc(v)); }
std::string ToJSON(const ReverseBuilder& v) { return rt::json::Marshal(Enc(v)); }
std::string ToJSON(const TasklingWaitStatus& v) { return rt::json::Marshal(Enc(v)); }

absl::Status FromJSON(std::string_view t, BuildStatus* o) { return Parse(t, o); }
absl::Status FromJSON(std::string_view t, BuildRevision* o) { return Parse(t, o); }
absl::Status FromJSON(std::string_view t, ActivePostSubmitBuild* o) { return Parse(t, o); }
absl::Status FromJSON(std::string_view t, std::vector<ActivePostSubmitBuild>* o) {
  RT_ASSIGN_OR_RETURN(Value v, rt::json::Parse(t));
  if (v.is_null()) return absl::OkStatus();
  if (!v.is_array()) return absl::InvalidArgumentError("json: cannot unmarshal into []ActivePostSubmitBuild");
  o->clear();
  for (const auto& e : v) {
    ActivePostSubmitBuild b;
    RT_RETURN_IF_ERROR(Dec(e, &b));
    o->push_back(std::move(b));
  }
  return absl::OkStatus();
}
absl::Status FromJSON(std::string_view t, ReverseBuilderStatus* o) { return Parse(t, o); }
absl::Status FromJSON(std::string_view t, ReverseHostStatus* o) { return Parse(t, o); }
absl::Status FromJSON(std::string_view t, ReverseBuilder* o) { return Parse(t, o); }
absl::Status FromJSON(std::string_view t, TasklingWaitStatus* o) { return Parse(t, o); }

}  // namespace types
