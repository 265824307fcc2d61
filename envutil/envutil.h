// Process environment lists.
#ifndef ZU_ENVUTIL_ENVUTIL_H_
#define ZU_ENVUTIL_ENVUTIL_H_

#include <string>
#include <vector>

namespace envutil {

// Returns a copy of env in which each key occurs once: at the place of its
// first occurrence, with the text of its last. The key of an entry is its
// text before the first "="; entries without a key (no "=", or "=" as the
// first character, like Windows' "=C:=C:\") are kept as they are, in order,
// and never merged. With case_insensitive set, keys are compared after
// lower-casing (Windows); the entries keep their case. env is not changed.
std::vector<std::string> Dedup(bool case_insensitive, const std::vector<std::string>& env);

}  // namespace envutil

#endif  // ZU_ENVUTIL_ENVUTIL_H_
