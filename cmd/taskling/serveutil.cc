/*
 * Stateless helpers for the agent's handlers: they work only on their arguments, and absent or
 * unrecognized input yields an empty list or false.
 */
#include "cmd/taskling/serveutil.h"

namespace taskling_agent {

std::vector<std::string> AllValues(const rt::http::Values& v, const std::string& key) {
  if (const auto* all = v.All(key)) return *all;
  return {};
}

bool ParseBool(const std::string& v) {
  return v == "1" || v == "t" || v == "T" || v == "TRUE" || v == "true" || v == "True";
}

void Refuse(rt::http::ResponseWriter& w, const std::string& msg, int status) {
  rt::http::Error(w, msg, status);
}

}  // namespace taskling_agent
