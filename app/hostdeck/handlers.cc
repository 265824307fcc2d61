// The write API, the log page, authentication and the route table.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"
#include "absl/strings/str_split.h"

#include "app/hostdeck/app.h"
#include "app/hostdeck/store.h"
#include "platform/builderkey/builderkey.h"
#include "runtime/format.h"
#include "runtime/gzip.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/log.h"
#include "runtime/status.h"

namespace hostdeck {

// The body of a posted result; members match without regard to case.
RT_JSON_RECORD(Result, Field("Builder", &R::Builder), Field("PackagePath", &R::PackagePath), Field("Hash", &R::Hash),
               Field("ZuHash", &R::ZuHash), Field("BuildingURL", &R::BuildingURL), Field("OK", &R::OK),
               Field("Log", &R::Log), Field("LogHash", &R::LogHash), Field("RunTime", &R::RunTime));

namespace docdb = platform::docdb;
using rt::http::Request;
using rt::http::ResponseWriter;
using rt::http::Values;

namespace {

// Where this comes back decides what the client sees: from MasterKey during a POST's key check it
// makes AuthHandler close the connection, from the handlers themselves it becomes the Error text
// of a normal answer.
absl::Status NoStore() {
  return absl::FailedPreconditionError("no results store: running with fake results");
}

absl::StatusOr<std::string> MasterKey(const rt::Context& ctx, const App& app) {
  // Asked first, so that dev mode works without a store client.
  if (app.dev) return app.devModeMasterKey;
  if (app.ledgerwellClient == nullptr) return NoStore();
  return app.theKey->Secret(ctx, *app.ledgerwellClient);
}

absl::Status InvalidKey(std::string_view builder) {
  // The key itself stays out of the text: it may be a valid key of
  // another builder, and every error is logged.
  return rt::Errorf("invalid key for builder %s", rt::Quote(std::string(builder)));
}

std::string DashResponse(const absl::Status& err) {
  rt::json::Value o = rt::json::Value::object();
  o["Response"] = nullptr;
  // Error is there on success too, as an empty string, so a client tells success by its content
  // and not by whether the member exists.
  o["Error"] = err.ok() ? std::string() : errText(err);
  return rt::json::Marshal(o) + "\n";
}

void SetHSTS(ResponseWriter& w) { w.header().Set("Strict-Transport-Security", "max-age=31536000; preload"); }


// Holds the answer until it reaches the threshold, then sends it gzipped;
// a shorter answer goes out as it is.
class GzipResponseWriter : public ResponseWriter {
 public:
  // Compared with all that has been buffered, so two writes of 1000 and 400 bytes reach it
  // together.
  static constexpr size_t kThreshold = 1400;

  explicit GzipResponseWriter(ResponseWriter& w) : w_(w) {}

  rt::http::Header& header() override { return w_.header(); }
  void WriteHeader(int status) override {
    // Only remembered here, and the first status wins. The header can't go out yet, because
    // whether it needs Content-Encoding is settled later, in Write, Flush or Finish.
    if (status_ == 0) status_ = status;
  }
  absl::Status Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    // Once zw_ or plain_ is set the choice stands for the rest of the answer, and nothing is
    // buffered any more.
    if (zw_ != nullptr) return zw_->Write(data);
    if (plain_) return w_.Write(data);
    buf_.append(data);
    if (buf_.size() < kThreshold) return absl::OkStatus();
    if (!Compressible()) return StartPlain();
    // A length set by the handler counts the uncompressed body and would be wrong for the gzip
    // stream. These header changes must come before WriteHeader sends them.
    w_.header().Del("Content-Length");
    w_.header().Set("Content-Encoding", "gzip");
    w_.header().Add("Vary", "Accept-Encoding");
    w_.WriteHeader(status_);
    zw_ = std::make_unique<rt::GzipWriter>(&w_);
    std::string b = std::move(buf_);
    buf_.clear();
    return zw_->Write(b);
  }
  absl::Status Flush() override {
    if (zw_ != nullptr) RT_RETURN_IF_ERROR(zw_->Flush());
    // A flush before the threshold sends the buffered bytes as they are, and the whole answer then
    // stays uncompressed. With no status yet there is nothing to send, and the choice stays open.
    if (zw_ == nullptr && !plain_ && status_ != 0) RT_RETURN_IF_ERROR(StartPlain());
    return w_.Flush();
  }
  absl::StatusOr<rt::http::TakenConn> TakeOver() override { return w_.TakeOver(); }
  const rt::Event& ClientGone() const override { return w_.ClientGone(); }
  void SetFlushEachWrite(bool on) override { w_.SetFlushEachWrite(on); }
  void Abort() override { w_.Abort(); }
  int status() const override { return status_; }
  // Counts what has reached the wrapped writer: bytes still in buf_ are not in it.
  int64_t written() const override { return w_.written(); }

