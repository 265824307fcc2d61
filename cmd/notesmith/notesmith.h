// notesmith lists the merged changes of the main review server's projects,
// since the start of the current six-month release cycle, that carry a
// release-note marker ("NOTESMITH=<note>" in the commit message or, failing
// that, in a review message), grouped by the package their subject names.
//
//   notesmith::Table t;
//   for (const notesmith::CL& cl : changes) notesmith::Add(&t, cl, cutoff, exclude);
//   notesmith::Sort(&t);
//   std::string text = notesmith::Text(t);   // or HTML(t)
#ifndef ZU_CMD_NOTESMITH_NOTESMITH_H_
#define ZU_CMD_NOTESMITH_NOTESMITH_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "absl/time/time.h"
#include "corpex/corpus.h"

namespace notesmith {

// What notesmith reads of one change.
struct CL {
  int32_t Number = 0;
  std::string Status{};
  std::string Msg{};  // the current commit's whole message
  absl::Time CommitTime{};
  std::vector<std::string> Messages{};  // the review messages, in stored order
};

struct change {
  CL cl{};
  std::string Note{};
  // The change link ":" and the subject, the note in front unless it is
  // "yes" or "y".
  std::string TextLine() const;
};

// Package name to its candidates.
using Table = std::map<std::string, std::vector<change>>;

// The latest 1 February or 1 August, 00:00 UTC, strictly before now.
absl::Time Cutoff(absl::Time now);
std::string clSubject(const CL& cl);
std::string clPackage(const CL& cl);
// The release-note text, or "".
std::string clNotesmith(const CL& cl);
// "<short link base>/cl/<number>".
std::string CLLink(int32_t number);

// Adds cl to t when it is a candidate: merged, committed at or after the
// cutoff, with a note, and not mentioned as "CL <number>" in exclude
// (the number not followed by another digit).
void Add(Table* t, const CL& cl, absl::Time cutoff, const std::string& exclude);
// Each package's changes by number.
void Sort(Table* t);

std::string Text(const Table& t);
std::string HTML(const Table& t);

// The changes of the corpus's projects on the main review server.
absl::StatusOr<std::vector<CL>> FromCorpus(const corpex::Corpus& c);

}  // namespace notesmith

#endif  // ZU_CMD_NOTESMITH_NOTESMITH_H_
