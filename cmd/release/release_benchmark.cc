// How fast a release build is: tgzToZip re-packing a 300 MB tree beside
// unpacking it with tar and packing it with zip, and the twelve targets
// built on the farm on one machine (wall time, and the shares of a
// target's time spent leasing, in the make script and fetching archives).
//
//   build/bench/release_benchmark [-mb=300] [-farm=true]
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/clock.h"
#include "cmd/release/release.h"
#include "cmd/release/testing_farm_release.h"
#include "runtime/flag.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/random.h"

namespace {

// A tree shaped like a toolchain's: source text (compressible) and
// binaries (barely), in nested directories, with a few images.
void MakeTree(const std::string& root, int64_t bytes) {
  // The text is 72 characters long and the loop below starts each piece at an offset under 40, so
  // a piece holds at least 33 characters of words before its number. Shifting the offset keeps the
  // lines from being all alike.
  const std::string words = "func package return import struct interface range defer select chan map ";
  int64_t made = 0;
  // Of three files in a row, one holds 256 KiB of random bytes and two hold about 96 KiB of text,
  // so roughly four sevenths of the tree hardly compresses. The total passes bytes by less than
  // one file.
  for (int i = 0; made < bytes; ++i) {
    // Fifty files share a pkg directory, spread over its seven sub directories: i = 123 lands in
    // zu/src/pkg2/sub4.
    const std::string dir = absl::StrCat(root, "/zu/src/pkg", i / 50, "/sub", i % 7);
    rt::MkdirAll(dir).IgnoreError();
    std::string data;
    std::string name;
    if (i % 3 == 0) {
      data = rt::RandomBytes(256 << 10);
      // One binary in ten is named as an image (i = 0, 30, 60), which tgzToZip stores without
      // deflating; the others cost it deflate time for almost no gain.
      name = absl::StrCat(dir, "/bin", i, i % 30 == 0 ? ".png" : ".a");
    } else {
      while (data.size() < (96u << 10)) absl::StrAppend(&data, words.substr((data.size() * 7) % 40), i, "\n");
      name = absl::StrCat(dir, "/file", i, ".zu");
    }
    rt::WriteFile(name, data).IgnoreError();
    made += static_cast<int64_t>(data.size());
  }
}

double Secs(absl::Duration d) { return absl::ToDoubleSeconds(d); }

void ZipBenchmark(int mb) {
  auto tmp = rt::MakeTempDir("release-bench-");
  if (!tmp.ok()) return;
  // Widening before the shift matters: 2048 << 20 no longer fits a 32-bit int.
  MakeTree(*tmp + "/tree", int64_t{mb} << 20);
  rt::Command tar({"tar", "-C", *tmp + "/tree", "-czf", *tmp + "/tree.tgz", "zu"});
  if (!tar.Run().ok()) return;
  const double tgzMB = static_cast<double>(rt::ReadFile(*tmp + "/tree.tgz").value_or("").size()) / (1 << 20);

  // The clock starts once the tarball exists, so packing it counts for neither side. Closing the
  // zip lies inside the timed block.
  absl::Time t0 = absl::Now();
  {
    auto in = rt::File::Open(*tmp + "/tree.tgz");
    auto out = rt::File::Create(*tmp + "/ours.zip");
    if (!in.ok() || !out.ok()) return;
    absl::Status s = release::tgzToZip(**out, **in);
    (*out)->Close().IgnoreError();
    if (!s.ok()) std::printf("tgzToZip: %s\n", std::string(s.message()).c_str());
  }
  const absl::Duration ours = absl::Now() - t0;

  t0 = absl::Now();
  rt::MkdirAll(*tmp + "/x").IgnoreError();
  rt::Command untar({"tar", "-C", *tmp + "/x", "-xzf", *tmp + "/tree.tgz"});
  untar.Run().IgnoreError();
  // Both durations run from the same t0: xzf is the unpacking alone, peer below is unpacking and
  // zipping together, which is the work tgzToZip does in one pass.
  const absl::Duration xzf = absl::Now() - t0;
  rt::Command zip({"sh", "-c", "cd " + *tmp + "/x && zip -qr " + *tmp + "/peer.zip zu"});
  zip.Run().IgnoreError();
  const absl::Duration peer = absl::Now() - t0;
  auto size = [](const std::string& p) { return static_cast<double>(rt::ReadFile(p).value_or("").size()) / (1 << 20); };
  std::printf("tree %d MB (tar.gz %.0f MB)\n", mb, tgzMB);
  // Rates divide the requested tree size by the time, not the archive size: 300 MB in 10 s prints
  // 30 MB/s. An output that can't be read shows as 0 MB.
  std::printf("  tgzToZip:           %6.2f s  %6.1f MB/s of tree  zip %.0f MB\n", Secs(ours), mb / Secs(ours),
              size(*tmp + "/ours.zip"));
  std::printf("  tar xzf + zip -qr:  %6.2f s  %6.1f MB/s of tree  zip %.0f MB  (tar xzf %.2f s)\n", Secs(peer),
              mb / Secs(peer), size(*tmp + "/peer.zip"), Secs(xzf));
  rt::RemoveAll(*tmp).IgnoreError();
}

void FarmBenchmark() {
  auto tmp = rt::MakeTempDir("release-bench-farm-");
  if (!tmp.ok()) return;
  {
    // The farm lives in an inner block so that it is gone before the directory it was given is
    // removed.
    farmrelease::Farm farm(*tmp);
    if (!farm.Up()) {
      std::printf("farm did not start\n%s\n", farm.launcher().Output().c_str());
      return;
    }
    const std::string out = *tmp + "/out";
    rt::MkdirAll(out + "/staging").IgnoreError();
    auto r = farm.Release({"-rev=" + farm.Head(), "-version=zu1.14", "-user=rel1", "-skip_tests",
                           "-staging_dir=" + out + "/staging"},
                          out);
    // Per target: the time of its first line for each step.
    struct Times {
      absl::Time start, lease, make, made, end;
      absl::Duration fetch;
      absl::Time fetchFrom;
    };
    std::map<std::string, Times> t;
    int failed = 0;
    for (const auto& [at, line] : r.err) {
      // A log line carries twenty characters before the target name. For "linux-386: Start." after
      // them the colon is at 29, the target is the nine characters from 20, and the message begins
      // at 31.
      size_t colon = line.find(": ", 20);
      if (colon == std::string::npos || line.size() < 20) continue;
      const std::string target = line.substr(20, colon - 20), msg = line.substr(colon + 2);
      Times& x = t[target];
      if (msg == "Start.") x.start = at;
      if (msg == "Pushing source to taskling.") x.lease = at;
      if (msg == "Building (make.bash only).") x.make = at;
      // The make step ends at the target's next line of whatever kind. The make line itself has
      // just set x.make above, so it has to be excluded here.
      if (x.make != absl::Time() && x.made == absl::Time() && msg != "Building (make.bash only).") x.made = at;
      if (absl::StartsWith(msg, "Downloading ")) x.fetchFrom = at;
      if (absl::StartsWith(msg, "Wrote ") && x.fetchFrom != absl::Time()) x.fetch += at - x.fetchFrom;
      if (msg == "Done." || absl::StartsWith(msg, "Error: ")) x.end = at;
      if (absl::StartsWith(msg, "Error: ")) ++failed;
    }
    // These sums run over targets, so they exceed the wall time when builds overlap: twelve
    // targets of 100 s side by side are 1200 target-seconds.
    absl::Duration total, lease, make, fetch;
    for (const auto& [name, x] : t) {
      total += x.end - x.start;
      lease += x.lease - x.start;
      // A target that logged no make step keeps made at the default time and adds nothing.
      if (x.made != absl::Time()) make += x.made - x.make;
      fetch += x.fetch;
    }
    std::printf("twelve targets on the farm (tests skipped): wall %.1f s, %d failed\n", Secs(r.wall), failed);
    std::printf("  of %.1f target-seconds: lease %.1f%%, make %.1f%%, fetch %.1f%%\n", Secs(total),
                100 * Secs(lease) / Secs(total), 100 * Secs(make) / Secs(total), 100 * Secs(fetch) / Secs(total));
    if (failed > 0) std::printf("%s\n", r.Err().c_str());
  }
  rt::RemoveAll(*tmp).IgnoreError();
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  int mb = 300;
  bool farm = true;
  rt::FlagSet flags("release_benchmark");
  flags.Int(&mb, "mb", 300, "size of the tree re-packed as a zip, in MB");
  flags.Bool(&farm, "farm", true, "also build the twelve targets on the farm");
  flags.Parse(argc, argv);
  ZipBenchmark(mb);
  if (farm) FarmBenchmark();
  return 0;
}