  // Sends what the handler left.
  void Finish() {
    if (zw_ != nullptr) {
      // Close writes the end of the gzip stream; without it the client would get a cut one.
      zw_->Close().IgnoreError();
      return;
    }
    // A short answer leaves the buffer here. Status 0 means the handler wrote nothing, as when it
    // took over the connection, and then nothing may be sent.
    if (!plain_ && status_ != 0) StartPlain().IgnoreError();
  }

 private:
  bool Compressible() {
    // An answer that already has an encoding must not be encoded twice, a 206 carries byte ranges
    // of the plain content, and 204 and 304 have no body.
    return w_.header().Get("Content-Encoding").empty() && status_ != 206 && status_ != 204 && status_ != 304;
  }
  absl::Status StartPlain() {
    plain_ = true;
    w_.WriteHeader(status_);
    if (buf_.empty()) return absl::OkStatus();
    std::string b = std::move(buf_);
    buf_.clear();
    return w_.Write(b);
  }

  ResponseWriter& w_;
  int status_ = 0;
  std::string buf_;
  bool plain_ = false;
  std::unique_ptr<rt::GzipWriter> zw_;
};

void ServeStatic(const App& app, ResponseWriter& w, Request& r) {
  namespace fs = std::filesystem;
  // The route guarantees the prefix; /static/css/a.css leaves /css/a.css.
  std::string rel = r.url.path.substr(std::string_view("/static").size());
  for (absl::string_view seg : absl::StrSplit(rel, '/')) {
    // Only a segment that is exactly two dots is refused; a name such as a..b passes.
    if (seg == "..") return rt::http::NotFound(w, r);
  }
  // relative_path drops the leading slash. With it the right side would be an absolute path, and
  // joining would replace staticDir instead of extending it.
  fs::path p = fs::path(app.staticDir) / fs::path(rel).relative_path();
  std::error_code ec;
  // The form with an error code does not throw; a missing path or a directory gives false and so a
  // 404.
  if (!fs::is_regular_file(p, ec)) return rt::http::NotFound(w, r);
  auto f = rt::File::Open(p.string());
  if (!f.ok()) return rt::http::NotFound(w, r);
  struct stat st;
  // Asked of the open file and not of the path, so size and time belong to the file being sent
  // even if the path is replaced meanwhile.
  if (fstat((*f)->fd(), &st) != 0) return rt::http::NotFound(w, r);
  rt::http::ServeContent(w, r, p.filename().string(), absl::FromTimeT(st.st_mtime), **f, st.st_size);
}

}  // namespace

// The first part named gzip decides, in any case of letters: "br, gzip;q=0.5" gives true,
// "gzip;q=0" gives false. A bare "*" does not count as gzip.
bool AcceptsGzip(const Request& r) {
  for (absl::string_view part : absl::StrSplit(r.header.Get("Accept-Encoding"), ',')) {
    std::vector<absl::string_view> f = absl::StrSplit(part, ';');
    if (absl::AsciiStrToLower(absl::StripAsciiWhitespace(f[0])) != "gzip") continue;
    if (f.size() > 1) {
      std::string q = absl::StrReplaceAll(absl::StripAsciiWhitespace(f[1]), {{" ", ""}});
      double qv = 1;
      // A q that is not a number leaves the coding accepted, since only a parsed value of zero or
      // less refuses it.
      if (absl::StartsWith(q, "q=") && absl::SimpleAtod(q.substr(2), &qv) && qv <= 0) return false;
    }
    return true;
  }
  return false;
}

