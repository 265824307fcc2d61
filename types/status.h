// Records that cross deliverables as JSON documents: the results grid
// (BuildStatus, BuildRevision), the running post-submit builds
// (ActivePostSubmitBuild), the reverse-machine overview
// (ReverseBuilderStatus, ReverseHostStatus, ReverseBuilder) and the progress
// of a waiting remote-machine request (TasklingWaitStatus).
//
// Plain values; the member tables below each record give their JSON form
// (rt::json: declared order, kOmitEmpty members left out when empty).
// Readers take a missing key as the zero value and ignore keys they do not
// know; member names match case-insensitively.
#ifndef ZU_TYPES_STATUS_H_
#define ZU_TYPES_STATUS_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "runtime/json/json.h"

namespace types {

struct BuildRevision {
  std::string Repo;        // "repo"
  std::string Revision;    // "revision"
  std::string ZuRevision;  // "zuRevision", omit
  std::string Date;        // "date"
  std::string Branch;      // "branch"
  std::string ZuBranch;    // "zuBranch", omit
  std::string Author;      // "author"
  std::string Desc;        // "desc"
  std::vector<std::string> Results;  // "results": one cell per builder
};

RT_JSON_RECORD(BuildRevision, Field("repo", &R::Repo), Field("revision", &R::Revision),
               Field("zuRevision", &R::ZuRevision, kOmitEmpty), Field("date", &R::Date), Field("branch", &R::Branch),
               Field("zuBranch", &R::ZuBranch, kOmitEmpty), Field("author", &R::Author), Field("desc", &R::Desc),
               Field("results", &R::Results));

struct BuildStatus {
  std::vector<std::string> Builders;     // "builders"
  std::vector<BuildRevision> Revisions;  // "revisions", null when empty
};

RT_JSON_RECORD(BuildStatus, Field("builders", &R::Builders), Field("revisions", &R::Revisions, kNullEmpty));

struct ActivePostSubmitBuild {
  std::string Builder;    // "builder"
  std::string Commit;     // "commit"
  std::string ZuCommit;   // "zuCommit", omit
  std::string StatusURL;  // "statusURL"
};

RT_JSON_RECORD(ActivePostSubmitBuild, Field("builder", &R::Builder), Field("commit", &R::Commit),
               Field("zuCommit", &R::ZuCommit, kOmitEmpty), Field("statusURL", &R::StatusURL));

struct ReverseBuilder {
  std::string Name;         // "Name"
  std::string HostType;     // "HostType"
  double ConnectedSec = 0;  // "ConnectedSec"
  double IdleSec = 0;       // "IdleSec", omit
  double BusySec = 0;       // "BusySec", omit
  std::string Version;      // "Version"
  bool Busy = false;        // "Busy"
};

RT_JSON_RECORD(ReverseBuilder, Field("Name", &R::Name), Field("HostType", &R::HostType),
               Field("ConnectedSec", &R::ConnectedSec), Field("IdleSec", &R::IdleSec, kOmitEmpty),
               Field("BusySec", &R::BusySec, kOmitEmpty), Field("Version", &R::Version), Field("Busy", &R::Busy));

struct ReverseHostStatus {
  std::string HostType;  // "HostType"
  int64_t Connected = 0;  // "Connected"
  int64_t Expect = 0;     // "Expect"
  int64_t Idle = 0;       // "Idle"
  int64_t Busy = 0;       // "Busy"
  int64_t Waiters = 0;    // "Waiters"
  // "Machines": keyed by the host name each machine registered with;
  // written as null when empty.
  std::map<std::string, ReverseBuilder> Machines;
};

RT_JSON_RECORD(ReverseHostStatus, Field("HostType", &R::HostType), Field("Connected", &R::Connected),
               Field("Expect", &R::Expect), Field("Idle", &R::Idle), Field("Busy", &R::Busy),
               Field("Waiters", &R::Waiters), Field("Machines", &R::Machines, kNullEmpty));

struct ReverseBuilderStatus {
  // "HostTypes"; written as null when empty.
  std::map<std::string, ReverseHostStatus> HostTypes;

  // The entry of hostType, created (counts 0, no machines) when missing.
  // The reference stays valid while the entry is in the table; changes
  // through it show in the overview. Not safe for concurrent use.
  ReverseHostStatus* Host(const std::string& hostType);
};

RT_JSON_RECORD(ReverseBuilderStatus, Field("HostTypes", &R::HostTypes, kNullEmpty));

struct TasklingWaitStatus {
  std::string Message;  // "message"
  int64_t Ahead = 0;    // "ahead"
};

RT_JSON_RECORD(TasklingWaitStatus, Field("message", &R::Message), Field("ahead", &R::Ahead));

// JSON encoding (compact, HTML-safe) and decoding of each record.
std::string ToJSON(const BuildStatus& v);
std::string ToJSON(const BuildRevision& v);
std::string ToJSON(const ActivePostSubmitBuild& v);
std::string ToJSON(const std::vector<ActivePostSubmitBuild>& v);
std::string ToJSON(const ReverseBuilderStatus& v);
std::string ToJSON(const ReverseHostStatus& v);
std::string ToJSON(const ReverseBuilder& v);
std::string ToJSON(const TasklingWaitStatus& v);

absl::Status FromJSON(std::string_view text, BuildStatus* out);
absl::Status FromJSON(std::string_view text, BuildRevision* out);
absl::Status FromJSON(std::string_view text, ActivePostSubmitBuild* out);
absl::Status FromJSON(std::string_view text, std::vector<ActivePostSubmitBuild>* out);
absl::Status FromJSON(std::string_view text, ReverseBuilderStatus* out);
absl::Status FromJSON(std::string_view text, ReverseHostStatus* out);
absl::Status FromJSON(std::string_view text, ReverseBuilder* out);
absl::Status FromJSON(std::string_view text, TasklingWaitStatus* out);

}  // namespace types

#endif  // ZU_TYPES_STATUS_H_
