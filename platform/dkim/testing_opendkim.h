// Test helper: a signing key made by Debian's opendkim-genkey and the TXT
// record that publishes it, for checking our mail path against opendkim's
// signer (opendkim-testmsg, which signs rsa-sha1 relaxed/simple).
#ifndef ZU_PLATFORM_DKIM_TESTING_OPENDKIM_H_
#define ZU_PLATFORM_DKIM_TESTING_OPENDKIM_H_

#include <string>

#include "absl/status/statusor.h"
#include "absl/strings/str_replace.h"
#include "runtime/io.h"
#include "runtime/process.h"

namespace platform::dkim::testing {

// Whether opendkim-genkey and opendkim-testmsg (and the programs in also,
// space-separated) are installed.
inline bool HaveOpendkim(const std::string& also = "") {
  absl::StatusOr<rt::ProcessState> st =
      rt::Command({"sh", "-c", "for t in opendkim-genkey opendkim-testmsg " + also + "; do command -v $t; done"}).Run();
  return st.ok() && st->Success();
}

// Makes dir/<selector>.private for domain and returns its TXT record, its
// quoted parts joined, with the hash restriction dropped (the key then
// allows the sha1 that opendkim-testmsg signs with).
inline absl::StatusOr<std::string> GenKey(const std::string& dir, const std::string& domain,
                                          const std::string& selector) {
  std::string out;
  rt::Command gen({"opendkim-genkey", "-D", dir, "-d", domain, "-s", selector, "-b", "1024"});
  if (absl::Status s = gen.CombinedOutput(&out); !s.ok()) return s;
  absl::StatusOr<std::string> zone = rt::ReadFile(dir + "/" + selector + ".txt");
  if (!zone.ok()) return zone.status();
  std::string rec;
  for (size_t q = zone->find('"'); q != std::string::npos; q = zone->find('"', q + 1)) {
    size_t e = zone->find('"', q + 1);
    if (e == std::string::npos) break;
    rec += zone->substr(q + 1, e - q - 1);
    q = e;
  }
  return absl::StrReplaceAll(rec, {{"h=sha256;", ""}});
}

// message signed by opendkim-testmsg with dir/<selector>.private.
inline absl::StatusOr<std::string> SignWithOpendkim(const std::string& dir, const std::string& domain,
                                                    const std::string& selector, const std::string& message) {
  rt::Command sign({"opendkim-testmsg", "-C", "-d", domain, "-s", selector, "-k", dir + "/" + selector + ".private"});
  rt::StringReader in(message);
  sign.stdin_reader = &in;
  std::string out;
  if (absl::Status s = sign.Output(&out); !s.ok()) return s;
  return out;
}

}  // namespace platform::dkim::testing

#endif  // ZU_PLATFORM_DKIM_TESTING_OPENDKIM_H_
