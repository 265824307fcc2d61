// Label commands written in issue texts: "@zubberbot please add X, remove Y".
#include <set>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "cmd/zubberbot/bot.h"
#include "runtime/format.h"
#include "runtime/log.h"
#include "runtime/unicode/unicode.h"

namespace zubberbot {

namespace {

// Matched without regard to case by ContainsFold, while the word filter in labelCommandsFromBody
// spells the mention out again, bare and with "," or ":". A new mention has to be changed in both
// places, or it would be read as part of a label.
constexpr std::string_view kMention = "@zubberbot";
// In bytes: 64 << 10 is 65536. A longer word ends the reading of its line, but what was gathered
// before it still counts.
constexpr size_t kMaxWord = 64 << 10;

// s without the Unicode white space at both ends.
std::string trimSpace(std::string_view s) {
  std::vector<std::string> words = rt::unicode::FieldsFunc(s, rt::unicode::IsSpace);
  if (words.empty()) return "";
  // Only white space can come before the first word or after the last, so the first find and the
  // last rfind give the true ends. For " help wanted " b is 1 and e is 12, which yields "help
  // wanted" with its inner space kept.
  size_t b = s.find(words.front()), e = s.rfind(words.back()) + words.back().size();
  return std::string(s.substr(b, e - b));
}

}  // namespace

// The comparison is case-sensitive, so the label must already have the repository's own spelling,
// which applyLabelsFromComments puts in before this is asked. "Security" may be added but not
// removed; the prefixes bar both directions.
bool labelChangeBlacklisted(const std::string& label, const std::string& action) {
  if (action == "remove" && label == "Security") return true;
  for (const char* p : {"CherryPick", "cla:", "Proposal-"}) {
    if (absl::StartsWith(label, p)) return true;
  }
  return false;
}

std::vector<labelCommand> labelCommands(const std::string& text, const std::string& action, absl::Time created) {
  std::vector<labelCommand> out;
  // White space does not separate, so labels of several words survive: "needsfix, help wanted "
  // gives "needsfix" and "help wanted". Pieces that are empty after trimming are dropped by the
  // loop.
  auto sep = [](char32_t c) {
    return c != '-' && !rt::unicode::IsLetter(c) && !rt::unicode::IsNumber(c) && !rt::unicode::IsSpace(c);
  };
  for (const std::string& f : rt::unicode::FieldsFunc(text, sep)) {
    std::string l = trimSpace(f);
    if (l.empty()) continue;
    out.push_back({.action = action, .label = l, .created = created});
  }
  return out;
}

std::vector<labelCommand> labelCommandsFromBody(const std::string& body, absl::Time created) {
  std::vector<labelCommand> cmds;
  if (!rt::unicode::ContainsFold(body, kMention)) return cmds;
  for (const std::string& line : std::vector<std::string>(absl::StrSplit(body, '\n'))) {
    if (!rt::unicode::ContainsFold(line, kMention)) continue;
    // Each line starts in add mode, so a "remove" does not carry over to the next line.
    bool add = true;
    std::string addText, removeText;
    // Lower-casing makes the keywords match in any case and gives labels the form of the lookup
    // table's keys. "@zubberbot please add Documentation, remove NeedsFix" leaves "documentation,
    // " in addText and "needsfix " in removeText.
    for (const std::string& w : rt::unicode::FieldsFunc(rt::unicode::Lower(line), rt::unicode::IsSpace)) {
      if (w.size() > kMaxWord) break;
      if (w == "@zubberbot" || w == "@zubberbot," || w == "@zubberbot:" || w == "please" || w == "and" ||
          w == "label" || w == "labels") {
        continue;
      }
      if (w == "add") {
        add = true;
      } else if (w == "remove" || w == "unlabel") {
        add = false;
      } else {
        (add ? addText : removeText) += w + " ";
      }
    }
    // A line's adds come before its removes, however they were written. The order matters because
    // mutationsFromCommands lets a later command cancel an earlier one.
    for (auto& c : labelCommands(addText, "add", created)) cmds.push_back(std::move(c));
    for (auto& c : labelCommands(removeText, "remove", created)) cmds.push_back(std::move(c));
  }
  return cmds;
}

std::pair<std::vector<std::string>, std::vector<std::string>> mutationsFromCommands(
    const std::vector<labelCommand>& cmds) {
  std::set<std::string> toAdd, toRemove;
  for (const labelCommand& c : cmds) {
    if (c.noop) continue;
    if (c.action == "add") {
      // An add first cancels a pending remove of the same label and is recorded only if there was
      // none; the remove branch mirrors this. So add X, remove X leaves nothing to do, and a
      // further add X leaves X in toAdd. A label is thus never in both sets.
      if (toRemove.erase(c.label) == 0) toAdd.insert(c.label);
    } else if (c.action == "remove") {
      if (toAdd.erase(c.label) == 0) toRemove.insert(c.label);
    } else {
      rt::log::Printf("Invalid label action type: %s", rt::Quote(c.action));
    }
  }
  std::pair<std::vector<std::string>, std::vector<std::string>> out;
  for (const std::string& l : toAdd) {
    // The filter runs after the cancelling, so a barred command can still cancel its opposite but
    // never reaches the output.
    if (!labelChangeBlacklisted(l, "add")) out.first.push_back(l);
  }
  for (const std::string& l : toRemove) {
    if (!labelChangeBlacklisted(l, "remove")) out.second.push_back(l);
  }
  return out;
}

absl::Status applyLabelsFromComments(Bot& b, const rt::Context& ctx) {
  return b.corpus->GitHub()->ForeachRepo([&](const corpex::GitHubRepo& repo) {
    if (!gardenIssues(repo.ID())) return absl::OkStatus();
    std::map<std::string, std::string> table;
    (void)repo.ForeachLabel([&](const corpex::GitHubLabel& l) {
      // Maps the lower-case name to the repository's spelling, since commands arrive in lower
      // case.
      table[rt::unicode::Lower(l.Name)] = l.Name;
      return absl::OkStatus();
    });
    return repo.ForeachIssue([&](const corpex::GitHubIssue& gi) {
      if (gi.Closed || gi.NotExist) return absl::OkStatus();
      // The body's commands go first and the comments' follow in the order they are visited, which
      // decides what cancels what.
      std::vector<labelCommand> cmds = labelCommandsFromBody(gi.Body, gi.Created);
      (void)gi.ForeachComment([&](const corpex::GitHubComment& c) {
        for (auto& cmd : labelCommandsFromBody(c.Body, c.Created)) cmds.push_back(std::move(cmd));
        return absl::OkStatus();
      });
      if (cmds.empty()) return absl::OkStatus();
      for (labelCommand& c : cmds) {
        auto it = table.find(c.label);
        if (it == table.end()) {
          // A label the repository does not have is ignored rather than created.
          c.noop = true;
          continue;
        }
        c.label = it->second;
        const std::string lower = rt::unicode::Lower(c.label);
        (void)gi.ForeachEvent([&](const corpex::GitHubIssueEvent& e) {
          // A label event later than the command means it was already carried out or since
          // overridden, so it must not run again. This is what stops repeats once the corpus shows
          // the bot's own change. An event older than the command leaves it in force.
          if ((e.Type == "labeled" || e.Type == "unlabeled") && e.Created > c.created &&
              rt::unicode::Lower(e.Label) == lower) {
            c.noop = true;
            return errStopIteration();
          }
          return absl::OkStatus();
        });
      }
      auto [add, remove] = mutationsFromCommands(cmds);
      // Failures are only logged, so a failed add does not keep the removes or the remaining
      // issues from being tried.
      if (absl::Status s = b.addLabels(ctx, repo.ID(), gi, add); !s.ok()) {
        rt::log::Printf("Unable to add labels (%s) to issue %d: %s", rt::FormatList(add), gi.Number, s.message());
      }
      if (absl::Status s = b.removeLabels(ctx, repo.ID(), gi, remove); !s.ok()) {
        rt::log::Printf("Unable to remove labels (%s) from issue %d: %s", rt::FormatList(remove), gi.Number,
                        s.message());
      }
      return absl::OkStatus();
    });
  });
}

}  // namespace zubberbot
