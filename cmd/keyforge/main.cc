// keyforge prints the builder key of a name (a host type, a builder, or
// "user-" and a remote-machine user's name) for machines and users set up
// by hand. The master key comes from the secret store, else from
// $HOME/keys/zubuilder-master.key.
#include <cstdio>
#include <memory>
#include <string>

#include "absl/strings/ascii.h"
#include "absl/time/time.h"
#include "internal/secret/secret.h"
#include "platform/builderkey/builderkey.h"
#include "runtime/context.h"
#include "runtime/flag.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/process.h"

namespace {

constexpr char kMasterKeySecret[] = "builder-master-key";

// The secret's text; any failure of the store is an error the caller only
// falls back on.
absl::StatusOr<std::string> getMasterKeyFromSecretManager() {
  auto c = secret::NewClient();
  if (!c.ok()) return c.status();
  auto [ctx, cancel] = rt::WithTimeout(rt::Background(), absl::Seconds(5));
  absl::StatusOr<std::string> v = (*c)->Retrieve(ctx, kMasterKeySecret);
  cancel();
  (*c)->Close().IgnoreError();
  return v;
}

std::string getMasterKey() {
  if (auto v = getMasterKeyFromSecretManager(); v.ok()) return std::string(absl::StripAsciiWhitespace(*v));
  const std::string home = rt::Getenv("HOME");
  const std::string path = home.empty() ? "keys/zubuilder-master.key" : home + "/keys/zubuilder-master.key";
  if (auto b = rt::ReadFile(path); b.ok()) return std::string(absl::StripAsciiWhitespace(*b));
  rt::log::Fatal("no builder master key found");
}

std::string key(const std::string& principal) { return platform::builderkey::Key(getMasterKey(), principal); }

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  rt::FlagSet flags("keyforge");
  flags.SetUsage([&flags] {
    std::fputs(
        "Usage: keyforge <Host Type>\n"
        "Master builder key should be available to keyforge by either:\n"
        " - File: $HOME/keys/zubuilder-master.key\n"
        " - Secret Management: executing keyforge with access to secret management\n",
        stderr);
    flags.PrintDefaults();
  });
  flags.Parse(argc, argv);
  if (flags.NArg() != 1) {
    flags.Usage();
    return 2;
  }
  std::printf("%s\n", key(flags.Arg(0)).c_str());
  return 0;
}
