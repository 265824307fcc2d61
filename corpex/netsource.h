// The network mutation source: a reader's copy of a corpus server's log.
//
// The source lists the server's segments ("/logs", long-polled with
// "?waitsizenot="), keeps a copy of each in a cache directory (checked
// against the listed SHA-224; only what is missing is downloaded, the
// growing last segment by a ranged request), notices when the server's log
// no longer begins with what it delivered before (ErrSplit), and replays
// the new records as mutations. Without a network the first pass replays
// the cache alone.
//
//   auto src = corpex::NewNetworkMutationSource("https://corpex.example/logs", dir);
//   RT_RETURN_IF_ERROR(corpus.Initialize(ctx, src.get()));   // the whole log
//   RT_RETURN_IF_ERROR(corpus.Update(ctx));                  // waits for more
//
// Cache files, per segment n: "%04d.<sha224>.mutlog" (a completed segment,
// never changed), "%04d.growing.mutlog" (the growing one as last fetched),
// and temporary "tempseg*" files, each renamed into place once written
// whole, so processes sharing the directory see whole copies only.
#ifndef ZU_CORPEX_NETSOURCE_H_
#define ZU_CORPEX_NETSOURCE_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "corpex/mutlog.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/json/json.h"

namespace rt::http {
class Client;
}

namespace corpex {

// One entry of a corpus server's "/logs" index.
struct LogSegmentJSON {
  int64_t Number = 0;
  int64_t Size = 0;
  std::string SHA224;  // 56 lower-case hex digits
  std::string URL;     // the public object's address, or "/logs/N" while growing
};

RT_JSON_RECORD(LogSegmentJSON, Field("number", &R::Number), Field("size", &R::Size), Field("sha224", &R::SHA224),
               Field("url", &R::URL));

struct NetSourceOptions {
  // The waits between listings (15 s offline, 1 s for an unchanged log).
  // Null: the real clock.
  rt::Clock* clock = nullptr;
  // Null: the process's default client.
  rt::http::Client* client = nullptr;
  // TailNetworkMutationSource's copies: this directory (made when missing,
  // emptied at the start, removed when the follower returns), under the
  // caller's state so that nothing is left in the temporary directory when
  // the program is killed; empty: a private temporary directory.
  std::string cache_dir{};
};

class NetMutSource : public MutationSource {
 public:
  ~NetMutSource() override;

  // One pass: what the server added since the previous pass (everything on
  // the first), then End; or Err. Passes run one after the other.
  std::shared_ptr<MutationQueue> GetMutations(const rt::Context& ctx) override;
  std::string TypeName() const override { return "*corpex.netMutSource"; }

  // Leaves out the "Downloading" and "wrote" lines.
  void SetQuiet(bool quiet);

  struct State;

 private:
  explicit NetMutSource(std::shared_ptr<State> s) : s_(std::move(s)) {}
  friend std::unique_ptr<NetMutSource> NewNetworkMutationSource(const std::string&, const std::string&,
                                                                NetSourceOptions);
  friend absl::Status TailNetworkMutationSource(const rt::Context&, const std::string&,
                                                const std::function<absl::Status(const MutationStreamEvent&)>&,
                                                NetSourceOptions);
  std::shared_ptr<State> s_;
};

// Called by the log follower with each appended mutation ({Mutation}) and
// each listing failure ({Err}); never with an end event. An error it
// returns ends the follower with that error.
using TailFunc = std::function<absl::Status(const MutationStreamEvent&)>;

// Follows the log of the corpus server at server (its "/logs" URL) from its
// end at the first listing, and calls fn, in the caller's task, one call at
// a time and in log order, for every record appended afterwards: nothing
// logged before is passed on. It keeps its copies in opts.cache_dir, else
// a private temporary directory ("corpextail*"), removed when it returns
// (a killed program leaves a temporary one behind), and lists at most
// once a second (opts.clock). A listing failure is passed to fn and retried
// 5 seconds later. When the first listing holds no segment, the log is
// taken to begin at segment 0, and every segment listed later is passed on
// whole.
//
// Returns only on failure: the temporary directory's error, the context's
// error once it has ended, a failed download, a malformed record or
// undecodable mutation, or the first error fn returns. The follower never
// checks for a rewritten log (no ErrSplit): it passes on what each listed
// segment holds past what it passed on before.
absl::Status TailNetworkMutationSource(const rt::Context& ctx, const std::string& server, const TailFunc& fn,
                                       NetSourceOptions opts = {});

// server is the full URL of the "/logs" endpoint, without a query. Makes no
// request and touches no file; a URL that does not parse stops the program
// ("invalid URL: %q").
std::unique_ptr<NetMutSource> NewNetworkMutationSource(const std::string& server, const std::string& cacheDir,
                                                       NetSourceOptions opts = {});

// The host of the object store's public addresses (the setting
// "qcslog.objstore_public_host"): an index entry whose URL begins with
// "https://" and this host names a completed segment.
std::string ObjstorePublicHost();

// The name of a completed segment's file ("%04d.%s.mutlog").
std::string SegmentFileName(int64_t num, const std::string& sha224);

}  // namespace corpex

#endif  // ZU_CORPEX_NETSOURCE_H_
