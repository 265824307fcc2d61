// tip-fixture-site: the small site server that tip's tests install from
// fixture repositories in place of the web-site server and the present
// tool. It serves the files of -root (the working directory by default),
// answers "/search" with the indexing notice for the first -indexing of its
// life, and ends with status 3 on "/_fixture/exit" (a site server that dies
// on its own). The site programs' other flags are accepted and ignored.
#include <cstdlib>
#include <string>

#include "absl/time/time.h"
#include "cmd/tip/builder.h"
#include "cmd/tip/pages/search.html.h"
#include "runtime/clock.h"
#include "runtime/flag.h"
#include "runtime/http/fileserver.h"
#include "runtime/http/server.h"
#include "runtime/init.h"
#include "runtime/log.h"
#include "runtime/net/conn.h"
#include "runtime/template/template.h"

int main(int argc, char** argv) {
  rt::InitProcess();
  rt::FlagSet flags("tip-fixture-site");
  std::string addr, root, indexing, ignored;
  bool ignoredBool = false;
  flags.String(&addr, "http", "localhost:8081", "address to serve on");
  flags.String(&root, "root", ".", "directory whose files are served");
  flags.String(&indexing, "indexing", "0s", "how long /search shows the indexing notice");
  flags.String(&ignored, "index_interval", "", "ignored");
  flags.String(&ignored, "base", "", "ignored");
  flags.Bool(&ignoredBool, "index", false, "ignored");
  flags.Bool(&ignoredBool, "play", false, "ignored");
  flags.Parse(argc, argv);
  absl::Duration indexFor;
  if (!absl::ParseDuration(indexing, &indexFor)) rt::log::Fatalf("bad -indexing %s", indexing);
  const absl::Time start = rt::RealClock().Now();

  rt::http::ServeMux mux;
  mux.Handle("/search", [&](rt::http::ResponseWriter& w, rt::http::Request& r) {
    static const rt::tmpl::BuiltIn page("search.html", zu_embedded::cmd_tip_pages_search_html);
    const bool indexing = rt::RealClock().Now() - start < indexFor;
    auto out = page.Render(rt::tmpl::Value::Record(
        {{"Indexing", indexing ? tip::kIndexingMsg : ""}, {"Query", r.url.Query().Get("q")}}));
    if (!out.ok()) return rt::http::Error(w, std::string(out.status().message()), 500);
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    (void)w.Write(*out);
  });
  mux.Handle("/_fixture/exit", [](rt::http::ResponseWriter&, rt::http::Request&) { std::_Exit(3); });
  mux.Handle("/", rt::http::FileServer(root));
  rt::http::Server srv(mux.AsHandler());
  auto ln = rt::net::Listen("tcp", addr);
  if (!ln.ok()) rt::log::Fatal(std::string(ln.status().message()));
  // Tests wait for this line rather than dialling until the port answers.
  rt::log::Printf("fixture site serving on %s", (*ln)->Addr());
  absl::Status st = srv.Serve(std::move(*ln));
  rt::log::Fatal(std::string(st.message()));
}
