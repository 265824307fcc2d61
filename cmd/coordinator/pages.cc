/*
 * Parses the page texts built into the program and renders them by name. Pages holds the parsed
 * set, filled as a whole on first use and kept for the life of the process; Page looks a name up
 * there, and RenderPage and pageHead go through Page. One text that doesn't parse ends the process
 * whichever page was asked for, and so does an unknown name, so callers must pass names from the
 * table.
 */
#include "cmd/coordinator/pages.h"

#include <map>

#include "cmd/coordinator/pages/buildline.html.h"
#include "cmd/coordinator/pages/builders.html.h"
#include "cmd/coordinator/pages/front.html.h"
#include "cmd/coordinator/pages/head.html.h"
#include "cmd/coordinator/pages/healthline.html.h"
#include "cmd/coordinator/pages/leases.html.h"
#include "cmd/coordinator/pages/try.html.h"
#include "runtime/log.h"
#include "settings/settings.h"

namespace coordinator {

namespace {

settings::Setting kResultsDashboardURL("coordinator.dashboard_link", "https://build.zu.example/",
                                       "the results dashboard behind the builders page's Dashboard link");

using Set = std::map<std::string, rt::tmpl::Template, std::less<>>;

const Set& Pages() {
  static const Set* pages = [] {
    // The function reads the setting when a template calls it, not when the texts are parsed.
    rt::tmpl::FuncMap funcs{
        {"resultsDashboardURL", rt::tmpl::MakeFunc([] { return kResultsDashboardURL.Get(); })},
    };
    auto* set = new Set;
    const std::pair<std::string, std::string_view> texts[] = {
        {"front.html", zu_embedded::cmd_coordinator_pages_front_html},
        {"builders.html", zu_embedded::cmd_coordinator_pages_builders_html},
        {"try.html", zu_embedded::cmd_coordinator_pages_try_html},
        {"buildline.html", zu_embedded::cmd_coordinator_pages_buildline_html},
        {"healthline.html", zu_embedded::cmd_coordinator_pages_healthline_html},
        {"leases.html", zu_embedded::cmd_coordinator_pages_leases_html},
        {"head.html", zu_embedded::cmd_coordinator_pages_head_html},
    };
    for (const auto& [name, text] : texts) {
      std::vector<std::pair<std::string, std::string_view>> parts{{name, text}};
      // In its own entry head.html is already the main text, so it is added as a second part for
      // the others only.
      if (name != "head.html") parts.emplace_back("head.html", zu_embedded::cmd_coordinator_pages_head_html);
      auto t = rt::tmpl::Template::ParseSet(name, parts, funcs);
      if (!t.ok()) rt::log::Fatalf("coordinator page %s: %s", name, std::string(t.status().message()));
      set->emplace(name, *std::move(t));
    }
    return set;
  }();
  return *pages;
}

}  // namespace

const rt::tmpl::Template& Page(std::string_view name) {
  // std::less<> in Set lets a string_view be looked up without building a string.
  auto it = Pages().find(name);
  if (it == Pages().end()) rt::log::Fatalf("no coordinator page %s", std::string(name));
  return it->second;
}

absl::StatusOr<std::string> RenderPage(std::string_view name, const rt::tmpl::Value& data) {
  return Page(name).Render(data);
}

std::string pageHead() {
  std::string out;
  // Runs the template "head" defined inside the text, not the text's top level, and gives it an
  // empty value as data.
  Page("head.html").ExecuteTemplate(&out, "head", rt::tmpl::Value()).IgnoreError();
  return out;
}

}  // namespace coordinator
