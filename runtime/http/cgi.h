// A CGI/1.1 gateway (RFC 3875): each request runs a program with the
// request's meta-variables in its environment and the request body on its
// standard input; the program's output (a CGI head, then the body) becomes
// the answer, streamed as it comes.
//
//   rt::http::CGIHandler git{.path = "/usr/bin/git", .args = {"http-backend"}, .dir = data + "/git",
//                            .env = {"GIT_PROJECT_ROOT=" + data}};
//   mux.Handle("/git/", git.AsHandler());
//
// A program that cannot be started, or whose output has no valid head,
// gets 500; its standard error goes to the server's standard error. The
// program is killed when the client goes away.
#ifndef ZU_RUNTIME_HTTP_CGI_H_
#define ZU_RUNTIME_HTTP_CGI_H_

#include <string>
#include <vector>

#include "runtime/http/http.h"

namespace rt::http {

struct CGIHandler {
  std::string path;               // the program
  std::vector<std::string> args;  // its arguments
  std::string dir;                // working directory (empty: the program's directory)
  std::vector<std::string> env;   // extra "KEY=value" entries
  // The URL prefix the program is mounted at: SCRIPT_NAME, and PATH_INFO
  // is the request path without it.
  std::string root;

  // Serves one request; the handler keeps no state, so calls may run at once.
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // A handler that copies this one.
  Handler AsHandler() const;
};

// The meta-variables of r for a program mounted at root (sorted
// "NAME=value" entries; for tests and the handler).
std::vector<std::string> CGIEnv(const CGIHandler& h, const Request& r);

}  // namespace rt::http

#endif  // ZU_RUNTIME_HTTP_CGI_H_
