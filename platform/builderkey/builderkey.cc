#include "platform/builderkey/builderkey.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "absl/strings/str_cat.h"
#include "runtime/hex.h"
#include "settings/settings.h"

namespace platform::builderkey {

namespace {
// The development master key is put together at run time from two pieces.
constexpr char kDevKeyHead[] = "zubuilde";  // 8 bytes
constexpr char kDevKeyTail[] = "rdev";      // 4 bytes

const settings::Setting& DevKeySetting() {
  static const auto* s = new settings::Setting("builderkey.dev_master_key", absl::StrCat(kDevKeyHead, kDevKeyTail),
                                               "builder master key of development coordinators (12 bytes)");
  return *s;
}
const bool kRegistered = (DevKeySetting(), true);
}  // namespace

std::string DevMasterKey() { return DevKeySetting().Get(); }

std::string Key(std::string_view master_key, std::string_view name) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_md5(), master_key.data(), static_cast<int>(master_key.size()),
       reinterpret_cast<const unsigned char*>(name.data()), name.size(), md, &n);
  return rt::HexEncode(md, n);
}

bool Valid(std::string_view master_key, std::string_view name, std::string_view got) {
  std::string want = Key(master_key, name);
  return got.size() == want.size() && CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

}  // namespace platform::builderkey
