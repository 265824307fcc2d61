/*
 * Keeps a list of people with their addresses as a text file plus an in-memory index, so that a
 * person can be looked up, appended or sorted into place. Reading splits the content into lines,
 * parses the ones that are neither blank nor comments, and files the results under normalised
 * names and addresses. Lookups normalise their keys the same way, so they must go through the same
 * two helpers. Appending puts a line at the end of the file, and sorting is a separate pass over
 * the file's text that leaves a loaded index untouched.
 */
#include "cmd/creditsync/acfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/strip.h"
#include "runtime/io.h"
#include "runtime/status.h"
#include "unicode/coll.h"
#include "unicode/locid.h"
#include "unicode/stringpiece.h"

namespace creditsync {

namespace {

// Only ASCII letters are lowered; other bytes pass through unchanged. With "." dropped, "J.Doe"
// becomes "jdoe".
std::string Norm(std::string_view s, std::string_view drop) {
  std::string out;
  for (char c : s) {
    if (drop.find(c) == std::string_view::npos) out.push_back(absl::ascii_tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && absl::ascii_isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && absl::ascii_isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The lines of content without their line ends (and without a carriage
// return before a line feed); no line after a final line feed.
absl::StatusOr<std::vector<std::string_view>> Lines(std::string_view content) {
  // The views point into content, which must outlive them. Blank lines are kept, so "a\n\nb" gives
  // three entries and out.size() + 1 is the true line number in the error below.
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < content.size()) {
    size_t nl = content.find('\n', at);
    std::string_view line = content.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? content.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxLine) {
      return absl::InvalidArgumentError(
          absl::StrCat("line ", out.size() + 1, " is longer than ", kMaxLine, " bytes"));
    }
    out.push_back(line);
  }
  return out;
}

}  // namespace

std::string acLine::String() const {
  std::string s = name;
  for (const std::string& e : email) absl::StrAppend(&s, " <", e, ">");
  return s;
}

std::string emailNorm(std::string_view email) { return Norm(email, "."); }
std::string nameNorm(std::string_view name) { return Norm(name, ".,"); }

bool acFile::ContainsEmail(const acLine& p) const {
  for (const std::string& e : p.email) {
    if (byEmail.count(emailNorm(e))) return true;
  }
  return false;
}

bool acFile::Contains(const acLine& p) const {
  if (ContainsEmail(p)) return true;
  // Lines holding only addresses are indexed under the empty name, so without the empty check two
  // nameless people would count as the same.
  return !p.name.empty() && byName.count(nameNorm(p.name));
}

// Does not look for duplicates; call Contains first.
absl::Status acFile::addLine(const acLine& p) {
  RT_ASSIGN_OR_RETURN(std::unique_ptr<rt::File> f, rt::File::OpenFile(name, O_RDWR | O_APPEND));
  // Without its line feed the last line would run into the new one.
  bool lead = false;
  struct stat st;
  if (fstat(f->fd(), &st) == 0 && st.st_size > 0) {
    char last = 0;
    // Reading the last byte is why the file is opened for reading as well as appending.
    if (pread(f->fd(), &last, 1, st.st_size - 1) == 1 && last != '\n') lead = true;
  }
  RT_RETURN_IF_ERROR(f->Write(absl::StrCat(lead ? "\n" : "", p.String(), "\n")));
  RT_RETURN_IF_ERROR(f->Close());
  // Indexed only once write and close have succeeded, so a failed append is not reported as
  // present later.
  recordLine(std::make_shared<acLine>(p));
  return absl::OkStatus();
}

void acFile::recordLine(std::shared_ptr<acLine> p) {
  // The maps hold bare pointers into objects that lines owns, so an entry must stay in lines as
  // long as its keys exist. try_emplace keeps the first holder of a key; a later duplicate still
  // joins lines.
  for (const std::string& e : p->email) byEmail.try_emplace(emailNorm(e), p.get());
  byName.try_emplace(nameNorm(p->name), p.get());
  lines.push_back(std::move(p));
}

acLine ParseLine(std::string_view line) {
  acLine p;
  std::string rest;
  size_t at = 0;
  // Each "<[^>]+>": a "<", at least one byte other than ">", then ">".
  while (at < line.size()) {
    size_t open = line.find('<', at);
    size_t close = open == std::string_view::npos ? std::string_view::npos : line.find('>', open + 1);
    if (close == std::string_view::npos) break;
    if (close == open + 1) {  // "<>" matches nothing here
      // Only the text through "<" is consumed, so the ">" stays in the name: "A <> <b>" gives the
      // name "A <>" and the address "b".
      rest.append(line.substr(at, open + 1 - at));
      at = open + 1;
      continue;
    }
    rest.append(line.substr(at, open - at));
    std::string_view addr = line.substr(open, close + 1 - open);
    while (!addr.empty() && (addr.front() == '<' || addr.front() == '>')) addr.remove_prefix(1);
    while (!addr.empty() && (addr.back() == '<' || addr.back() == '>')) addr.remove_suffix(1);
    p.email.emplace_back(addr);
    at = close + 1;
  }
  // An unclosed "<" ends the loop and stays in the name, as in "Bo <b".
  rest.append(line.substr(std::min(at, line.size())));
  p.name = std::string(Trim(rest));
  return p;
}

absl::StatusOr<acFile> ReadACFile(const std::string& path) {
  RT_ASSIGN_OR_RETURN(std::string content, rt::ReadFile(path));
  RT_ASSIGN_OR_RETURN(std::vector<std::string_view> lines, Lines(content));
  acFile f;
  f.name = path;
  for (std::string_view raw : lines) {
    std::string_view line = Trim(raw);
    if (line.empty() || line.front() == '#') continue;
    f.recordLine(std::make_shared<acLine>(ParseLine(line)));
  }
  return f;
}

absl::StatusOr<std::string> sortAC(std::string_view content) {
  RT_ASSIGN_OR_RETURN(std::vector<std::string_view> lines, Lines(content));
  auto marker = std::find(lines.begin(), lines.end(), std::string_view(kMarker));
  auto listStart = marker == lines.end() ? lines.begin() : marker + 1;

  UErrorCode err = U_ZERO_ERROR;
  std::unique_ptr<icu::Collator> coll(icu::Collator::createInstance(icu::Locale::getRoot(), err));
  if (U_FAILURE(err)) return absl::InternalError(absl::StrCat("collator: ", u_errorName(err)));
  coll->setStrength(icu::Collator::PRIMARY);
  std::vector<std::string_view> list(listStart, lines.end());
  // Stability keeps lines that compare equal, such as "ann" and "Ann", in their file order.
  std::stable_sort(list.begin(), list.end(), [&](std::string_view a, std::string_view b) {
    UErrorCode e = U_ZERO_ERROR;
    return coll->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                             icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), e) == UCOL_LESS;
  });
  std::string out;
  for (auto it = lines.begin(); it != listStart; ++it) out.append(*it).push_back('\n');
  for (std::string_view l : list) out.append(l).push_back('\n');
  return out;
}

absl::Status sortACFile(const std::string& path) {
  RT_ASSIGN_OR_RETURN(std::string content, rt::ReadFile(path));
  RT_ASSIGN_OR_RETURN(std::string sorted, sortAC(content));
  return rt::WriteFileAtomic(path, sorted, 0644);
}

}  // namespace creditsync
