// A static file of 64 KiB of text fetched with "Accept-Encoding: gzip" by
// wrk at 16 connections: from dashlyn's routes (the server's gzip wrapper
// over the file server) and from nginx with gzip on, on the same cores.
// Run under `taskset` is not needed: both servers are pinned to
// -server_cpus and wrk to -load_cpus.
#include <cstdio>
#include <filesystem>
#include <string>

#include "absl/strings/str_cat.h"
#include "dashlyn/server.h"
#include "runtime/flag.h"
#include "runtime/http/testing_server.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/net/testing_wrk.h"
#include "runtime/testing_env.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"

namespace {
void Print(const char* what, const rt::testutil::WrkFigures& f) {
  std::printf("wrk 16 connections, gzip'd 64 KiB file, %-10s %8.0f requests/s  p50 %-8s p99 %s\n", what, f.rps,
              f.p50.c_str(), f.p99.c_str());
}
}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  rt::FlagSet flags("dashlyn_static_benchmark");
  int seconds = 5;
  std::string server_cpus, load_cpus;
  flags.Int(&seconds, "seconds", 5, "seconds of each wrk run");
  flags.String(&server_cpus, "server_cpus", "0-3", "cores of the servers");
  flags.String(&load_cpus, "load_cpus", "4-7", "cores of wrk");
  flags.Parse(argc, argv);

  rt::testutil::TempDir tmp;
  std::string dir = tmp.path() + "/static";
  if (!rt::MkdirAll(dir).ok()) return 1;
  std::string text;
  for (int i = 0; text.size() < 64 * 1024; ++i) text += absl::StrCat("line ", i, " of the dashboard's static text\n");
  text.resize(64 * 1024);
  if (!rt::WriteFile(dir + "/file.txt", text).ok()) return 1;
  // nginx's workers run as another user: they must reach the file.
  std::filesystem::permissions(tmp.path(), std::filesystem::perms(0755));
  std::filesystem::permissions(dir, std::filesystem::perms(0755));

  // The pages' templates of the source tree (the routes parse them).
  std::string templates = rt::testutil::SourceDir() + "/dashlyn/templates";
  if (!std::filesystem::exists(templates)) templates = rt::testutil::BinaryDir() + "/../dashlyn/templates";
  dashlyn::server s({.staticDir = dir + "/", .templateDir = templates, .reloadTmpls = false, .load = {},
                     .clock = nullptr, .seed = 1});
  rt::testutil::LoopbackServer web(s.AsHandler());
  // The measured process's own cores.
  rt::Command pin({"taskset", "-pac", server_cpus, std::to_string(getpid())});
  std::string ignored;
  pin.CombinedOutput(&ignored).IgnoreError();
  Print("dashlyn:", rt::testutil::Wrk(load_cpus, web.base() + "/file.txt", seconds, 16, {"Accept-Encoding: gzip"}));

  std::filesystem::path ndir = std::filesystem::path(tmp.path()) / "nginx";
  std::filesystem::create_directories(ndir);
  rt::testutil::Nginx nginx(ndir, server_cpus,
                            "root " + dir + "; gzip on; gzip_types text/plain; gzip_min_length 0; gzip_comp_level 6;");
  if (nginx.ok()) {
    Print("nginx:", rt::testutil::Wrk(load_cpus, nginx.url("file.txt"), seconds, 16, {"Accept-Encoding: gzip"}));
  } else {
    std::printf("nginx did not start: no nginx figures\n");
  }
  return 0;
}
