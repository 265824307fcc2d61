// The directory of the project's contributors: one Person per person, found
// by any name, e-mail address or GitHub handle filed for them, and the table
// that maps lorrin user names to GitHub handles.
//
// The rows are people and come from the deployment: a data file named by
// the setting "zubbers.people_file" (empty: the small built-in sample), one
// row per line with its ids separated by tabs; lines that are empty or
// begin with "#" are skipped. The lorrin-user table likewise comes from
// "zubbers.lorrin_users_file", one "user<TAB>handle" a line.
//
// The directory is built once, on first use, and is read-only afterwards:
// lookups take no lock and may come from any number of tasks.
#ifndef ZU_INTERNAL_ZUBBERS_ZUBBERS_H_
#define ZU_INTERNAL_ZUBBERS_ZUBBERS_H_

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "gerrit/records.h"

namespace zubbers {

// One contributor. Records live as long as the directory (the process, for
// the built-in one); callers only read them, and may use their address as
// the person's identity.
struct Person {
  std::string Name;    // the last name filed, as written
  std::string GitHub;  // the last handle filed, without "@"
  std::string Gerrit;  // the first e-mail address filed, lower-cased
  std::vector<std::string> Emails;  // distinct addresses, lower-cased, in filing order
  bool Quarveler = false;           // employee of the firm running the project
  bool Bot = false;
};

// A directory built from rows. The process-wide one is Default().
class Directory {
 public:
  // domains: the employee mail domains, tested in order.
  explicit Directory(std::vector<std::string> employee_domains);
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;

  // Files one row (its ids, in row order) and returns the row's person.
  const Person* addPerson(const std::vector<std::string>& ids);

  // The person whose key equals the lower-cased id, or nullptr.
  const Person* GetPerson(std::string_view id) const;
  // GetPerson of the account's Name, else of its Email, else nullptr.
  const Person* GetGerritPerson(const gerrit::AccountInfo& ai) const;

  size_t NumPersons() const { return persons_.size(); }
  size_t NumKeys() const { return idToPerson_.size(); }
  // Every person, in order of creation.
  std::vector<const Person*> Persons() const;

 private:
  void mergeIDs(Person* p, const std::vector<std::string>& ids);

  std::vector<std::string> domains_;
  std::deque<Person> persons_;  // stable addresses
  std::unordered_map<std::string, Person*> idToPerson_;
};

// Parses directory rows (see above). Fails on an empty id, naming the line.
absl::StatusOr<std::vector<std::vector<std::string>>> ParseRows(std::string_view text);
// Parses lorrin-user rows; fails on a line without exactly two fields.
absl::StatusOr<std::vector<std::pair<std::string, std::string>>> ParseLorrinUsers(std::string_view text);
// Loads the rows of the configured data file into a new directory.
absl::StatusOr<std::unique_ptr<Directory>> Load();

// The process-wide directory, built from the configured data on first use;
// a data file that cannot be read or parsed stops the program with a log
// line naming it.
const Directory& Default();

// Lookups on the process-wide directory.
const Person* GetPerson(std::string_view id);
const Person* GetGerritPerson(const gerrit::AccountInfo& ai);
// The GitHub handle of a lorrin user; any other text comes back unchanged
// (matched byte for byte, case included).
std::string GitHubOfLorrinUser(const std::string& user);
// The GitHub handle of a lorrin user the table holds; nullopt for any other
// text (where a caller must not take an unknown name for a handle).
std::optional<std::string> KnownGitHubOfLorrinUser(const std::string& user);

// Simple one-to-one Unicode lower-casing of UTF-8 text (no locale or
// context rules); invalid bytes are kept as they are.
std::string ToLower(std::string_view s);

// Whether list holds s (exact comparison).
bool strSliceContains(const std::vector<std::string>& list, const std::string& s);

}  // namespace zubbers

#endif  // ZU_INTERNAL_ZUBBERS_ZUBBERS_H_
