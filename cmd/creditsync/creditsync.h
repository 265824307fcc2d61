// creditsync brings the contributors file of a checkout of the main
// toolchain repository up to date with the authors of the project's
// repositories: it makes sure each is in the workspace (ZUPATH), fetches
// it, reads its authors from git, adds everybody the file lacks (asking
// GitHub for a proper name where the git name is not one), sorts the file
// and reports what it did.
#ifndef ZU_CMD_CREDITSYNC_CREDITSYNC_H_
#define ZU_CMD_CREDITSYNC_CREDITSYNC_H_

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cmd/creditsync/acfile.h"

namespace creditsync {

// The built-in tables.
struct Tables {
  std::vector<std::string> repos;              // "zu" first, then import paths
  std::set<std::string> uselessCommit;         // 7-digit abbreviated hashes
  std::set<std::string> skipEmail;             // authors whose commits are ignored
  std::map<std::string, std::string> emailFix, nameFix;  // as git has it -> to use
  std::map<std::string, bool> validNames;      // names whose validity the table decides
  std::vector<std::string> debugPeople;        // phrases whose commits are logged
};
const Tables& Builtin();

// A name that can stand in the file as a person's: the table's verdict,
// else one with a space; never one holding a line end or an angle bracket,
// which would break the line's form.
bool validName(const std::string& name);

// p's description in the reports: name, addresses, the web address of the
// first commit and the repositories' last path elements.
std::string Debug(const acLine& p);

// One line of `git log --format=%ae/%h/%an` of entry, applied to the
// harvest (skips, corrections, one person per address).
struct Harvest {
  std::vector<std::shared_ptr<acLine>> people;
  std::map<std::string, acLine*> byEmail;
  void addLogLine(const std::string& entry, const std::string& line);
};

// The program; its exit status.
int Main(int argc, char** argv);

}  // namespace creditsync

#endif  // ZU_CMD_CREDITSYNC_CREDITSYNC_H_
