// The version wrappers: small commands named after one toolchain release
// ("zu1.10") that install that release per user and run its zu command.
//
//   int main(int argc, char** argv) { version::Run("zu1.10", argc, argv); }
//
// "<wrapper> download" fetches "<version>.linux-amd64.tar.gz" and its
// ".sha256" companion from the release download base URL (the setting
// "version.download_base"), checks the size the server declared and the
// checksum, and unpacks the archive into "<home>/sdk/<version>", writing the
// marker ".unpacked-success" last. Any other command line runs
// "<root>/bin/zu" with it, ZUROOT and PATH pointing at the install.
#ifndef ZU_VERSION_VERSION_H_
#define ZU_VERSION_VERSION_H_

#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace version {

// The whole program; ends the process.
[[noreturn]] void Run(const std::string& version, int argc, char** argv);

// Makes targetDir an installed release of version.
absl::Status install(const std::string& targetDir, const std::string& version);
// Unpacks by the file name's extension (".tar.gz", ".zip").
absl::Status unpackArchive(const std::string& targetDir, const std::string& archiveFile);
absl::Status unpackTarGz(const std::string& targetDir, const std::string& archiveFile);
absl::Status unpackZip(const std::string& targetDir, const std::string& archiveFile);
absl::Status verifySHA256(const std::string& file, const std::string& wantHex);
// Downloads srcURL into dstFile; a failure leaves no file behind.
absl::Status copyFromURL(const std::string& dstFile, const std::string& srcURL);
absl::StatusOr<std::string> slurpURLToString(const std::string& url);
absl::StatusOr<std::string> zuroot(const std::string& version);
absl::StatusOr<std::string> homedir();
bool validRelPath(const std::string& p);

// The archive URL of a version for the platform the wrappers are built for.
std::string archiveURL(const std::string& version);
// The User-Agent every request carries.
std::string userAgent();

}  // namespace version

#endif  // ZU_VERSION_VERSION_H_
