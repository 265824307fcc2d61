/*
 * Derives each key from the master key and a name alone, so checking one needs no stored list: the
 * expected key is computed again and compared with the one presented.
 */
#include "platform/builderkey/builderkey.h"

#include "absl/strings/str_cat.h"
#include "runtime/digest.h"
#include "runtime/hex.h"
#include "settings/settings.h"

namespace platform::builderkey {

namespace {
// The development master key is put together at run time from two pieces.
constexpr char kDevKeyHead[] = "zubuilde";  // 8 bytes
constexpr char kDevKeyTail[] = "rdev";      // 4 bytes

const settings::Setting& DevKeySetting() {
  // Allocated once and never deleted, so the returned reference stays usable even while other
  // statics are destroyed at exit.
  static const auto* s = new settings::Setting("builderkey.dev_master_key", absl::StrCat(kDevKeyHead, kDevKeyTail),
                                               "builder master key of development coordinators (12 bytes)");
  return *s;
}
// Builds the setting during static initialization rather than at the first DevMasterKey() call.
const bool kRegistered = (DevKeySetting(), true);
}  // namespace

std::string DevMasterKey() { return DevKeySetting().Get(); }

std::string Key(std::string_view master_key, std::string_view name) {
  return rt::HexEncode(rt::HMAC(rt::DigestKind::kMD5, master_key, name));
}

bool Valid(std::string_view master_key, std::string_view name, std::string_view got) {
  return rt::ConstantTimeEqual(got, Key(master_key, name));
}

}  // namespace platform::builderkey
