/*
 * Turns changes into a release-note listing. FromCorpus copies what is needed of the main server's
 * changes into CL values, Add filters one CL at a time and files it in a Table under the package
 * its subject names, Sort orders the changes inside a package, and Text or HTML renders the
 * result. Sort belongs after the last Add, since Add appends and the corpus is walked unsorted.
 * Packages need no sorting: the std::map keeps them in byte order.
 */
#include "cmd/notesmith/notesmith.h"

#include <algorithm>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"
#include "absl/time/civil_time.h"
#include "corpex/gerrit.h"
#include "corpex/git.h"
#include "re2/re2.h"
#include "runtime/format.h"
#include "settings/settings.h"

namespace notesmith {
namespace {

settings::String kCLBase("notesmith.cl_base_url", "https://zu-lang.example",
                         "the project site's address whose \"/cl/<number>\" leads to a change");

// Text escaped for HTML text and attribute values.
std::string escapeHTML(const std::string& s) {
  // Each input byte is handled once, so the "&" of an entity just written is not escaped again:
  // "<" becomes "&lt;", not "&amp;lt;".
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += ch;
    }
  }
  return out;
}

// Text safe inside an HTML comment: escaped as text, and no "--" that
// could end the comment early.
std::string escapeComment(const std::string& s) { return absl::StrReplaceAll(escapeHTML(s), {{"--", "&#45;&#45;"}}); }

// The marker's note in text, when text holds the marker word at all.
std::string noteIn(const std::string& text) {
  // Compiled on the first call and kept for the life of the process. The dot does not match a
  // newline, so the note ends with its line: "NOTESMITHS=new Open flags\nmore" gives "new Open
  // flags". A marker with nothing after "=" does not match and gives "".
  static const RE2* re = new RE2("NOTESMITHS?=(.+)");
  std::string note;
  if (RE2::PartialMatch(text, *re, &note)) return note;
  return "";
}

// Whether text names the change as "CL <number>", the number not going on
// with more digits (a mention of CL 12345 is none of CL 1234).
bool mentions(const std::string& text, int32_t number) {
  const std::string want = absl::StrCat("CL ", number);
  // After a longer number the search goes on one byte further, so "CL 12345, CL 1234" still names
  // change 1234 through its second mention.
  for (size_t at = text.find(want); at != std::string::npos; at = text.find(want, at + 1)) {
    const size_t end = at + want.size();
    if (end == text.size() || !absl::ascii_isdigit(static_cast<unsigned char>(text[end]))) return true;
  }
  return false;
}

}  // namespace

std::string CLLink(int32_t number) { return absl::StrCat(kCLBase.Get(), "/cl/", number); }

absl::Time Cutoff(absl::Time now) {
  absl::CivilMonth m(2016, 8);
  auto at = [](absl::CivilMonth c) { return absl::FromCivil(absl::CivilSecond(c), absl::UTCTimeZone()); };
  while (at(m) < now) m += 6;
  // The loop stops at the first boundary that is not before now, so one step back is strictly
  // before it. For 21 May 2020 it stops at August 2020 and February 2020 is returned; for exactly
  // 1 August 2020, 00:00, it stops there and also returns February.
  return at(m - 6);
}

// With no newline, find gives npos and substr returns the whole message.
std::string clSubject(const CL& cl) { return cl.Msg.substr(0, cl.Msg.find('\n')); }

std::string clPackage(const CL& cl) {
  std::string subj = clSubject(cl);
  size_t colon = subj.find(':');
  if (colon == std::string::npos) return "??";
  return subj.substr(0, colon);
}

std::string clNotesmith(const CL& cl) {
  // The bare word settles where the note is looked for: a commit message that has it without a
  // value returns "" here, and the review messages are not consulted. The loop below treats the
  // first review message with the word the same way.
  if (absl::StrContains(cl.Msg, "NOTESMITH")) return noteIn(cl.Msg);
  for (const auto& m : cl.Messages) {
    if (absl::StrContains(m, "NOTESMITH")) return noteIn(m);
  }
  return "";
}

