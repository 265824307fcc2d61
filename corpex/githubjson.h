// The corpus's reading of GitHub's timeline-event and pull-request review
// listings: each JSON object becomes a model record, the members the model
// has no field for kept, re-encoded, in the record's OtherJSON so that
// what GitHub adds later reaches the mutation log.
//
//   absl::StatusOr<corpex::ParsedGitHub<corpex::GitHubIssueEvent>> got = corpex::parseGithubEvents(body);
//   for (const corpex::GitHubIssueEvent& e : got->items) ...;
#ifndef ZU_CORPEX_GITHUBJSON_H_
#define ZU_CORPEX_GITHUBJSON_H_

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "absl/status/statusor.h"
#include "corpex/github.h"
#include "runtime/json/json.h"

namespace corpex {

// Records in the order of the answer's array, with the fresh users and
// teams (id and login or slug only) they point to; move it, never copy.
template <typename T>
struct ParsedGitHub {
  std::vector<T> items;
  std::vector<std::unique_ptr<GitHubUser>> users;
  std::vector<std::unique_ptr<GitHubTeam>> teams;
};

// One answer body: the first JSON value, an array of objects. A body that
// holds no such array, or a "created_at" ("submitted_at") that is not an
// RFC 3339 time, fails the whole parse.
absl::StatusOr<ParsedGitHub<GitHubIssueEvent>> parseGithubEvents(std::string_view body);
absl::StatusOr<ParsedGitHub<GitHubReview>> parseGithubReviews(std::string_view body);

// A JSON id: 0 when absent (nullptr), when not a number or when not a plain
// integer (1.5, 1e3, 1.0); an integer beyond 64 bits gives the nearest
// limit.
int64_t jint64(const rt::json::Value* v);

}  // namespace corpex

#endif  // ZU_CORPEX_GITHUBJSON_H_