bool isRevokedBuilder(std::string_view builder) {
  return builder == "linux-arm-kelvary" || builder == "plan9-amd64-tovrane";
}

// False means the key was checked and refused; an error means the master key could not be read.
// AuthHandler treats the two differently, so keep them apart.
absl::StatusOr<bool> validKey(const rt::Context& ctx, const App& app, std::string_view key, std::string_view builder) {
  if (key.empty()) return false;
  RT_ASSIGN_OR_RETURN(std::string master, MasterKey(ctx, app));
  if (master.empty()) return false;
  // Comes before the revoked names: the master key is accepted for every builder, those included,
  // while a revoked builder's own key is not.
  if (key::Equal(key, master)) return true;
  if (isRevokedBuilder(builder)) return false;
  return platform::builderkey::Valid(master, builder, key);
}

absl::StatusOr<std::string> builderKey(const rt::Context& ctx, const App& app, std::string_view builder) {
  RT_ASSIGN_OR_RETURN(std::string master, MasterKey(ctx, app));
  return platform::builderkey::Key(master, builder);
}

absl::Status errBadMethod(std::string_view method) { return rt::Errorf("bad method: %s", std::string(method)); }

// The returned handler keeps a reference to app, which must outlive it. Only POST has its key
// checked here; other methods go on to h, and both handlers registered below refuse them.
rt::http::Handler AuthHandler(const App& app, WriteHandler h) {
  return [&app, h = std::move(h)](ResponseWriter& w, Request& r) {
    // Parameters come from the query string only, never from a body.
    const Values query = r.url.Query();
    const std::string key = query.Get("key");
    const std::string builder = query.Get("builder");
    absl::Status err;
    if (r.method == "POST") {
      auto ok = validKey(r.ctx, app, key, builder);
      if (!ok.ok()) {
        rt::log::Printf("%s", errText(ok.status()));
        // When the key could not be checked, the connection is closed with no answer, so the
        // client sees a failed request and not a verdict on its key.
        if (auto c = w.TakeOver(); c.ok()) c->conn->Close().IgnoreError();
        return;
      }
      if (!*ok) err = InvalidKey(builder);
    }
    // h runs only when the key check left no error, so a refused key never reaches the store code.
    if (err.ok()) err = h(r, query);
    if (!err.ok()) rt::log::Printf("%s", errText(err));
    w.header().Set("Content-Type", "application/json");
    // Errors travel in the JSON body under status 200, so clients must read Error; only an
    // oversized body gets a status of its own.
    w.WriteHeader(absl::IsResourceExhausted(err) ? 413 : 200);
    w.Write(DashResponse(err)).IgnoreError();
  };
}

