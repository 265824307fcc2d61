// The stand-in's records kept in a file between runs of a program that
// serves them: the fixture as a JSON document (users, teams, repositories
// with their issues, timelines, labels, milestones and commits). Tokens are
// secrets and stay out of it: the program gives them again at each start.
//
//   auto fx = platform::github::ReadFixtureFile(dir + "/github.json");
//   fx->tokens["..."] = {"zubot"};
//   o.fixture = *fx;
//   o.on_change = [&] { (void)platform::github::WriteFixtureFile(path, gh->Snapshot()); };
#ifndef ZU_PLATFORM_GITHUB_STANDIN_FILE_H_
#define ZU_PLATFORM_GITHUB_STANDIN_FILE_H_

#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "platform/github/standin.h"

namespace platform::github {

// The fixture's JSON text, without its tokens.
std::string FixtureJSON(const Fixture& fx);
absl::StatusOr<Fixture> ParseFixtureJSON(const std::string& text);

// Writes the file atomically (mode 0644: it holds no secret); reads it back.
absl::Status WriteFixtureFile(const std::string& path, const Fixture& fx);
absl::StatusOr<Fixture> ReadFixtureFile(const std::string& path);

}  // namespace platform::github

#endif  // ZU_PLATFORM_GITHUB_STANDIN_FILE_H_
