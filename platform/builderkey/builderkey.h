// The builder key: the one form of key by which the system proves that a
// request comes from the coordinator, one of its build machines or a
// remote-machine user.
#ifndef ZU_PLATFORM_BUILDERKEY_BUILDERKEY_H_
#define ZU_PLATFORM_BUILDERKEY_BUILDERKEY_H_

#include <string>
#include <string_view>

namespace platform::builderkey {

// The builder key of name (a builder, a host type or "user-" and a user
// name) under master_key: the HMAC-MD5 of name keyed with master_key, as
// 32 lower-case hexadecimal digits.
std::string Key(std::string_view master_key, std::string_view name);

// True when got is the builder key of name, compared in constant time.
bool Valid(std::string_view master_key, std::string_view name, std::string_view got);

// The master key of development coordinators and their agents (the
// setting "builderkey.dev_master_key"). Never logged.
std::string DevMasterKey();

}  // namespace platform::builderkey

#endif  // ZU_PLATFORM_BUILDERKEY_BUILDERKEY_H_
