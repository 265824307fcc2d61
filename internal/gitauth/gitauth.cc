/*
 * Init first sets git's global http.cookiefile, and only on the cloud goes on to fetch the bot's
 * password and write the cookie file. A failed lookup is an error in the production project and
 * just a log line elsewhere. A missing HOME or a secret client that cannot be created ends the
 * process instead of returning a status.
 */
#include "internal/gitauth/gitauth.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "absl/strings/ascii.h"
#include "absl/strings/str_cat.h"
#include "internal/secret/secret.h"
#include "platform/metadata/metadata.h"
#include "runtime/context.h"
#include "runtime/format.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "settings/settings.h"

namespace gitauth {

namespace {

settings::Setting kGitHost("gitauth.git_host", "zu.source.zu.example", "the project's git repository host");
settings::Setting kReviewHost("gitauth.review_host", "zu-review.source.zu.example", "the project's review host");
settings::Setting kGitUser("gitauth.git_user", "git-zubot.zu.example",
                           "the bot account's git user name in the cookie file");
settings::Setting kProdProject("gitauth.prod_project", "zu-farm.example", "the production cloud project");

constexpr char kSecretName[] = "lwulh-bwqhzckm";
constexpr absl::Duration kSecretDeadline = absl::Seconds(10);

std::string homeDir() {
  std::string home = rt::Getenv("HOME");
  if (home.empty()) rt::log::Fatal("No HOME set in environment.");
  return home;
}

std::unique_ptr<secret::Client> mustCreateSecretClient() {
  absl::StatusOr<std::unique_ptr<secret::Client>> c = secret::NewClient();
  if (!c.ok()) rt::log::Fatalf("unable to create secret client %s", c.status().message());
  return std::move(*c);
}

}  // namespace

absl::Status WritePrivateFile(const std::string& path, const std::string& data) {
  RT_ASSIGN_OR_RETURN(std::unique_ptr<rt::File> f,
                      rt::File::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600));
  // The mode given to open counts only when the file is created, so an existing 0644 file would
  // keep its mode. Narrowing it on the open descriptor comes before the write, so the data never
  // lands in a file with the wider mode.
  if (::fchmod(f->fd(), 0600) != 0) return rt::ErrnoError(errno, "chmod " + path);
  RT_RETURN_IF_ERROR(f->Write(data));
  return f->Close();
}

namespace internal {

std::string cookieLines(const std::string& password) {
  std::string out;
  for (const std::string& host : {kGitHost.Get(), kReviewHost.Get()}) {
    // The fields are separated by tabs; the cookie is named "o" and its value is user=password.
    absl::StrAppend(&out, host, "\tFALSE\t/\tTRUE\t2147483647\to\t", kGitUser.Get(), "=", password, "\n");
  }
  return out;
}

}  // namespace internal

absl::Status Init() {
  std::string cookieFile = absl::StrCat(homeDir(), "/.gitcookies");
  rt::Command cmd({"git", "config", "--global", "http.cookiefile", cookieFile});
  std::string out;
  if (absl::Status s = cmd.CombinedOutput(&out); !s.ok()) {
    return rt::Errorf("running git config to set cookiefile: %s", s.message());
  }
  // Off the cloud an existing cookie file keeps its contents.
  if (!platform::metadata::OnCloud()) return absl::OkStatus();

  std::unique_ptr<secret::Client> sc = mustCreateSecretClient();
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), kSecretDeadline);
  absl::StatusOr<std::string> pw = sc->Retrieve(ctx, kSecretName);
  // The context and client are finished with here, ahead of the branches, so no return below has
  // to release them.
  cancel();
  sc->Close().IgnoreError();
  if (pw.ok()) {
    // A secret stored with a trailing newline would otherwise break each cookie line in two.
    std::string password(absl::StripAsciiWhitespace(*pw));
    return WritePrivateFile(cookieFile, internal::cookieLines(password));
  }
  absl::StatusOr<std::string> proj = platform::metadata::ProjectID();
  // When the project ID cannot be read, the failed lookup is treated as non-production and logged.
  if (proj.ok() && *proj == kProdProject.Get()) {
    return rt::Errorf("gitauth: getting %s secret manager: %s", kSecretName, pw.status().message());
  }
  rt::log::Printf("gitauth: ignoring %s secret manager lookup on non-prod project: %s", rt::Quote(kSecretName),
                  pw.status().message());
  return absl::OkStatus();
}

}  // namespace gitauth
