// hostdeck, the results dashboard: the process state its handlers share,
// the route table with its two wrappers (gzip compression, strict transport
// security), the authentication of writes by builder keys, the write API
// ("/result", "/clear-results"), the log page ("/log/<hash>") and the small
// helpers the handlers share.
//
// The write API reads its parameters ("key", "builder", "version", "hash")
// from the query string only and answers with the one-line JSON object
// {"Response":null,"Error":"<text>"}; an empty "Error" is success. The
// status is 200, or 413 for a body larger than App::maxResultBytes. Keys
// never appear in error texts or log lines; error texts in answers and log
// lines are cut to kMaxErrorTextBytes.
#ifndef ZU_APP_HOSTDECK_APP_H_
#define ZU_APP_HOSTDECK_APP_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "app/key/key.h"
#include "platform/docdb/docdb.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/http/client.h"
#include "runtime/http/http.h"

namespace apipb {
class CorpexServiceClient;
}

namespace hostdeck {

class PageTemplate;
class GridCache;
// A fresh cache of the grid's rendered pages.
std::shared_ptr<GridCache> NewGridCache();

// The default of the setting "hostdeck.max_result_bytes".
inline constexpr int64_t kDefaultMaxResultBytes = 32 << 20;
// Error texts in answers and log lines are cut to this many bytes.
inline constexpr size_t kMaxErrorTextBytes = 500;

// What the handlers share; set before serving and read-only afterwards
// (theKey and gridCache lock themselves).
struct App {
  bool dev = false;          // local development mode
  bool fakeResults = false;  // dev only: no store, the grid makes results up
  // In dev mode the temporary master key; held in memory only.
  std::string devModeMasterKey;
  platform::docdb::Client* ledgerwellClient = nullptr;  // null with fake results
  apipb::CorpexServiceClient* corpexClient = nullptr;
  key::Key* theKey = &key::TheKey();
  // Base of the URLs of stored logs ("https://host"), from the settings;
  // never taken from a request.
  std::string publicBaseURL;
  // Base URL of the coordinator whose running builds mark the grid.
  std::string coordinatorURL;
  rt::http::Client* httpClient = &rt::http::DefaultClient();
  // Directory of "/static/" files.
  std::string staticDir;
  // The page template of the HTML view.
  const PageTemplate* page = nullptr;
  // Where the project's web site serves "/favicon.ico".
  std::string faviconURL;
  // The time of the page's dates and the running-builds time limit; null:
  // the real clock.
  rt::Clock* clock = nullptr;
  // The largest body of a posted result (its log included); larger ones
  // are refused with 413 without being read whole.
  int64_t maxResultBytes = kDefaultMaxResultBytes;
  // The grid's rendered pages (it locks itself); null: every page is
  // rendered afresh.
  std::shared_ptr<GridCache> gridCache = NewGridCache();

  rt::Clock& Clock() const { return clock != nullptr ? *clock : rt::RealClock(); }
};

// Names whose own builder keys are refused (the master key still works).
bool isRevokedBuilder(std::string_view builder);

// Whether key authorises writes for builder: the master key for any builder,
// else the builder's own key unless the builder is revoked; an empty key
// never. Fails only when the master key cannot be loaded.
absl::StatusOr<bool> validKey(const rt::Context& ctx, const App& app, std::string_view key, std::string_view builder);

// The builder key of builder under the current master key.
absl::StatusOr<std::string> builderKey(const rt::Context& ctx, const App& app, std::string_view builder);

// A write handler: its answer is the error (or none); the request's query
// values are passed in.
using WriteHandler = std::function<absl::Status(rt::http::Request& r, const rt::http::Values& query)>;

// Authenticates POSTs by "key" and "builder" of the query, calls h, logs an
// error and answers the JSON record: with status 413 when h's error is
// ResourceExhausted (a body past the limit), else 200. A master key that
// cannot be loaded closes the connection without an answer.
rt::http::Handler AuthHandler(const App& app, WriteHandler h);

// The handlers of "/result", "/clear-results" and "/log/". "/result" takes
// a body of at most app.maxResultBytes ("result body larger than N bytes",
// ResourceExhausted, otherwise) and a Result that passes Result::Valid.
absl::Status resultHandler(const App& app, rt::http::Request& r, const rt::http::Values& query);
absl::Status clearResultsHandler(const App& app, rt::http::Request& r, const rt::http::Values& query);
void logHandler(const App& app, rt::http::ResponseWriter& w, rt::http::Request& r);

// Whether the request's Accept-Encoding takes gzip.
bool AcceptsGzip(const rt::http::Request& r);

// The two wrappers every route gets: gzip compression of answers of 1400
// bytes or more when the client accepts gzip, inside strict transport
// security ("Strict-Transport-Security: max-age=31536000; preload").
rt::http::Handler handleFunc(rt::http::Handler h);

// Registers the routes on mux, in the table's order. The results grid is
// ui (the handler of "/", which also gets every unclaimed path).
void RegisterRoutes(const App& app, rt::http::ServeMux& mux, rt::http::Handler ui);
// The server's handler: the routes registered on mux, and strict transport
// security also on the mux's own answers (its path-cleaning redirects).
rt::http::Handler NewHandler(const App& app, rt::http::ServeMux& mux, rt::http::Handler ui);

// The listen address of a $PORT value: ":8080" when empty, a value without
// a colon with one put in front (all interfaces), else the value itself.
std::string listenAddr(const std::string& port);
// A base URL without trailing slashes.
std::string TrimBase(std::string url);

// The text of err for an answer or a log line: cut to kMaxErrorTextBytes,
// with "..." where it was cut.
std::string errText(const absl::Status& err);

// "bad method: <method>".
absl::Status errBadMethod(std::string_view method);
// Logs "Error: <err>", answers 500 with "Error: " and the escaped text.
void logErr(rt::http::ResponseWriter& w, rt::http::Request& r, const absl::Status& err);
// 400 for an invalid-argument code, 404 for not-found, else 500.
int httpStatusOfErr(const absl::Status& err);
// s cut to at most n bytes, never inside a UTF-8 sequence.
std::string limitStringLength(std::string_view s, size_t n);

}  // namespace hostdeck

#endif  // ZU_APP_HOSTDECK_APP_H_