absl::Status resultHandler(const App& app, Request& r, const Values& query) {
  if (r.method != "POST") return errBadMethod(r.method);
  int64_t version = 0;
  // A missing or malformed version counts as 0 and is rejected below like any other that is not 1.
  if (!absl::SimpleAtoi(query.Get("version"), &version)) version = 0;
  if (version != 1) {
    return rt::Errorf("rejecting POST from builder; need version %d instead of %d", 1, version);
  }
  // Read in a bounded way: a body past the limit is refused as soon as its
  // length or its bytes show it.
  const int64_t limit = app.maxResultBytes;
  auto tooLarge = [limit] {
    return absl::ResourceExhaustedError(absl::StrFormat("result body larger than %d bytes", limit));
  };
  // A declared length over the limit is refused without reading the body; the size check after the
  // read covers a length that was not declared or not true.
  if (r.content_length > limit) return tooLarge();
  std::string body;
  if (r.body != nullptr) {
    auto b = rt::ReadAllAtMost(*r.body, limit);
    if (!b.ok()) return rt::Prefix("decoding Body", b.status());
    if (static_cast<int64_t>(b->size()) > limit) return tooLarge();
    body = *std::move(b);
  }
  Result res;
  if (absl::Status s = rt::json::Unmarshal(body, &res); !s.ok()) return rt::Prefix("decoding Body", s);
  // AuthHandler checked the key for the builder named in the query, but the result is stored for
  // the one named in the body. This check stops a key for one builder from posting results as
  // another.
  RT_ASSIGN_OR_RETURN(bool ok, validKey(r.ctx, app, query.Get("key"), res.Builder));
  if (!ok) return InvalidKey(res.Builder);
  if (absl::Status s = res.Valid(); !s.ok()) return rt::Prefix("validating Result", s);
  if (app.ledgerwellClient == nullptr) return NoStore();
  docdb::Client& db = *app.ledgerwellClient;
  // The log is compressed before the transaction and stored with the
  // result, in one commit.
  std::optional<LogRecord> log;
  if (!res.Log.empty()) {
    auto l = MakeLog(res.Log);
    if (!l.ok()) return rt::Prefix("putting Log", l.status());
    // The hash computed here replaces whatever LogHash the body carried, so the stored result
    // refers to the log stored with it.
    res.LogHash = l->hash;
    log = *std::move(l);
  }
  return db.RunInTransaction(r.ctx, [&](docdb::Transaction& tx) -> absl::Status {
    if (log) {
      if (absl::Status s = tx.Put(log->entity); !s.ok()) return rt::Prefix("putting Log", s);
    }
    // The prefix on each failure names the step, and AuthHandler passes that text on to the
    // builder.
    if (auto p = getOrMakePackageInTx(tx, res.PackagePath); !p.ok()) return rt::Prefix("GetPackage", p.status());
    if (absl::Status s = tx.Put(ToEntity(res)); !s.ok()) return rt::Prefix("putting Result", s);
    Commit c;
    c.PackagePath = res.PackagePath;
    c.Hash = res.Hash;
    if (absl::Status s = c.AddResult(tx, res); !s.ok()) return rt::Prefix("AddResult", s);
    return absl::OkStatus();
  });
}

absl::Status clearResultsHandler(const App& app, Request& r, const Values& query) {
  if (r.method != "POST") return errBadMethod(r.method);
  const std::string builder = query.Get("builder");
  const std::string hash = query.Get("hash");
  if (builder.empty()) return absl::InvalidArgumentError("missing 'builder'");
  if (hash.empty()) return absl::InvalidArgumentError("missing 'hash'");
  if (app.ledgerwellClient == nullptr) return NoStore();
  return app.ledgerwellClient->RunInTransaction(r.ctx, [&](docdb::Transaction& tx) -> absl::Status {
    Commit c;
    c.Hash = hash;
    auto e = tx.Get(c.Key());
    // Without a commit there is nothing to clear, which counts as success.
    if (docdb::IsNoSuchEntity(e.status())) return absl::OkStatus();
    if (!e.ok()) return e.status();
    RT_RETURN_IF_ERROR(filterHostdeckError(FromEntity(*e, &c), filterLedgerwellError));
    // FromEntity has filled c from the store; both fields are set back to what the request asked
    // for before Put works out where c goes.
    c.PackagePath = "";
    c.Hash = hash;
    auto res = c.Result(builder, "");
    // Also a success, and without a write, so clearing the same result twice does no harm.
    if (!res) return absl::OkStatus();
    c.RemoveResult(*res);
    RT_RETURN_IF_ERROR(tx.Put(ToEntity(c)));
    // Builder and hash are enough to find the stored result. It is deleted in the transaction that
    // updates the commit, so that neither change is made without the other.
    Result gone;
    gone.Builder = builder;
    gone.Hash = hash;
    return tx.Delete(gone.Key());
  });
}

void logHandler(const App& app, ResponseWriter& w, Request& r) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  const std::string& path = r.url.path;
  // The route guarantees a slash, so /log/abc gives abc.
  const std::string hash = path.substr(path.rfind('/') + 1);
  if (app.ledgerwellClient == nullptr) return logErr(w, r, NoStore());
  docdb::Client& db = *app.ledgerwellClient;
  docdb::Key k = LogKey(hash);
  auto e = db.Get(r.ctx, k);
  // A log not found under its own key is looked up once more with the namespace blank; other
  // errors are not retried.
  if (docdb::IsNoSuchEntity(e.status())) e = db.Get(r.ctx, k.InNamespace(""));
  if (!e.ok()) return logErr(w, r, e.status());
  Log l;
  if (absl::Status s = filterHostdeckError(FromEntity(*e, &l), filterLedgerwellError); !s.ok()) {
    return logErr(w, r, s);
  }
  // Unpacked before the status is sent, so a log that can't be read still gets a 500.
  auto text = l.Text();
  if (!text.ok()) return logErr(w, r, text.status());
  w.WriteHeader(200);
  w.Write(*text).IgnoreError();
}

