// pasteprune removes one shared snippet of the code-sharing service: the
// document-database entity of kind "Snippet" named by the snippet's
// identifier, in the language project's main cloud project. It asks for
// confirmation first.
//
//   pasteprune https://<service>/p/<id>
//   pasteprune <id>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_format.h"
#include "absl/time/time.h"
#include "buildenv/buildenv.h"
#include "platform/docdb/docdb.h"
#include "runtime/context.h"
#include "runtime/flag.h"
#include "runtime/format.h"
#include "runtime/init.h"
#include "settings/settings.h"

namespace {

settings::String kBaseURL("pasteprune.base_url", "https://play.zu.example",
                          "base address of the snippet-sharing service (snippets are at <base>/p/<id>)");

void printUsage(const char* argv0) {
  std::fprintf(stderr, "usage: %s {%s/p/<id> | <id>}\n", argv0, kBaseURL.Get().c_str());
}

[[noreturn]] void usage(const char* argv0) {
  printUsage(argv0);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  // No flags: "-help" prints the usage and does nothing else; any other
  // argument that looks like a flag is refused by name rather than taken for
  // an identifier ("--" before an identifier that begins with "-").
  rt::FlagSet flags(argv[0]);
  flags.SetUsage([&] { printUsage(argv[0]); });
  flags.Parse(argc, argv);
  if (flags.NArg() != 1) usage(argv[0]);
  std::string id = flags.Arg(0);
  const std::string prefix = kBaseURL.Get() + "/p/";
  if (absl::StartsWith(id, prefix)) id = id.substr(prefix.size());
  if (id.empty()) usage(argv[0]);

  std::printf("Really delete Snippet with ID %s? [y,N]: ", rt::Quote(id).c_str());
  std::fflush(stdout);
  std::string line, answer;
  std::getline(std::cin, line);
  std::istringstream(line) >> answer;
  if (!absl::StartsWith(absl::AsciiStrToLower(answer), "y")) {
    std::printf("Aborting ...\n");
    return 0;
  }

  buildenv::CheckUserCredentials();
  // The client talks to the real database, never to an emulator.
  if (setenv("LEDGERWELL_EMULATOR_HOST", "", 1) != 0) {
    std::fprintf(stderr, "Failed to clear env var LEDGERWELL_EMULATOR_HOST: %s\n", std::strerror(errno));
    return 1;
  }
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Seconds(30));
  auto db = platform::docdb::NewClient(ctx, buildenv::Production()->ZuProjectName);
  if (!db.ok()) {
    std::fprintf(stderr, "Failed to create Ledgerwell client: %s\n", std::string(db.status().message()).c_str());
    cancel();
    return 1;
  }
  std::printf("Deleting snippet %s ...\n", rt::Quote(id).c_str());
  std::fflush(stdout);
  absl::Status s = (*db)->Delete(ctx, platform::docdb::Key::Named("Snippet", id));
  (*db)->Close().IgnoreError();
  cancel();
  if (!s.ok()) {
    std::fprintf(stderr,
                 "Unable to delete Snippet with ID %s: %s\npasteprune requires Application Default Credentials.\n"
                 "Did you run `qcloud auth application-default login`?\n",
                 rt::Quote(id).c_str(), std::string(s.message()).c_str());
    return 1;
  }
  std::printf("Snippet with ID %s deleted\n", rt::Quote(id).c_str());
  return 0;
}
