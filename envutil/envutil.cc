/*
 * Works in one pass: saw maps a key to its slot in out, so a repeated key overwrites that slot
 * instead of growing the list.
 */
#include "envutil/envutil.h"

#include "absl/container/flat_hash_map.h"
#include "absl/strings/ascii.h"

namespace envutil {

std::vector<std::string> Dedup(bool case_insensitive, const std::vector<std::string>& env) {
  std::vector<std::string> out;
  out.reserve(env.size());
  absl::flat_hash_map<std::string, size_t> saw;  // key -> index into out
  for (const std::string& kv : env) {
    size_t eq = kv.find('=');
    if (eq == std::string::npos || eq == 0) {
      out.push_back(kv);
      continue;
    }
    std::string key = kv.substr(0, eq);
    if (case_insensitive) absl::AsciiStrToLower(&key);
    if (auto it = saw.find(key); it != saw.end()) {
      out[it->second] = kv;
      continue;
    }
    // The index is taken before push_back, so it is the slot the new entry is about to fill.
    saw.emplace(std::move(key), out.size());
    out.push_back(kv);
  }
  return out;
}

}  // namespace envutil
