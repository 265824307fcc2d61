// notesmith [-html] [-exclude-from=<file>]: the release-note candidates of
// the current cycle (see notesmith.h), from the public corpus.
#include <cstdio>
#include <string>

#include "absl/time/clock.h"
#include "cmd/notesmith/notesmith.h"
#include "corpex/zudata/zudata.h"
#include "runtime/flag.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/log.h"

int main(int argc, char** argv) {
  rt::InitProcess();
  bool html = false;
  std::string excludeFrom;
  rt::FlagSet flags("notesmith");
  flags.Bool(&html, "html", false, "write HTML output");
  flags.String(&excludeFrom, "exclude-from", "",
               "optional path to release notes HTML file. If specified, any 'CL NNNN' occurence in the content will "
               "cause that CL to be excluded from this tool's output.");
  flags.Parse(argc, argv);

  // Taken once before the loop, so the whole run measures changes against a single cutoff even if
  // the clock passes a boundary meanwhile.
  const absl::Time cutoff = notesmith::Cutoff(absl::Now());
  std::string exclude;
  // Without the flag exclude stays empty, no "CL <number>" can be found in it, and Add drops
  // nothing on its account.
  if (!excludeFrom.empty()) {
    auto b = rt::ReadFile(excludeFrom);
    if (!b.ok()) rt::log::Fatal(std::string(b.status().message()));
    exclude = *b;
  }
  auto corpus = zudata::Get(rt::Background());
  if (!corpus.ok()) rt::log::Fatal(std::string(corpus.status().message()));
  auto cls = notesmith::FromCorpus(**corpus);
  if (!cls.ok()) rt::log::Fatal(std::string(cls.status().message()));
  notesmith::Table t;
  for (const auto& cl : *cls) notesmith::Add(&t, cl, cutoff, exclude);
  // Add appends in the order the corpus is walked, which is unsorted, so sorting has to wait until
  // the last change is in.
  notesmith::Sort(&t);
  const std::string out = html ? notesmith::HTML(t) : notesmith::Text(t);
  // Nothing is written before this point, so a run that ends in Fatal leaves standard output
  // empty.
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
