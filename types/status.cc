/*
 * Finds or creates host entries in the reverse-machine overview and converts the status records to
 * and from JSON. The conversions all forward to rt::json, which works from the member tables
 * declared beside the records, so a change to the JSON form is made there.
 */
#include "types/status.h"

#include "runtime/json/json.h"

namespace types {

// Looks up first, so an existing entry keeps its counts and machines. The pointer leads into a
// std::map node, which stays in place when other entries are added or removed; it dangles once its
// own entry is erased or the map is destroyed.
ReverseHostStatus* ReverseBuilderStatus::Host(const std::string& hostType) {
  auto it = HostTypes.find(hostType);
  if (it != HostTypes.end()) return &it->second;
  ReverseHostStatus h;
  h.HostType = hostType;
  return &HostTypes.emplace(hostType, std::move(h)).first->second;
}

std::string ToJSON(const BuildStatus& v) { return rt::json::Marshal(v); }
std::string ToJSON(const BuildRevision& v) { return rt::json::Marshal(v); }
std::string ToJSON(const ActivePostSubmitBuild& v) { return rt::json::Marshal(v); }
std::string ToJSON(const std::vector<ActivePostSubmitBuild>& v) { return rt::json::Marshal(v); }
std::string ToJSON(const ReverseBuilderStatus& v) { return rt::json::Marshal(v); }
std::string ToJSON(const ReverseHostStatus& v) { return rt::json::Marshal(v); }
std::string ToJSON(const ReverseBuilder& v) { return rt::json::Marshal(v); }
std::string ToJSON(const TasklingWaitStatus& v) { return rt::json::Marshal(v); }

absl::Status FromJSON(std::string_view t, BuildStatus* o) { return rt::json::Unmarshal(t, o); }
absl::Status FromJSON(std::string_view t, BuildRevision* o) { return rt::json::Unmarshal(t, o); }
absl::Status FromJSON(std::string_view t, ActivePostSubmitBuild* o) { return rt::json::Unmarshal(t, o); }
absl::Status FromJSON(std::string_view t, std::vector<ActivePostSubmitBuild>* o) { return rt::json::Unmarshal(t, o); }
absl::Status FromJSON(std::string_view t, ReverseBuilderStatus* o) { return rt::json::Unmarshal(t, o); }
absl::Status FromJSON(std::string_view t, ReverseHostStatus* o) { return rt::json::Unmarshal(t, o); }
absl::Status FromJSON(std::string_view t, ReverseBuilder* o) { return rt::json::Unmarshal(t, o); }
absl::Status FromJSON(std::string_view t, TasklingWaitStatus* o) { return rt::json::Unmarshal(t, o); }

}  // namespace types
