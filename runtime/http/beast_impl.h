// Beast's headers, for the .cc files of the HTTP server and client only.
//
// Built with the sanitizers, GCC finds boost::optional inside Beast's parser
// "maybe uninitialized" (it is not: the optional is empty there); the
// warning is silenced for these headers alone.
#ifndef ZU_RUNTIME_HTTP_BEAST_IMPL_H_
#define ZU_RUNTIME_HTTP_BEAST_IMPL_H_

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif  // ZU_RUNTIME_HTTP_BEAST_IMPL_H_
