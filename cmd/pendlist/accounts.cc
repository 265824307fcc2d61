/*
 * Maps numeric account ids to account records, in memory and in a CBOR file that carries the map
 * from one run to the next. Initialize fills accounts_ from the file, or through fetchAndPersist
 * when the file cannot be read. LookupByGerritEmail answers from accounts_ and turns to the server
 * just for an id it lacks, with refreshTime_ limiting how often. Refreshed pages are merged into
 * the map, and the whole map is then encoded and written out.
 */
#include "cmd/pendlist/accounts.h"

#include <memory>
#include <utility>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "corpex/zudata/zudata.h"
#include "gerrit/auth.h"
#include "gerrit/client.h"
#include "runtime/format.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/log.h"
#include "runtime/status.h"
#include "settings/settings.h"

namespace pendlist {

namespace {

settings::String kGerritURL("pendlist.gerrit_url", "https://zu-review.zu.example",
                            "base URL of the review server whose accounts pendlist names");

// What the cache file says it holds.
constexpr char kTypeName[] = "map[int64]gerrit.AccountInfo";
// These pairs go into the description that DecodeAccounts compares with the file's, so adding,
// renaming or reordering one makes existing cache files fail to decode. The names must also match
// the keys used in EncodeAccounts and DecodeAccounts.
const char* const kFields[][2] = {
    {"NumericID", "int64"}, {"Name", "string"}, {"Email", "string"}, {"Username", "string"}, {"MoreAccounts", "bool"},
};

rt::json::Value Description() {
  rt::json::Value d = rt::json::Value::object();
  d["type"] = kTypeName;
  rt::json::Value fields = rt::json::Value::array();
  for (const auto& f : kFields) {
    rt::json::Value one = rt::json::Value::object();
    one["name"] = f[0];
    one["type"] = f[1];
    fields.push_back(one);
  }
  d["key"] = "int64";
  d["fields"] = fields;
  return d;
}

// A decimal integer with an optional sign and nothing else.
bool ParseID(const std::string& s, int64_t* id) {
  // i is the index of the first digit. Both "" (0 == 0) and "+" (1 == 1) have no digits and are
  // refused by the next line.
  size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t k = i; k < s.size(); k++) {
    if (!absl::ascii_isdigit(static_cast<unsigned char>(s[k]))) return false;
  }
  // SimpleAtoi alone would accept surrounding spaces, hence the digit check before it. What it
  // still refuses here is a value out of int64 range, such as 99999999999999999999.
  return absl::SimpleAtoi(s, id);
}

}  // namespace

const absl::Status& ErrNotFound() {
  // Allocated once and never freed, so the reference stays valid even while other statics are
  // being destroyed.
  static const absl::Status* s = new absl::Status(absl::NotFoundError("no mapping found for the given Gerrit email address"));
  return *s;
}

std::string GerritURL() { return kGerritURL.Get(); }

absl::StatusOr<std::string> cachePath() {
  const std::string dir = zudata::XdgCacheDir() + "/zuorg-yard-cmd-pendlist";
  RT_RETURN_IF_ERROR(zudata::MkdirAll(dir));
  return dir + "/accounts";
}

std::string EncodeAccounts(const std::map<int64_t, gerrit::AccountInfo>& accounts) {
  rt::json::Value table = rt::json::Value::object();
  for (const auto& [id, a] : accounts) {
    rt::json::Value v = rt::json::Value::object();
    v["NumericID"] = a.NumericID;
    v["Name"] = a.Name;
    v["Email"] = a.Email;
    v["Username"] = a.Username;
    v["MoreAccounts"] = a.MoreAccounts;
    // Object keys are strings, so the id is written in decimal and read back by ParseID, which
    // also takes the minus sign of a negative id.
    table[std::to_string(id)] = std::move(v);
  }
  return rt::json::MarshalCBOR(rt::json::Value::array({Description(), std::move(table)}));
}

absl::StatusOr<std::map<int64_t, gerrit::AccountInfo>> DecodeAccounts(std::string_view bytes) {
  auto bad = [](const std::string& why) { return absl::DataLossError("decoding accounts: " + why); };
  auto item = rt::json::ParseCBOR(bytes);
  if (!item.ok()) return bad(std::string(item.status().message()));
  if (!item->is_array() || item->elems().size() != 2) return bad("not a description and a value");
  const rt::json::Value& desc = item->elems()[0];
  const rt::json::Value& table = item->elems()[1];
  // Comparing the marshalled text covers the type, the key type and the field list in one step.
  if (rt::json::Marshal(desc) != rt::json::Marshal(Description())) {
    const rt::json::Value* t = desc.is_object() ? desc.find("type") : nullptr;
    return bad("unexpected type " + rt::Quote(t != nullptr && t->is_string() ? t->str() : rt::json::Marshal(desc)));
  }
  if (!table.is_object()) return bad("the table is not a map");
  std::map<int64_t, gerrit::AccountInfo> out;
  for (const auto& [key, v] : table.items()) {
    int64_t id = 0;
    if (!ParseID(key, &id)) return bad("key " + rt::Quote(key) + " is not an int64");
    if (!v.is_object()) return bad("account " + key + " is not a record");
    gerrit::AccountInfo a;
    auto field = [&](const char* name, auto* dst) -> absl::Status {
      const rt::json::Value* f = v.find(name);
      // An absent field is accepted and leaves the member as AccountInfo initialises it; a field
      // of the wrong kind is an error.
      if (f == nullptr) return absl::OkStatus();
      if (auto s = rt::json::Decode(*f, dst); !s.ok()) return bad(absl::StrCat("account ", key, ": ", name, ": ", s.message()));
      return absl::OkStatus();
    };
    RT_RETURN_IF_ERROR(field("NumericID", &a.NumericID));
    RT_RETURN_IF_ERROR(field("Name", &a.Name));
    RT_RETURN_IF_ERROR(field("Email", &a.Email));
    RT_RETURN_IF_ERROR(field("Username", &a.Username));
    RT_RETURN_IF_ERROR(field("MoreAccounts", &a.MoreAccounts));
    // The map key decides the id, not the record's NumericID. Keys "7" and "+7" both parse to 7,
    // and the later one wins.
    out[id] = std::move(a);
  }
  return out;
}