rt::http::Handler handleFunc(rt::http::Handler h) {
  return [h = std::move(h)](ResponseWriter& w, Request& r) {
    SetHSTS(w);
    // A client that does not take gzip writes straight to w, with no buffering.
    if (!AcceptsGzip(r)) return h(w, r);
    GzipResponseWriter gw(w);
    h(gw, r);
    // Needed after every handler: answers below the threshold are still in the buffer, and
    // compressed ones lack their end.
    gw.Finish();
  };
}

// The route handlers hold app by reference, so it must live as long as mux. Only the two write
// routes pass through AuthHandler.
void RegisterRoutes(const App& app, rt::http::ServeMux& mux, rt::http::Handler ui) {
  mux.Handle("/clear-results", handleFunc(AuthHandler(app, [&app](Request& r, const Values& q) {
               return clearResultsHandler(app, r, q);
             })));
  mux.Handle("/result", handleFunc(AuthHandler(app, [&app](Request& r, const Values& q) {
               return resultHandler(app, r, q);
             })));
  mux.Handle("/", handleFunc(std::move(ui)));
  mux.Handle("/log/", handleFunc([&app](ResponseWriter& w, Request& r) { logHandler(app, w, r); }));
  mux.Handle("/static/", handleFunc([&app](ResponseWriter& w, Request& r) { ServeStatic(app, w, r); }));
  mux.Handle("/favicon.ico", handleFunc([&app](ResponseWriter& w, Request& r) {
               rt::http::Redirect(w, r, app.faviconURL, 302);
             }));
}

rt::http::Handler NewHandler(const App& app, rt::http::ServeMux& mux, rt::http::Handler ui) {
  RegisterRoutes(app, mux, std::move(ui));
  return [&mux](ResponseWriter& w, Request& r) {
    // Set here as well for answers that mux makes itself; handleFunc sets the same value again,
    // which replaces this one.
    SetHSTS(w);
    mux.ServeHTTP(w, r);
  };
}

// An empty port gives :8080, 9000 gives :9000, and localhost:9000 is used as it is because it has
// a colon.
std::string listenAddr(const std::string& port) {
  if (port.empty()) return ":8080";
  if (port.find(':') == std::string::npos) return ":" + port;
  return port;
}

// Drops every trailing slash, not just one; a string of slashes alone becomes empty.
std::string TrimBase(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

void logErr(ResponseWriter& w, Request& r, const absl::Status& err) {
  (void)r;
  const std::string text = errText(err);
  rt::log::Printf("Error: %s", text);
  // Sends the status, so callers must not have written any of the answer before.
  w.WriteHeader(500);
  w.Write(absl::StrCat("Error: ", rt::http::HTMLEscape(text))).IgnoreError();
}

std::string errText(const absl::Status& err) {
  // Bounds both the log line and the answer, since callers use this text for either.
  return rt::Truncate(std::string_view(err.message().data(), err.message().size()), kMaxErrorTextBytes, "...");
}

// Besides choosing the status, each call prints the error to stderr. Codes not named in the
// switch, such as a passed deadline, give 500.
int httpStatusOfErr(const absl::Status& err) {
  int code = err.ok() ? 0 : static_cast<int>(err.code());
  std::cerr << "httpStatusOfErr: " << errText(err) << " (code " << code << ")\n";
  switch (err.code()) {
    case absl::StatusCode::kInvalidArgument:
      return 400;
    case absl::StatusCode::kNotFound:
      return 404;
    default:
      return 500;
  }
}

// Cuts without the "..." that errText adds.
std::string limitStringLength(std::string_view s, size_t n) { return rt::Truncate(s, n); }

}  // namespace hostdeck
