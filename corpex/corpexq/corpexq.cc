/*
 * Maps each command name to a function that checks its arguments, makes one RPC and appends the
 * answer to out. Run looks the name up and passes on the arguments after it; a failure adds a line
 * to err and yields a non-zero status. The two text functions turn answers into protobuf text, on
 * a single line or with nested messages in angle brackets.
 */
#include "corpex/corpexq/corpexq.h"

#include <google/protobuf/text_format.h>

#include <functional>
#include <map>

#include "absl/strings/match.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/strings/strip.h"
#include "corpex/corpexd/apipb/api.pb.h"
#include "corpex/gerrit.h"
#include "repos/repos.h"
#include "runtime/flag.h"
#include "runtime/status.h"

namespace corpexq {

namespace {

// The caller of get-ref names only a project and a ref; the Gerrit server in the request comes
// from here.
std::string RepoHost() { return corpex::ZuGitHost(); }

using Command = std::function<int(const std::vector<std::string>&, apipb::CorpexServiceClient&, std::string&,
                                  std::string&)>;

// Returning the status lets a command report and end in one statement. The newline added here is
// the one that main cuts off before it logs err.
int Fail(std::string& err, const std::string& msg) {
  err += msg + "\n";
  return 1;
}

int CallError(std::string& err, const absl::Status& st) { return Fail(err, rt::ErrorText(st)); }

const std::map<std::string, Command>& Table() {
  // Built on first use and never freed, so no destructor runs at exit. The map's key order is also
  // what sorts Commands and the usage line.
  static const auto* t = new std::map<std::string, Command>{
      {"has-ancestor",
       [](const auto& a, auto& c, std::string& out, std::string& err) {
         if (a.size() != 2) return Fail(err, "Usage: corpexq has-ancestor <commit> <ancestor>");
         apipb::HasAncestorRequest req;
         req.set_commit(a[0]);
         req.set_ancestor(a[1]);
         auto res = c.HasAncestor(rt::Context(), req);
         if (!res.ok()) return CallError(err, res.status());
         out += CompactText(**res) + "\n";
         return 0;
       }},
      {"get-ref",
       [](const auto& a, auto& c, std::string& out, std::string& err) {
         if (a.size() != 2) return Fail(err, "Usage: corpexq get-ref <project> <ref>");
         apipb::GetRefRequest req;
         req.set_gerrit_server(RepoHost());
         req.set_gerrit_project(a[0]);
         req.set_ref(a[1]);
         auto res = c.GetRef(rt::Context(), req);
         if (!res.ok()) return CallError(err, res.status());
         // An OK answer with an empty value counts as a failure, so a script sees status 1 instead
         // of a blank line.
         if ((*res)->value().empty()) return Fail(err, "ref not found");
         out += (*res)->value() + "\n";
         return 0;
       }},
      {"try-work",
       [](const auto& a, auto& c, std::string& out, std::string& err) {
         // Production is chosen by giving no argument, so "try-work prod" is a usage error.
         bool staging = a.size() == 1 && a[0] == "staging";
         if (!a.empty() && !staging) return Fail(err, "Usage: corpexq try-work [\"staging\"]  # prod is default");
         apipb::ZuFindTryWorkRequest req;
         req.set_for_staging(staging);
         auto res = c.ZuFindTryWork(rt::Context(), req);
         if (!res.ok()) return CallError(err, res.status());
         out += MultiLineText(**res);
         return 0;
       }},
      {"list-releases",
       [](const auto& a, auto& c, std::string& out, std::string& err) {
         if (!a.empty()) return Fail(err, "Usage: corpexq list-releases");
         auto res = c.ListZuReleases(rt::Context(), apipb::ListZuReleasesRequest());
         if (!res.ok()) return CallError(err, res.status());
         out += MultiLineText(**res);
         return 0;
       }},
      {"get-dashboard",
       [](const auto& a, auto& c, std::string& out, std::string& err) {
         rt::FlagSet fs("get-dash-commits");
         int page = 0;
         std::string branch, repo;
         fs.Int(&page, "page", 0, "0-based page number");
         fs.String(&branch, "branch", "", "branch name; empty means master");
         fs.String(&repo, "repo", "",
                   "repo name; empty means the main repo, otherwise \"" + repos::ImportHost() + "/*\"");
         // A bad flag is reported (by the flag set) and the call still made.
         absl::Status ps = fs.ParseArgs(a);
         // Left-over arguments count only after a clean parse: "-page 1 extra" returns 2 before
         // any call is made.
         if (ps.ok() && fs.NArg() > 0) {
           err += "Usage of get-dash-commits: unexpected arguments\n";
           return 2;
         }
         apipb::DashboardRequest req;
         req.set_page(page);
         req.set_repo(repo);
         req.set_branch(branch);
         auto res = c.GetDashboard(rt::Context(), req);
         if (!res.ok()) return CallError(err, res.status());
         out += MultiLineText(**res);
         return 0;
       }},
  };
  return *t;
}

}  // namespace

std::vector<std::string> Commands() {
  std::vector<std::string> out;
  for (const auto& [name, c] : Table()) out.push_back(name);
  return out;
}

std::string CompactText(const google::protobuf::Message& m) {
  google::protobuf::TextFormat::Printer p;
  p.SetSingleLineMode(true);
  std::string s;
  p.PrintToString(m, &s);
  // Single-line mode leaves a space after the last field, which is cut so that callers can add
  // their own newline.
  return std::string(absl::StripTrailingAsciiWhitespace(s));
}

std::string MultiLineText(const google::protobuf::Message& m) {
  std::string s;
  google::protobuf::TextFormat::PrintToString(m, &s);
  // The printer writes "name {" ... "}"; string values are quoted, so a
  // line ending in " {" or holding only "}" is a message's bracket.
  std::string out;
  // For the text "a: 1\n" the pieces are "a: 1" and "", so the loop writes "a: 1\n\n" and the
  // surplus newline goes afterwards.
  for (absl::string_view line : absl::StrSplit(s, '\n')) {
    std::string l(line);
    if (absl::EndsWith(l, " {")) {
      // Just the bracket is replaced: "waiting {" becomes "waiting <", with indentation and name
      // kept.
      l.replace(l.size() - 1, 1, "<");
    } else if (absl::StripLeadingAsciiWhitespace(l) == "}") {
      // The test ignores indentation but the line keeps it, so a nested "  }" becomes "  >".
      l.back() = '>';
    }
    out += l;
    out += '\n';
  }
  // StrSplit leaves one empty piece after the last newline.
  if (absl::EndsWith(out, "\n\n")) out.pop_back();
  // An empty message prints as "", which splits into one empty piece and leaves a single "\n". The
  // check for two newlines misses that, so it is cleared here and the answer stays empty.
  if (out == "\n") out.clear();
  return out;
}

int Run(const std::vector<std::string>& args, apipb::CorpexServiceClient& client, std::string& out,
        std::string& err) {
  // An empty args goes straight to end(), so args[0] is not read. Past the usage branch args has
  // at least one element, which makes begin() + 1 valid below.
  auto it = args.empty() ? Table().end() : Table().find(args[0]);
  if (it == Table().end()) {
    err += "Usage: corpexq [" + absl::StrJoin(Commands(), " ") + "] ...\n";
    return 1;
  }
  return it->second(std::vector<std::string>(args.begin() + 1, args.end()), client, out, err);
}

}  // namespace corpexq