// clock_ reads o_, which works because o_ is declared first and so initialised first. A clock
// passed in is not owned and must outlive this object.
GerritAccounts::GerritAccounts(Options o)
    : o_(std::move(o)), clock_(o_.clock != nullptr ? o_.clock : &rt::RealClock()) {}

absl::StatusOr<std::string> GerritAccounts::path() const {
  if (!o_.cache_path.empty()) return o_.cache_path;
  return cachePath();
}

absl::Status GerritAccounts::Initialize(const rt::Context& ctx) {
  RT_ASSIGN_OR_RETURN(std::string p, path());
  auto bytes = rt::ReadFile(p);
  if (!bytes.ok()) return fetchAndPersist(ctx);
  // refreshTime_ is left alone, so a run that starts from the file has no refresh on record and
  // its first unknown id can go to the server.
  RT_ASSIGN_OR_RETURN(accounts_, DecodeAccounts(*bytes));
  rt::log::Printf("Read Gerrit accounts information from disk cache");
  return absl::OkStatus();
}

absl::StatusOr<gerrit::AccountInfo> GerritAccounts::LookupByGerritEmail(const rt::Context& ctx,
                                                                        const std::string& gerritEmail,
                                                                        bool fetchUpdates) {
  if (gerritEmail.empty()) return absl::InvalidArgumentError("gerritEmail cannot be empty");
  // The last "@" splits the identity: "101@odd@host" leaves "101@odd", which ParseID then refuses.
  size_t at = gerritEmail.rfind('@');
  if (at == std::string::npos) {
    return absl::InvalidArgumentError(
        absl::StrCat("LookupByGerritEmail: ", rt::Quote(gerritEmail), " is not a valid email address"));
  }
  int64_t id = 0;
  if (!ParseID(gerritEmail.substr(0, at), &id)) {
    return absl::InvalidArgumentError(absl::StrCat("LookupByGerritEmail: ", rt::Quote(gerritEmail),
                                                   " is not of the form <Gerrit User ID>@<Gerrit server UUID>"));
  }
  auto answer = [&]() -> absl::StatusOr<gerrit::AccountInfo> {
    auto it = accounts_.find(id);
    // A placeholder is recognised by its Email being the identity that was asked for.
    if (it == accounts_.end() || it->second.Email == gerritEmail) return ErrNotFound();
    return it->second;
  };
  // A known id, placeholder or not, is answered without a fetch.
  if (accounts_.count(id) || !fetchUpdates) return answer();

  // Filed before the fetch, so that a refresh which returns the id overwrites it, and one which
  // doesn't leaves it in the map that is then written to disk.
  accounts_[id] = gerrit::AccountInfo{.NumericID = id, .Name = gerritEmail, .Email = gerritEmail, .Username = gerritEmail};
  // At 4m59s after the last refresh the fetch is skipped; at exactly 5m it goes ahead. Without a
  // refresh in this run, refreshTime_ is the Unix epoch, far in the past on a real clock.
  if (absl::ToDoubleMinutes(clock_->Now() - refreshTime_) < 5) {
    rt::log::Printf("Skipping Gerrit account info lookup for %s", gerritEmail);
    RT_RETURN_IF_ERROR(cacheMappingToDisk());
    return ErrNotFound();
  }
  RT_RETURN_IF_ERROR(fetchAndPersist(ctx));
  return answer();
}

absl::Status GerritAccounts::fetchAndPersist(const rt::Context& ctx) {
  rt::log::Printf("Fetching accounts mapping from Gerrit. This will take some time...");
  RT_RETURN_IF_ERROR(refresh(ctx));
  return cacheMappingToDisk();
}

absl::Status GerritAccounts::refresh(const rt::Context& parent) {
  auto client = gerrit::NewClient(o_.gerrit_url, gerrit::NoAuth());
  // One deadline covers the whole loop, not each page.
  auto [ctx, cancel] = rt::WithTimeout(parent, absl::Minutes(5), *clock_);
  int64_t start = 0;
  while (true) {
    auto page = client->QueryAccounts(ctx, "is:active", gerrit::QueryAccountsOpt{.Start = start, .Fields = {"DETAILS"}});
    if (!page.ok()) {
      cancel();
      return page.status();
    }
    // Pages are merged: ids the server no longer returns stay in the map. If a later page fails,
    // the earlier ones remain in memory, but fetchAndPersist stops before writing the file.
    for (const auto& a : *page) accounts_[a->NumericID] = *a;
    start += static_cast<int64_t>(page->size());
    rt::log::Printf("Fetched %d accounts from Gerrit", start);
    // The last record of a page says whether more follow. The empty test comes first because
    // back() needs an element.
    if (page->empty() || !page->back()->MoreAccounts) break;
  }
  cancel();
  // Set only after the last page, so a failed refresh does not start the 5-minute wait.
  refreshTime_ = clock_->Now();
  return absl::OkStatus();
}

absl::Status GerritAccounts::cacheMappingToDisk() {
  RT_ASSIGN_OR_RETURN(std::string p, path());
  return rt::WriteFileAtomic(p, EncodeAccounts(accounts_), 0600);
}

}  // namespace pendlist
