// How fast a version wrapper installs a release: `zu1.10 download` of a
// 200 MB archive from the object store's public server beside
// `curl -s URL | tee f | tar xzf -` followed by `sha256sum f` (wall time
// and peak resident memory of each, as /usr/bin/time reports them).
//
//   build/bench/version_benchmark [-mb=200]
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "platform/objstore/objstore.h"
#include "platform/objstore/server/server.h"
#include "runtime/digest.h"
#include "runtime/flag.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/net/conn.h"
#include "runtime/process.h"
#include "runtime/random.h"

namespace {

// Runs script under /usr/bin/time; seconds and peak kilobytes.
std::pair<double, long> Measure(const std::string& script, const std::vector<std::string>& env) {
  // The random suffix keeps simultaneous runs apart. A separate report file also keeps the timing
  // figures out of the script's captured stderr.
  const std::string report = "/tmp/version-bench-time." + rt::RandHex(8);
  rt::Command c({"/usr/bin/time", "-o", report, "-f", "%e %M", "sh", "-c", script});
  c.env = env;
  rt::StringWriter err;
  c.stderr_writer = &err;
  auto st = c.Run();
  if (!st.ok() || !st->Success()) std::fprintf(stderr, "%s failed: %s\n", script.c_str(), err.str().c_str());
  auto t = rt::ReadFile(report);
  std::remove(report.c_str());
  // An unreadable report is replaced by "0 0", giving zero for both figures. A report of "1.52
  // 20480" gives 1.52 seconds and 20480 kilobytes; stol ignores the newline after the number.
  std::vector<std::string> f = absl::StrSplit(t.ok() ? *t : "0 0", ' ');
  return {std::stod(f[0]), std::stol(f.size() > 1 ? f[1] : "0")};
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  int mb = 200;
  rt::FlagSet flags("version_benchmark");
  flags.Int(&mb, "mb", 200, "archive size in megabytes");
  flags.Parse(argc, argv);

  auto dir = rt::MakeTempDir("version-bench-");
  if (!dir.ok()) return 1;
  // A tree of mostly incompressible files, packed with tar.
  const std::string tree = *dir + "/t/zu/bin";
  (void)rt::MkdirAll(tree);
  (void)rt::WriteFile(tree + "/zu", "#!/bin/sh\n", 0755);
  // Each blob is 1 MiB of random bytes, which gzip cannot shrink, so the archive stays about as
  // large as its input. With 200 blobs that is 209,715,200 bytes, printed below as roughly 210 MB
  // because the output divides by 1e6.
  for (int i = 0; i < mb; ++i) (void)rt::WriteFile(absl::StrCat(tree, "/blob", i), rt::RandomBytes(1 << 20));
  rt::Command tar({"tar", "-C", *dir + "/t", "-czf", *dir + "/a.tgz", "zu"});
  if (!tar.Run().ok()) return 1;
  auto store = *platform::objstore::OpenLocal(*dir + "/store");
  auto data = *rt::ReadFile(*dir + "/a.tgz");
  // Both names must match what the zu1.10 wrapper requests, and both objects must be publicly
  // readable for the public server to hand them out.
  for (auto [name, body] : {std::pair<std::string, std::string>{"zu1.10.linux-amd64.tar.gz", data},
                            {"zu1.10.linux-amd64.tar.gz.sha256", rt::DigestHex(rt::DigestKind::kSHA256, data)}}) {
    auto w = *store->NewWriter(rt::Background(), "zuorg", name, {.public_read = true});
    (void)w->Write(body);
    (void)w->Close();
  }
  std::printf("archive: %.1f MB\n", static_cast<double>(data.size()) / 1e6);
  data.clear();
  auto srv = platform::objstore::NewPublicServer(store);
  auto l = rt::net::Listen("tcp", "127.0.0.1:0");
  // Port 0 lets the system pick a free port, so the address is known only after Listen. It must be
  // read before the listener is moved into the thread.
  const std::string base = absl::StrCat("http://", (*l)->Addr(), "/zuorg/");
  std::thread serving([&, l = std::move(*l)]() mutable { srv->Serve(std::move(l)).IgnoreError(); });

  // Goes up two levels from the executable: build/bench/version_benchmark leads to build/bin,
  // where the zu1.10 wrapper must already be built.
  const std::string bin = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() / "bin";
  // The fresh HOME holds no marker or archive, so the wrapper has to do a full install.
  std::vector<std::string> env = {"HOME=" + *dir + "/home", "PATH=/usr/bin:/bin",
                                  "ZU_SETTING_VERSION_DOWNLOAD_BASE=" + base};
  (void)rt::MkdirAll(*dir + "/home");
  auto [ws, wk] = Measure(bin + "/zu1.10 download 2>/dev/null", env);
  (void)rt::MkdirAll(*dir + "/peer");
  // tee keeps the archive on disk while tar unpacks it, matching the files the wrapper leaves. The
  // peak reported is that of the largest single process, not the sum over the pipeline.
  auto [cs, ck] = Measure("cd " + *dir + "/peer && curl -s " + base + "zu1.10.linux-amd64.tar.gz | tee f | tar xzf - && sha256sum f >/dev/null", env);
  std::printf("%-44s %8s %12s\n", "", "seconds", "peak MB");
  std::printf("%-44s %8.2f %12.1f\n", "zu1.10 download", ws, wk / 1024.0);
  std::printf("%-44s %8.2f %12.1f\n", "curl | tee f | tar xzf -; sha256sum f", cs, ck / 1024.0);
  // Close makes Serve return; joining first would wait forever.
  srv->Close();
  serving.join();
  (void)rt::RemoveAll(*dir);
  return 0;
}
