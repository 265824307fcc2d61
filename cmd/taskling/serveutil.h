// Request and answer helpers of the agent's handlers.
#ifndef ZU_CMD_TASKLING_SERVEUTIL_H_
#define ZU_CMD_TASKLING_SERVEUTIL_H_

#include <string>
#include <vector>

#include "runtime/http/http.h"
#include "runtime/http/url.h"

namespace taskling_agent {

// Every value of key in v, in order (none: empty).
std::vector<std::string> AllValues(const rt::http::Values& v, const std::string& key);

// The boolean convention: "1", "t", "T", "TRUE", "true", "True".
bool ParseBool(const std::string& v);

// Refusal with the given status: text/plain, nosniff, msg + "\n".
void Refuse(rt::http::ResponseWriter& w, const std::string& msg, int status);

}  // namespace taskling_agent

#endif  // ZU_CMD_TASKLING_SERVEUTIL_H_
