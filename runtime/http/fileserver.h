// Static files of a directory tree.
//
// FileServer answers a file with its bytes (Content-Type from the name's
// extension, else from its first bytes; byte ranges; modification-time
// checks), redirects a directory path without its final "/" to the form
// with it, answers a directory holding "index.html" with that file and any
// other directory with an HTML list of links to its entries, and a missing
// path with 404 "404 page not found". Request paths are cleaned first, so
// "..", "." and repeated slashes never leave the root.
#ifndef ZU_RUNTIME_HTTP_FILESERVER_H_
#define ZU_RUNTIME_HTTP_FILESERVER_H_

#include <string>

#include "runtime/http/http.h"

namespace rt::http {

// Serves the tree under root for the request's path.
Handler FileServer(std::string root);

// Removes prefix from the request's path and hands the request to h; a
// path without the prefix gets 404.
Handler StripPrefix(std::string prefix, Handler h);

}  // namespace rt::http

#endif  // ZU_RUNTIME_HTTP_FILESERVER_H_
