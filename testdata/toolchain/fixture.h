// Test-only: the fixture toolchain repository (README.md beside this file).
//
//   rt::testutil::TempDir tmp;
//   auto rev = toolchainfixture::MakeRepo(tmp.path() + "/zu");
//   auto slow = toolchainfixture::Commit(tmp.path() + "/zu", "fixture/make", "sleep 2\n");
//
//   toolchainfixture::Served f;          // or: served by a review-server stand-in
//   ASSERT_TRUE(f.Start().ok());
#ifndef ZU_TESTDATA_TOOLCHAIN_FIXTURE_H_
#define ZU_TESTDATA_TOOLCHAIN_FIXTURE_H_

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/ascii.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "runtime/testing_env.h"
#include "runtime/testing_tempdir.h"
#include "settings/settings.h"
#include "gerrit/standin/standin.h"

namespace toolchainfixture {

inline std::string Script() {
  return rt::testutil::SourceDir() + "/testdata/toolchain/mkrepo.sh";
}

// Makes the repository in dir; its commit.
inline absl::StatusOr<std::string> MakeRepo(const std::string& dir) {
  rt::Command c({"bash", Script(), dir});
  std::string out;
  if (auto s = c.CombinedOutput(&out); !s.ok()) return rt::Prefix("mkrepo.sh: " + out, s);
  std::string t(absl::StripAsciiWhitespace(out));
  return t.substr(t.find_last_of('\n') + 1);
}

// Writes content to the file (relative to the repository) and commits it;
// the new commit.
inline absl::StatusOr<std::string> Commit(const std::string& dir, const std::string& file,
                                          const std::string& content) {
  RT_RETURN_IF_ERROR(rt::WriteFile(dir + "/" + file, content, 0644));
  std::string out;
  rt::Command add({"git", "-C", dir, "add", "-A"});
  if (auto s = add.CombinedOutput(&out); !s.ok()) return rt::Prefix("git add: " + out, s);
  rt::Command ci({"git", "-C", dir, "-c", "user.name=fixture", "-c", "user.email=fixture@zu.example", "commit",
                  "-q", "-m", "fixture: " + file});
  if (auto s = ci.CombinedOutput(&out); !s.ok()) return rt::Prefix("git commit: " + out, s);
  rt::Command head({"git", "-C", dir, "rev-parse", "HEAD"});
  out.clear();
  RT_RETURN_IF_ERROR(head.Output(&out));
  return std::string(absl::StripAsciiWhitespace(out));
}

// The fixture's bootstrap toolchain as a tar.gz: "bin/zu", answering
// "zu version" with "zu version zu1.4".
inline absl::StatusOr<std::string> BootstrapArchive() {
  rt::testutil::TempDir tmp;
  RT_RETURN_IF_ERROR(rt::MkdirAll(tmp.path() + "/tree/bin"));
  RT_RETURN_IF_ERROR(rt::WriteFile(tmp.path() + "/tree/bin/zu", "#!/bin/sh\necho 'zu version zu1.4'\n", 0755));
  rt::Command tar({"tar", "-C", tmp.path() + "/tree", "-czf", tmp.path() + "/boot.tar.gz", "bin"});
  std::string out;
  if (auto s = tar.CombinedOutput(&out); !s.ok()) return rt::Prefix("tar: " + out, s);
  return rt::ReadFile(tmp.path() + "/boot.tar.gz");
}

// A repository in dir standing for the LLVM project's: its
// "compiler-rt/lib/tsan/zu/buildzu.sh" writes race_<os>_<arch>.syso beside
// it for the builder named by ZU_BUILDER_NAME ("<os>-<arch>[-...]"),
// holding the platform and the repository's revision (a file
// "fail-<os>_<arch>" beside it makes it fail, "hold-<os>_<arch>" makes it
// wait for as long as that file is there). The commit.
inline absl::StatusOr<std::string> MakeLLVMRepo(const std::string& dir) {
  const std::string zu = dir + "/compiler-rt/lib/tsan/zu";
  RT_RETURN_IF_ERROR(rt::MkdirAll(zu));
  RT_RETURN_IF_ERROR(rt::WriteFile(zu + "/buildzu.sh",
                                   "#!/bin/bash\n"
                                   "# Builds the race-detector runtime of the builder's platform.\n"
                                   "set -e\n"
                                   "cd \"$(dirname \"$0\")\"\n"
                                   "b=${ZU_BUILDER_NAME:?}; os=${b%%-*}; rest=${b#*-}; arch=${rest%%-*}\n"
                                   "echo \"building race_${os}_${arch}.syso\"\n"
                                   "[ ! -e \"fail-${os}_${arch}\" ] || { echo 'buildzu: fixture failure' >&2; exit 1; }\n"
                                   "while [ -e \"hold-${os}_${arch}\" ]; do sleep 0.1; done\n"
                                   "printf 'race runtime %s_%s from LLVM %s\\n' \"$os\" \"$arch\" "
                                   "\"$(git rev-parse HEAD)\" > \"race_${os}_${arch}.syso\"\n",
                                   0755));
  RT_RETURN_IF_ERROR(rt::WriteFile(dir + "/README.md", "The LLVM project (fixture).\n"));
  std::string out;
  rt::Command init({"git", "init", "-q", "-b", "main", dir});
  if (auto s = init.CombinedOutput(&out); !s.ok()) return rt::Prefix("git init: " + out, s);
  return Commit(dir, "README.md", "The LLVM project (fixture).\n");
}

// The repository in a temporary directory, served as project "zu" by a
// review-server stand-in whose address is the source cache's review server.
class Served {
 public:
  absl::Status Start() {
    repo = tmp.path() + "/zu";
    RT_ASSIGN_OR_RETURN(rev, MakeRepo(repo));
    RT_ASSIGN_OR_RETURN(srv, gerrit::gerrittest::Server::Start());
    srv->SetArchiveRepo("zu", repo);
    url.emplace("sourcecache.gerrit_url", srv->URL());
    return absl::OkStatus();
  }
  // How often the archive of rev was asked for.
  int ArchiveFetches(const std::string& r) const {
    int n = 0;
    for (const auto& q : srv->Requests()) n += q.path == "/zu/+archive/" + r + ".tar.gz";
    return n;
  }

  rt::testutil::TempDir tmp;
  std::string repo, rev;  // the first commit
  std::unique_ptr<gerrit::gerrittest::Server> srv;
  std::optional<settings::ScopedOverride> url;  // the archive server's, while it serves
};

}  // namespace toolchainfixture

#endif  // ZU_TESTDATA_TOOLCHAIN_FIXTURE_H_
