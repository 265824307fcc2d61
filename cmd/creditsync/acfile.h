// The contributors file: everybody who has contributed to the project's
// repositories, one person a line ("Name <addr> <addr2>"), after a head of
// comment lines that ends with the marker line "# Please keep the list
// sorted.". The list stands in collation order: root locale, primary
// strength (letter case, accents and character width ignored).
//
//   auto f = creditsync::ReadACFile("CONTRIBUTORS");
//   if (!f->Contains(p)) RT_RETURN_IF_ERROR(f->addLine(p));
//   RT_RETURN_IF_ERROR(creditsync::sortACFile("CONTRIBUTORS"));
//
// Reading accepts a carriage return before a line feed and a last line
// without one; a line of more than 65,535 bytes fails reading and sorting.
// Not thread-safe.
#ifndef ZU_CMD_CREDITSYNC_ACFILE_H_
#define ZU_CMD_CREDITSYNC_ACFILE_H_

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace creditsync {

// The longest line, without its line end.
inline constexpr size_t kMaxLine = 65535;
inline constexpr char kMarker[] = "# Please keep the list sorted.";

// One person.
struct acLine {
  std::string name;
  std::vector<std::string> email{};
  std::set<std::string> repos{};  // where the person's commits were found (none for lines read)
  std::string firstRepo{};        // the repository of the first commit met
  std::string firstCommit{};      // its abbreviated hash

  // The name, then " <addr>" for each address.
  std::string String() const;
  std::string firstEmail() const { return email.empty() ? "" : email.front(); }
};

// Lower case, full stops removed.
std::string emailNorm(std::string_view email);
// Lower case, full stops and commas removed.
std::string nameNorm(std::string_view name);

// The file in memory.
struct acFile {
  std::string name;                                // the file's path
  std::vector<std::shared_ptr<acLine>> lines;      // read or added, in that order
  std::map<std::string, acLine*> byEmail, byName;  // normalised key -> first person with it

  // Whether the file holds one of p's addresses or, when p has a name, p's
  // name (both normalised).
  bool Contains(const acLine& p) const;
  // Whether the file holds one of p's addresses.
  bool ContainsEmail(const acLine& p) const;
  // Appends p's line to the file (which must exist) and indexes p. A file
  // that does not end with a line feed gets one first, so the new line
  // stands on its own.
  absl::Status addLine(const acLine& p);
  // Indexes p (no file access).
  void recordLine(std::shared_ptr<acLine> p);
};

// Reads and indexes the file at path: comment and empty lines are skipped;
// every "<...>" of a line is an address, the rest (trimmed) the name.
absl::StatusOr<acFile> ReadACFile(const std::string& path);
// One line as a person.
acLine ParseLine(std::string_view line);

// The file's content with its list sorted under its unchanged head (the
// lines up to and including the first marker line; without one the whole
// file is the list), each line ended by a line feed.
absl::StatusOr<std::string> sortAC(std::string_view content);
// Rewrites the file at path with its list sorted (mode 0644).
absl::Status sortACFile(const std::string& path);

}  // namespace creditsync

#endif  // ZU_CMD_CREDITSYNC_ACFILE_H_
