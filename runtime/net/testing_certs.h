// Test-only: a throw-away CA and certificates made with the openssl tool.
#ifndef ZU_RUNTIME_NET_TESTING_CERTS_H_
#define ZU_RUNTIME_NET_TESTING_CERTS_H_

#include <stdlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "runtime/io.h"
#include "runtime/net/tls.h"

namespace rt::tls::testing {

inline std::string Slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct TestPKI {
  std::string dir;
  std::string ca_pem;
  bool ok = false;

  TestPKI() = default;
  TestPKI(const TestPKI&) = delete;
  TestPKI& operator=(const TestPKI&) = delete;
  ~TestPKI() {
    if (!dir.empty()) RemoveAll(dir).IgnoreError();
  }

  // Makes the CA in a private temporary directory of its own.
  bool Init() {
    auto d = MakeTempDir("zu-pki-");
    return d.ok() && Init(*d);
  }
  // Makes the CA in dir (removed with the object); false when the openssl
  // tool is missing.
  bool Init(const std::string& d) {
    dir = d;
    std::string cmd = absl::StrCat(
        "cd '", dir, "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes ",
        "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Zu Test CA' >/dev/null 2>&1");
    if (std::system(cmd.c_str()) != 0) return false;
    ca_pem = Slurp(dir + "/ca.pem");
    if (ca_pem.empty()) return false;
    ok = true;
    return true;
  }

  // A leaf signed by the CA for names ("DNS:x" / "IP:y" entries).
  Certificate Issue(const std::string& name, const std::vector<std::string>& sans, int days = 2) {
    std::string cn = sans.empty() ? name : sans[0].substr(sans[0].find(':') + 1);
    std::string ext = absl::StrCat(dir, "/", name, ".ext");
    std::ofstream(ext) << "subjectAltName=" << absl::StrJoin(sans, ",") << "\n";
    std::string cmd = absl::StrCat(
        "cd '", dir, "' && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '", name,
        ".key' -out '", name, ".csr' -subj '/CN=", cn, "' >/dev/null 2>&1 && openssl x509 -req -in '", name,
        ".csr' -CA ca.pem -CAkey ca.key -CAcreateserial -days ", days, " -out '", name, ".pem' ",
        sans.empty() ? "" : absl::StrCat("-extfile '", ext, "'"), " >/dev/null 2>&1");
    Certificate c;
    if (std::system(cmd.c_str()) != 0) return c;
    c.cert_pem = Slurp(dir + "/" + name + ".pem");
    c.key_pem = Slurp(dir + "/" + name + ".key");
    return c;
  }
};

}  // namespace rt::tls::testing

#endif  // ZU_RUNTIME_NET_TESTING_CERTS_H_