std::string change::TextLine() const {
  std::string subj = clSubject(cl);
  if (Note != "yes" && Note != "y") subj = Note + ": " + subj;
  return absl::StrCat(CLLink(cl.Number), ": ", subj);
}

void Add(Table* t, const CL& cl, absl::Time cutoff, const std::string& exclude) {
  // A change committed exactly at the cutoff stays in.
  if (cl.Status != "merged" || cl.CommitTime < cutoff) return;
  std::string note = clNotesmith(cl);
  if (note.empty()) return;
  if (mentions(exclude, cl.Number)) return;
  (*t)[clPackage(cl)].push_back({cl, note});
}

void Sort(Table* t) {
  for (auto& [pkg, v] : *t) {
    // Changes with equal numbers, possible when they come from different projects, keep the order
    // in which they were added.
    std::stable_sort(v.begin(), v.end(), [](const change& a, const change& b) { return a.cl.Number < b.cl.Number; });
  }
}

std::string Text(const Table& t) {
  std::string out;
  for (const auto& [pkg, v] : t) {
    absl::StrAppend(&out, pkg, "\n");
    for (const auto& c : v) absl::StrAppend(&out, "  ", c.TextLine(), "\n");
  }
  return out;
}

// Package names, notes and subjects come from commit messages: everything
// that reaches the page is escaped for the place it goes to.
std::string HTML(const Table& t) {
  std::string out;
  // Two passes put the commands ahead of all packages, as HTML comments with no visible entry. The
  // test is for "cmd/" with the slash, so a package named just "cmd" is left to the second pass.
  for (const auto& [pkg, v] : t) {
    if (!absl::StartsWith(pkg, "cmd/")) continue;
    for (const auto& c : v) absl::StrAppend(&out, "<!-- CL ", c.cl.Number, ": ", escapeComment(c.TextLine()), " -->\n");
  }
  for (const auto& [pkg, v] : t) {
    if (absl::StartsWith(pkg, "cmd/")) continue;
    const std::string p = escapeHTML(pkg);
    absl::StrAppend(&out, "<dl id=\"", p, "\"><dt><a href=\"/pkg/", p, "/\">", p, "</a></dt>\n  <dd>\n");
    for (const auto& c : v) {
      std::string subj = clSubject(c.cl);
      if (absl::StartsWith(subj, pkg + ": ")) subj = subj.substr(pkg.size() + 2);
      const std::string link = escapeHTML(CLLink(c.cl.Number));
      absl::StrAppend(&out, "    <p><!-- CL ", c.cl.Number, " -->\n", "      TODO: <a href=\"", link, "\">", link,
                      "</a>: ", escapeHTML(subj), "\n", "    </p>\n\n");
    }
    absl::StrAppend(&out, "</dl><!-- ", escapeComment(pkg), " -->\n\n");
  }
  return out;
}

absl::StatusOr<std::vector<CL>> FromCorpus(const corpex::Corpus& c) {
  std::vector<CL> out;
  const corpex::Gerrit* g = c.Gerrit();
  // A corpus without review data yields an empty list rather than an error.
  if (g == nullptr) return out;
  const std::string host = corpex::ZuGitHost();
  absl::Status s = g->ForeachProjectUnsorted([&](corpex::GerritProject* p) -> absl::Status {
    // Returning OK passes over a project of another server without ending the walk.
    if (p->Server() != host) return absl::OkStatus();
    return p->ForeachCLUnsorted([&](corpex::GerritCL* cl) -> absl::Status {
      CL r;
      r.Number = cl->Number;
      r.Status = cl->Status;
      r.Msg = std::string(cl->Commit->Msg);
      r.CommitTime = cl->Commit->CommitTime.Time;
      for (const auto& m : cl->Messages) r.Messages.push_back(m->Message);
      out.push_back(std::move(r));
      return absl::OkStatus();
    });
  });
  if (!s.ok()) return s;
  return out;
}

}  // namespace notesmith
