// lorrin's command frame and its commands but push (see lorrin.h).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>
#include <map>
#include <thread>

#include "absl/strings/match.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "buildenv/buildenv.h"
#include "cmd/lorrin/lorrin.h"
#include "coordinator_instance.h"
#include "dashboard/hosts.h"
#include "dovazul/dovazul.h"
#include "envutil/envutil.h"
#include "internal/zubbers/zubbers.h"
#include "runtime/format.h"
#include "runtime/http/client.h"
#include "runtime/io.h"
#include "runtime/json/json.h"
#include "runtime/log.h"
#include "runtime/net/bridge.h"
#include "runtime/net/conn.h"
#include "runtime/process.h"
#include "runtime/status.h"
#include "settings/settings.h"
#include "taskling/client.h"
#include "taskling/filemode.h"
#include "taskling/remote.h"

namespace lorrin {

namespace {

// Runs the lorrin command line: Main registers the commands, parses the global flags, sets
// gBuildEnv and hands the words after the command name to the chosen function, which parses its
// own flags. Commands that act on an instance get their client from clientAndCondConf, which tells
// a leased name from a direct builder@address one. Usage errors exit at once with status 1; other
// failures come back as a status that Main prints, or end the process through Fatalf. Usage and
// progress text goes to standard error.
settings::Setting kSSHPort("lorrin.ssh_port", "2222", "port of the coordinator's SSH gateway");
settings::Setting kRepoService("lorrin.repo_service", "https://zu.source.zu.example",
                               "the repository service whose \"/zu/+archive/<rev>.tar.gz\" puttar --zurev fetches");

struct command {
  std::string name, des;
  std::function<absl::Status(const std::vector<std::string>&)> run;
};
// Created on first use and never deleted, so it stays usable while std::exit tears down static
// objects. Being a sorted map, it also fixes the order of the usage listing.
std::map<std::string, command>& commands() {
  static auto* m = new std::map<std::string, command>;
  return *m;
}

void registerCommand(const std::string& name, const std::string& des,
                     std::function<absl::Status(const std::vector<std::string>&)> run) {
  if (commands().count(name)) rt::log::Fatalf("duplicate registration of %s", name);
  commands()[name] = command{name, des, std::move(run)};
}

void registerCommands() {
  registerCommand("create", "create a taskling; with no args, list types of tasklings", create);
  registerCommand("destroy", "destroy a taskling", destroy);
  registerCommand("gettar", "extract a tar.gz from a taskling", getTar);
  registerCommand("list", "list active tasklings", list);
  registerCommand("ls", "list the contents of a directory on a taskling", ls);
  registerCommand("ping", "test whether a taskling is alive and reachable ", ping);
  registerCommand("push", "sync your ZUROOT directory to the taskling", push);
  registerCommand("put", "put files on a taskling", put);
  registerCommand("put14", "put Zu 1.4 in place", put14);
  registerCommand("puttar", "extract a tar.gz to a taskling", putTar);
  registerCommand("rdp", "RDP (Remote Desktop Protocol) to a Windows taskling", rdp);
  registerCommand("rm", "delete files or directories", rm);
  registerCommand("run", "run a command on a taskling", run);
  registerCommand("ssh", "ssh to a taskling", ssh);
}

rt::FlagSet* globalFlags() {
  static auto* fs = new rt::FlagSet("lorrin");
  return fs;
}

buildenv::Environment* gBuildEnv = nullptr;

[[noreturn]] void usage() {
  std::string out = "Usage of lorrin: lorrin [global-flags] <cmd> [cmd-flags]\n\nGlobal flags:\n";
  out += globalFlags()->Defaults();
  out += "Commands:\n\n";
  for (const auto& [name, c] : commands()) out += absl::StrFormat("  %-10s %s\n", name, c.des);
  std::fputs(out.c_str(), stderr);
  std::exit(1);
}

// Standard input, output and error as streams of their own (each on a
// duplicate of the descriptor, which the stream closes).
std::shared_ptr<rt::File> stdStream(int fd) {
  // Indexed by fd, so only 0, 1 and 2 are valid arguments.
  static const char* const kNames[] = {"/dev/stdin", "/dev/stdout", "/dev/stderr"};
  return std::make_shared<rt::File>(::dup(fd), kNames[fd]);
}

// Each call writes through a fresh duplicate that closes at the end of the statement, leaving the
// process's own descriptor open. Write errors are dropped.
void printStdout(const std::string& s) { stdStream(1)->Write(s).IgnoreError(); }
void printStderr(const std::string& s) { stdStream(2)->Write(s).IgnoreError(); }

// For commands that need only the client; conf must not be relied on, since a builder@address name
// leaves it unset.
absl::StatusOr<Selected> remoteClient(const std::string& name) { return clientAndCondConf(name, false); }

}  // namespace


buildenv::Environment* buildEnv() { return gBuildEnv; }

// Does not return: it exits with status 1. Callers count on that, because they index the words
// right after a count check that comes here on failure.
void commandUsage(const rt::FlagSet& fs, const std::vector<std::string>& usage) {
  std::string out;
  for (const auto& u : usage) out += u + "\n";
  out += fs.Defaults();
  printStderr(out);
  std::exit(1);
}

std::vector<std::string> parseCommandFlags(rt::FlagSet& fs, const std::vector<std::string>& usage,
                                           const std::vector<std::string>& args) {
  // The hook stays in fs after this function returns, so usage, which may be a temporary, is
  // copied, while fs is held by reference because the caller owns it.
  fs.SetUsage([&fs, usage] { commandUsage(fs, usage); });
  if (!fs.ParseArgs(args).ok()) commandUsage(fs, usage);
  return fs.Args();
}

// Resolves two forms of name. One without '@' is looked up among the coordinator's leases, and its
// builder configuration is filled in whatever withConf says. One with '@', such as
// linux-amd64@buildhost, is reached directly: builder linux-amd64, address buildhost:80. There the
// configuration is looked up only when withConf is set, so a caller that reads conf must pass
// true.
absl::StatusOr<Selected> clientAndCondConf(const std::string& name, bool withConf) {
  size_t at = name.find('@');
  if (at == std::string::npos) {
    RT_ASSIGN_OR_RETURN(taskling::CoordinatorClient cc, taskling::NewCoordinatorClientFromFlags());
    RT_ASSIGN_OR_RETURN(std::vector<taskling::RemoteTaskling> leases, cc.RemoteTasklings());
    // Points into leases, which stays unchanged for as long as the pointer is used. An unknown
    // name is an error before a client is asked for.
    const taskling::RemoteTaskling* found = nullptr;
    for (const auto& l : leases) {
      if (l.Name == name) found = &l;
    }
    if (!found) return rt::Errorf("unknown builder %s", rt::Quote(name));
    RT_ASSIGN_OR_RETURN(auto tc, cc.NamedTaskling(name));
    auto it = dashboard::Builders().find(found->BuilderType);
    if (it == dashboard::Builders().end()) {
      rt::log::Fatalf("Builder type %s not known to this lorrin binary. Update your lorrin binary. TODO: teach "
                      "lorrin to fetch build configs from the server (Issue 30929)",
                      rt::Quote(found->BuilderType));
    }
    return Selected{tc, it->second};
  }
  std::string builder = name.substr(0, at), addr = name.substr(at + 1);
  Selected s;
  if (withConf) {
    auto it = dashboard::Builders().find(builder);
    if (it == dashboard::Builders().end()) {
      return rt::Errorf("unknown builder type %s (name %s)", rt::Quote(builder), rt::Quote(name));
    }
    s.conf = it->second;
  }
  // A colon anywhere counts as a port, so buildhost:8080 is kept as it is.
  if (addr.find(':') == std::string::npos) addr += ":80";
  s.client = taskling::NewClient(addr, taskling::NoKeyPair());
  return s;
}

// --- create, destroy, list, ping ---

namespace {

struct builderType {
  std::string Name;
  bool IsReverse = false;
  int64_t ExpectNum = 0;
};
struct builderInfo {
  std::string HostType;
};
struct hostInfo {
  bool IsReverse = false;
  int64_t ExpectNum = 0;
  std::string ContainerImage, VMImage;
};
struct buildersDoc {
  std::map<std::string, builderInfo> Builders;
  std::map<std::string, hostInfo> Hosts;
};
RT_JSON_RECORD(builderInfo, Field("HostType", &R::HostType));
RT_JSON_RECORD(hostInfo, Field("IsReverse", &R::IsReverse), Field("ExpectNum", &R::ExpectNum),
               Field("ContainerImage", &R::ContainerImage), Field("VMImage", &R::VMImage));
RT_JSON_RECORD(buildersDoc, Field("Builders", &R::Builders), Field("Hosts", &R::Hosts));

// Fetches the builder list from the coordinator and joins each builder with its host type's entry.
// It returns only on success; a failed request, an answer other than 200 or bad JSON is fatal, so
// create's usage can loop over the result without checks.
std::vector<builderType> builders() {
  const std::string url = "https://" + zuinfra::ProdCoordinatorHost() + "/builders?mode=json";
  auto resp = rt::http::DefaultClient().Get(rt::Background(), url);
  if (!resp.ok()) rt::log::Fatalf("%s", std::string(resp.status().message()));
  auto body = (*resp)->ReadBody();
  // The status is tested before the body's own error, so an HTTP error is reported as such and not
  // as a decoding failure.
  if ((*resp)->status_code != 200) rt::log::Fatalf("fetching builder types: %s", (*resp)->status);
  buildersDoc doc;
  absl::Status s = body.ok() ? rt::json::Unmarshal(*body, &doc) : body.status();
  if (!s.ok()) rt::log::Fatalf("decoding builder types: %s", std::string(s.message()));
  std::vector<builderType> out;
  for (const auto& [name, b] : doc.Builders) {
    if (absl::StartsWith(name, "misc-compile")) continue;
    auto h = doc.Hosts.find(b.HostType);
    if (h == doc.Hosts.end()) continue;
    // Keeps a builder only if its host has some way to provide a taskling: a reverse machine, a
    // container image or a VM image.
    if (h->second.IsReverse || !h->second.ContainerImage.empty() || !h->second.VMImage.empty()) {
      out.push_back(builderType{name, h->second.IsReverse, h->second.ExpectNum});
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return out;
}

}  // namespace

// Prints the new instance's name alone on standard output, while the progress lines go to standard
// error, so a script can capture the name.
absl::Status create(const std::vector<std::string>& args) {
  rt::FlagSet fs("create");
  bool status = true;
  fs.Bool(&status, "status", true, "print regular status updates while waiting");
  // Prints the syntax before calling builders, which goes to the network and may end the process;
  // the flags have been shown by then. out is cleared so that the first part is not printed twice.
  // Does not return.
  auto typesUsage = [&fs] {
    std::string out = "create usage: lorrin create [create-opts] <type>\n" + fs.Defaults() + "\nValid types:\n";
    printStderr(out);
    out.clear();
    for (const auto& bt : builders()) {
      std::string remark;
      if (bt.IsReverse) {
        // An ExpectNum of 5 gives "   [limited capacity: 5 machines]"; with zero or less no number
        // is shown.
        remark = bt.ExpectNum > 0 ? absl::StrFormat("   [limited capacity: %d machines]", bt.ExpectNum)
                                  : "   [limited capacity]";
      }
      out += absl::StrFormat("  * %s%s\n", bt.Name, remark);
    }
    printStderr(out);
    std::exit(1);
  };
  fs.SetUsage(typesUsage);
  if (!fs.ParseArgs(args).ok()) typesUsage();
  if (fs.NArg() != 1) typesUsage();
  const std::string builder = fs.Arg(0);
  const absl::Time start = absl::Now();
  auto cc = taskling::NewCoordinatorClientFromFlags();
  if (!cc.ok()) return rt::Errorf("failed to create coordinator client: %s", std::string(cc.status().message()));
  // The callback uses start, status and builder by reference, so it must not run after create has
  // returned. A message from the coordinator replaces the queue line.
  auto tc = cc->CreateTasklingWithStatus(builder, [&](const types::TasklingWaitStatus& st) {
    if (!status) return;
    if (!st.Message.empty()) {
      printStderr(absl::StrFormat("# %s\n", st.Message));
      return;
    }
    // Adding 500 ms before cutting to whole seconds rounds to the nearest one: 2.6 s becomes 3.1
    // and shows as 3, while 2.4 s becomes 2.9 and shows as 2.
    printStderr(absl::StrFormat("# still creating %s after %s; %d requests ahead of you\n", builder,
                                rt::FormatDuration(absl::Seconds(absl::ToInt64Seconds(absl::Now() - start + absl::Milliseconds(500)))), st.Ahead));
  });
  if (!tc.ok()) return rt::Errorf("failed to create taskling: %s", std::string(tc.status().message()));
  printStdout((*tc)->RemoteName() + "\n");
  return absl::OkStatus();
}

absl::Status destroy(const std::vector<std::string>& args) {
  rt::FlagSet fs("destroy");
  auto words = parseCommandFlags(fs, {"destroy usage: lorrin destroy <instance>"}, args);
  if (words.size() != 1) commandUsage(fs, {"destroy usage: lorrin destroy <instance>"});
  RT_ASSIGN_OR_RETURN(Selected s, remoteClient(words[0]));
  if (s.client->RemoteName().empty()) {
    // A direct agent: asked to halt; one that no longer answers is gone anyway.
    return s.client->Close();
  }
  // A lease ends only when the coordinator says so.
  rt::http::Request req = rt::http::NewRequest(rt::Background(), "POST", s.client->URL() + "/halt");
  return s.client->DoOK(std::move(req));
}

absl::Status list(const std::vector<std::string>& args) {
  rt::FlagSet fs("list");
  auto words = parseCommandFlags(fs, {"list usage: lorrin list"}, args);
  if (!words.empty()) commandUsage(fs, {"list usage: lorrin list"});
  auto cc = taskling::NewCoordinatorClientFromFlags();
  if (!cc.ok()) rt::log::Fatalf("%s", std::string(cc.status().message()));
  auto leases = cc->RemoteTasklings();
  if (!leases.ok()) rt::log::Fatalf("%s", std::string(leases.status().message()));
  // Taken once, so the times left in all rows are measured from the same moment.
  const absl::Time now = absl::Now();
  for (const auto& l : *leases) {
    printStdout(absl::StrFormat("%s\t%s\t%s\texpires in %s\n", l.Name, l.BuilderType, l.HostType,
                                rt::FormatDuration(l.Expires - now)));
  }
  return absl::OkStatus();
}

// The WorkDir call is the test itself: without --status, success prints nothing and is seen only
// in the exit status 0.
absl::Status ping(const std::vector<std::string>& args) {
  rt::FlagSet fs("ping");
  bool status = false;
  fs.Bool(&status, "status", false, "print taskling status");
  const std::vector<std::string> u = {"ping usage: lorrin ping [--status] <instance>"};
  auto words = parseCommandFlags(fs, u, args);
  if (words.size() != 1) commandUsage(fs, u);
  RT_ASSIGN_OR_RETURN(Selected s, remoteClient(words[0]));
  RT_ASSIGN_OR_RETURN(std::string wd, s.client->WorkDir(rt::Background()));
  if (!status) return absl::OkStatus();
  printStdout(absl::StrFormat("workdir: %s\n", wd));
  RT_ASSIGN_OR_RETURN(taskling::Status st, s.client->GetStatus(rt::Background()));
  printStdout(absl::StrFormat("status: {Version:%d}\n", st.Version));
  return absl::OkStatus();
}

// --- file commands ---

absl::Status put(const std::vector<std::string>& args) {
  rt::FlagSet fs("put");
  std::string modeFlag;
  fs.String(&modeFlag, "mode", "", "Unix file mode (octal); default to source file mode");
  const std::vector<std::string> u = {
      "put usage: lorrin put [put-opts] <taskling-name> <source or '-' for stdin> [destination]"};
  auto words = parseCommandFlags(fs, u, args);
  if (words.size() != 2 && words.size() != 3) commandUsage(fs, u);
  RT_ASSIGN_OR_RETURN(Selected s, remoteClient(words[0]));
  const std::string src = words[1];
  std::string dest = words.size() == 3 ? words[2] : "";
  std::shared_ptr<rt::Reader> content;
  // Stands for standard input when --mode is absent, as that branch has no file whose mode it
  // could copy.
  uint32_t mode = 0666;
  if (src == "-") {
    if (dest.empty()) return rt::Errorf("must specify destination file name when source is standard input");
    content = stdStream(0);
  } else {
    auto f = rt::File::Open(src);
    if (!f.ok()) return f.status();
    if (modeFlag.empty()) {
      struct stat st;
      // Asks the open descriptor rather than the path, so mode and content come from the same file
      // even if the path is replaced meanwhile.
      if (::fstat((*f)->fd(), &st) != 0) return rt::ErrnoError(errno, "stat " + src);
      mode = taskling::filemode::ModeFromStat(st);
    }
    content = std::shared_ptr<rt::File>(std::move(*f));
    if (dest.empty()) {
      // The last path part names the destination: build/out/a.txt gives a.txt. Empty parts are
      // skipped, so a trailing slash does no harm; a source of "/" leaves no parts and is used
      // whole.
      std::vector<std::string> parts = absl::StrSplit(src, '/', absl::SkipEmpty());
      dest = parts.empty() ? src : parts.back();
    }
  }
  if (!modeFlag.empty()) {
    uint64_t m = 0;
    bool ok = !modeFlag.empty();
    for (char c : modeFlag) {
      // The size test comes before the multiplication: above UINT64_MAX / 8 a further octal digit
      // would overflow. For "755", m goes 7, 61, 493, which is octal 755.
      if (c < '0' || c > '7' || m > (UINT64_MAX >> 3)) {
        ok = false;
        break;
      }
      m = m * 8 + static_cast<uint64_t>(c - '0');
    }
    if (!ok) return rt::Errorf("strconv.ParseInt: parsing %s: invalid syntax", rt::Quote(modeFlag));
    mode = static_cast<uint32_t>(m);
    if (mode & taskling::filemode::kModeType) return rt::Errorf("bad mode: %s", taskling::filemode::ModeString(mode));
  }
  return s.client->Put(rt::Background(), content, dest, mode);
}

// Sends an archive from one of three sources: a URL, a local file or standard input. --zurev is
// turned into a URL first and so shares that path.
absl::Status putTar(const std::vector<std::string>& args) {
  rt::FlagSet fs("puttar");
  std::string zurev, dir, url;
  fs.String(&zurev, "zurev", "",
            "If non-empty, git hash to download from gerrit and put to the taskling. e.g. 886b02d705ff for Zu "
            "1.4.1. This just maps to the --URL flag, so the two options are mutually exclusive.");
  fs.String(&dir, "dir", "", "relative directory from taskling's work dir to extra tarball into");
  fs.String(&url, "url", "", "URL of tarball, instead of provided file.");
  const std::vector<std::string> u = {
      "puttar usage: lorrin puttar [put-opts] <taskling-name> [tar.gz file or '-' for stdin]"};
  auto words = parseCommandFlags(fs, u, args);
  if (words.size() != 1 && words.size() != 2) commandUsage(fs, u);
  if (!zurev.empty()) {
    if (!url.empty()) {
      printStderr("--zurev and --url are mutually exclusive\n");
      commandUsage(fs, u);
    }
    url = kRepoService.Get() + "/zu/+archive/" + zurev + ".tar.gz";
  }
  RT_ASSIGN_OR_RETURN(Selected s, remoteClient(words[0]));
  if (!url.empty()) {
    if (words.size() != 1) commandUsage(fs, u);
    RT_RETURN_IF_ERROR(s.client->PutTarFromURL(rt::Background(), url, dir));
    // Only a --zurev fetch gets the extra step: a second archive holding just VERSION, with text
    // such as "devel 886b02d705ff", is put into the same dir after the sources have succeeded.
    if (zurev.empty()) return absl::OkStatus();
    dovazul::FileList fl;
    const std::string v = "devel " + zurev;
    dovazul::TarHeader h;
    h.name = "VERSION";
    h.mode = 0644;
    fl.AddRegular(h, static_cast<int64_t>(v.size()), std::make_shared<dovazul::StringReaderAt>(v));
    std::shared_ptr<rt::ReadCloser> tgz = fl.TarGz();
    absl::Status st = s.client->PutTar(rt::Background(), tgz, dir);
    tgz->Close().IgnoreError();
    return st;
  }
  std::shared_ptr<rt::Reader> in;
  if (words.size() == 1 || words[1] == "-") {
    in = stdStream(0);
  } else {
    auto f = rt::File::Open(words[1]);
    if (!f.ok()) return f.status();
    in = std::shared_ptr<rt::File>(std::move(*f));
  }
  return s.client->PutTar(rt::Background(), in, dir);
}

absl::Status put14(const std::vector<std::string>& args) {
  rt::FlagSet fs("put14");
  const std::vector<std::string> u = {"put14 usage: lorrin put14 <taskling-name>"};
  auto words = parseCommandFlags(fs, u, args);
  if (words.size() != 1) commandUsage(fs, u);
  // Passes true because the bootstrap URL is read from the builder configuration, which a
  // builder@address name would otherwise lack.
  RT_ASSIGN_OR_RETURN(Selected s, clientAndCondConf(words[0], true));
  const std::string url = s.conf->ZuBootstrapURL(*buildEnv());
  // A builder without a bootstrap URL is not an error: the command says so and succeeds.
  if (url.empty()) {
    printStdout(absl::StrFormat("No ZuBootstrapURL defined for %s; ignoring. (may be baked into image)\n",
                                rt::Quote(words[0])));
    return absl::OkStatus();
  }
  return s.client->PutTarFromURL(rt::Background(), url, "zu1.4");
}

absl::Status getTar(const std::vector<std::string>& args) {
  rt::FlagSet fs("gettar");
  std::string dir;
  fs.String(&dir, "dir", "", "relative directory from taskling's work dir to tar up");
  const std::vector<std::string> u = {"gettar usage: lorrin gettar [get-opts] <taskling-name>"};
  auto words = parseCommandFlags(fs, u, args);
  if (words.size() != 1) commandUsage(fs, u);
  RT_ASSIGN_OR_RETURN(Selected s, remoteClient(words[0]));
  RT_ASSIGN_OR_RETURN(auto tgz, s.client->GetTar(rt::Background(), dir));
  // The archive itself goes to standard output, so any other text printed there would corrupt it.
  auto out = stdStream(1);
  auto n = rt::Copy(*out, *tgz);
  // Closed before the result is returned, after a failed copy too; only the copy's own error is
  // reported.
  tgz->Close().IgnoreError();
  return n.status();
}

absl::Status ls(const std::vector<std::string>& args) {
  rt::FlagSet fs("ls");
  bool recursive = false, digest = false;
  std::string skip;
  fs.Bool(&recursive, "R", false, "recursive");
  fs.Bool(&digest, "d", false, "get file digests");
  fs.String(&skip, "skip", "", "comma-separated list of relative directories to skip (use forward slashes)");
  const std::vector<std::string> u = {"ls usage: lorrin ls <instance> [-R] [dir]"};
  auto words = parseCommandFlags(fs, u, args);
  if (words.size() != 1 && words.size() != 2) commandUsage(fs, u);
  RT_ASSIGN_OR_RETURN(Selected s, remoteClient(words[0]));
  taskling::ListDirOpts o;
  o.Recursive = recursive;
  o.Digest = digest;
  o.Skip = absl::StrSplit(skip, ',');
  const std::string dir = words.size() == 2 ? words[1] : ".";
  return s.client->ListDir(rt::Background(), dir, o,
                           [](const taskling::DirEntry& e) { printStdout(e.String() + "\n"); });
}

absl::Status rm(const std::vector<std::string>& args) {
  rt::FlagSet fs("rm");
  const std::vector<std::string> u = {"rm usage: lorrin rm <instance> <file-or-dir>+",
                                      "          lorrin rm <instance> .  (to delete everything)"};
  auto words = parseCommandFlags(fs, u, args);
  if (words.size() < 2) commandUsage(fs, u);
  RT_ASSIGN_OR_RETURN(Selected s, remoteClient(words[0]));
  return s.client->RemoveAll(rt::Background(), std::vector<std::string>(words.begin() + 1, words.end()));
}

// --- run, ssh, rdp ---

absl::Status run(const std::vector<std::string>& args) {
  rt::FlagSet fs("run");
  bool system = false, debug = false, firewall = false;
  std::vector<std::string> env;
  std::string path, dir, builderEnv;
  fs.Bool(&system, "system", false,
          "run inside the system, and not inside the workdir; this is implicit if cmd starts with '/'");
  fs.Bool(&debug, "debug", false, "write debug info about the command's execution before it begins");
  // An empty value is ignored; any other must contain '='. Each accepted value is appended, so
  // repeated flags add up in order.
  fs.Func("e",
          "Environment variable KEY=value. The -e flag may be repeated multiple times to add multiple things to "
          "the environment.",
          [&env](const std::string& v) -> absl::Status {
            if (v.empty()) return absl::OkStatus();
            if (v.find('=') == std::string::npos) {
              return rt::Errorf("-e argument %s doesn't contains an '=' sign.", rt::Quote(v));
            }
            env.push_back(v);
            return absl::OkStatus();
          });
  fs.Bool(&firewall, "firewall", false,
          "Enable outbound firewall on machine. This is on by default on many builders (where supported) but "
          "disabled by default on lorrin for ease of debugging. Once any command has been run with the -firewall "
          "flag on, it's on for the lifetime of that lorrin instance.");
  fs.String(&path, "path", "",
            "Comma-separated list of ExecOpts.Path elements. The special string 'EMPTY' means to run without any "
            "$PATH. The empty string (default) does not modify the $PATH. Otherwise, the following expansions "
            "apply: the string '$PATH' expands to the current PATH element(s), the substring '$WORKDIR' expands "
            "to the taskling's temp workdir.");
  fs.String(&dir, "dir", "",
            "Directory to run from. Defaults to the directory of the command, or the work directory if -system is "
            "true.");
  fs.String(&builderEnv, "builderenv", "",
            "Optional alternate builder to act like. Must share the same underlying taskling host type, or it's "
            "an error. For instance, linux-amd64-race or linux-386-387 are compatible with linux-amd64, but "
            "openbsd-amd64 and openbsd-386 are different hosts.");
  const std::vector<std::string> u = {"run usage: lorrin run [run-opts] <instance> <cmd> [args...]"};
  auto words = parseCommandFlags(fs, u, args);
  if (words.size() < 2) commandUsage(fs, u);
  RT_ASSIGN_OR_RETURN(Selected s, clientAndCondConf(words[0], true));
  std::shared_ptr<const dashboard::BuildConfig> conf = s.conf;
  if (!builderEnv.empty()) {
    auto it = dashboard::Builders().find(builderEnv);
    if (it == dashboard::Builders().end()) return rt::Errorf("unknown --builderenv=%s builder value", rt::Quote(builderEnv));
    // Acting as another builder changes the environment, not the machine, so both must have the
    // same host type.
    if (it->second->HostConfig().HostType != s.conf->HostConfig().HostType) {
      return rt::Errorf("--builderEnv=%s has host type %s, which is not compatible with the named taskling's host "
                        "type %s",
                        rt::Quote(builderEnv), rt::Quote(it->second->HostConfig().HostType),
                        rt::Quote(s.conf->HostConfig().HostType));
    }
    conf = it->second;
  }
  const std::string cmd = words[1];
  taskling::ExecOpts o;
  auto out = stdStream(1);
  // Exec gets a bare pointer, so out must live until the call has returned.
  o.Output = out.get();
  o.Dir = dir;
  o.Args.assign(words.begin() + 2, words.end());
  // Three cases: "EMPTY" assigns an empty list, other text assigns its comma-separated parts, and
  // an empty flag leaves o.Path as constructed. The flag's help promises different results for the
  // first and the last, so they must not be merged.
  if (path == "EMPTY") {
    o.Path = std::vector<std::string>{};
  } else if (!path.empty()) {
    o.Path = std::vector<std::string>(absl::StrSplit(path, ','));
  }
  // Set on each run, to false without --firewall, and placed after the builder's variables and the
  // -e ones.
  env.push_back(std::string("ZU_DISABLE_OUTBOUND_NETWORK=") + (firewall ? "true" : "false"));
  std::vector<std::string> all = conf->Env();
  all.insert(all.end(), env.begin(), env.end());
  // Passes true for Windows, where variable names ignore case, so that Path and PATH name the same
  // variable.
  o.ExtraEnv = envutil::Dedup(conf->ZUOS() == "windows", all);
  // An absolute command such as /bin/ls implies --system; without a leading slash the flag alone
  // decides.
  o.SystemLevel = system || absl::StartsWith(cmd, "/");
  o.Debug = debug;
  // Two results: execErr means the command could not be carried out and is wrapped with its name,
  // while remoteErr is returned as it is, as the command's own outcome. execErr is tested first.
  auto [remoteErr, execErr] = s.client->Exec(rt::Background(), cmd, o);
  if (!execErr.ok()) return rt::Errorf("Error trying to execute %s: %s", cmd, std::string(execErr.message()));
  return remoteErr;
}

// Replaces this process with the local ssh client, aimed at the coordinator's gateway. The user
// part of the target carries the instance name, with "mutable-" in front when the flag is given.
absl::Status ssh(const std::vector<std::string>& args) {
  rt::FlagSet fs("ssh");
  bool mutableHost = false;
  fs.Bool(&mutableHost, "i-will-not-break-the-host", false,
          "required for older host configs with reused filesystems; using this says that you are aware that your "
          "changes to the machine's root filesystem affect future builds. This is a no-op for the newer, safe host "
          "configs.");
  const std::vector<std::string> u = {"ssh usage: lorrin ssh <instance>"};
  auto words = parseCommandFlags(fs, u, args);
  if (words.size() != 1) commandUsage(fs, u);
  const std::string name = words[0];
  // The client is dropped; the call serves to reject an unknown instance before ssh starts.
  RT_RETURN_IF_ERROR(remoteClient(name).status());
  std::vector<std::string> fields = absl::StrSplit(name, '-');
  // The second dash-separated part is taken as the user: user-gopher-linux-amd64-0 gives gopher. A
  // name without a dash gives an empty string.
  const std::string lorrinUser = fields.size() > 1 ? fields[1] : "";
  const std::string handle = zubbers::GitHubOfLorrinUser(lorrinUser);
  const std::string sshUser = (mutableHost ? "mutable-" : "") + name;
  std::string host = zuinfra::ProdCoordinatorHost(), port;
  // On failure host is set again, so that it does not depend on what the call left there.
  if (!rt::net::SplitHostPort(host, &host, &port).ok()) host = zuinfra::ProdCoordinatorHost();
  auto sshPath = rt::LookPath("ssh");
  // A missing ssh binary is only logged at first, so the command line below is still printed
  // before the error is returned.
  if (!sshPath.ok()) rt::log::Printf("No 'ssh' binary found in path so can't run:");
  printStdout(absl::StrCat("$ ssh -p ", kSSHPort.Get(), " ", sshUser, "@", host, " # auth using https://github.com/",
                           handle, ".keys\n"));
  if (!sshPath.ok()) return rt::Errorf("cannot run ssh: %s", std::string(sshPath.status().message()));
  const std::string target = sshUser + "@" + host;
  const std::string portText = kSSHPort.Get();
  // argv points into portText and target, so both must stay alive until execv, which also needs
  // the closing nullptr.
  std::vector<char*> argv = {const_cast<char*>("ssh"), const_cast<char*>("-p"), const_cast<char*>(portText.c_str()),
                             const_cast<char*>(target.c_str()), nullptr};
  ::execv(sshPath->c_str(), argv.data());
  // Reached only when execv fails, as a successful one does not return.
  return rt::ErrnoError(errno, "exec " + *sshPath);
}

absl::Status rdp(const std::vector<std::string>& args) {
  rt::FlagSet fs("rdp");
  std::string listen;
  fs.String(&listen, "listen", "localhost:3389", "local address to listen on");
  const std::vector<std::string> u = {"rdp usage: lorrin rdp [--listen=...] <instance>"};
  auto words = parseCommandFlags(fs, u, args);
  if (words.size() != 1) commandUsage(fs, u);
  RT_ASSIGN_OR_RETURN(Selected s, remoteClient(words[0]));
  RT_ASSIGN_OR_RETURN(auto ln, rt::net::Listen("tcp", listen));
  rt::log::Printf("Listening on %s to proxy RDP.", ln->Addr());
  std::shared_ptr<taskling::Client> tc = s.client;
  // Ends only when Accept fails. Each connection gets its own thread, so sessions run side by
  // side.
  for (;;) {
    auto c = ln->Accept();
    if (!c.ok()) return c.status();
    rt::net::ConnPtr local = std::move(*c);
    // Detached, so it must own what it uses: tc and local are shared pointers captured by value,
    // not references to the loop's variables.
    std::thread([tc, local] {
      const std::string prefix = local->RemoteAddr() + ": ";
      rt::log::Printf("%saccepted connection, dialing taskling via coordinator proxy...", prefix);
      auto remote = tc->ProxyTCP(3389);
      if (!remote.ok()) {
        local->Close().IgnoreError();
        rt::log::Printf("%sfailed to connect to taskling via coordinator: %s", prefix,
                        std::string(remote.status().message()));
        return;
      }
      rt::log::Printf("%sconnected to taskling; proxying data.", prefix);
      rt::Event ended;
      rt::net::Bridge(local, *remote, [&ended] { ended.Fire(); }).IgnoreError();
      // ended lives on this thread's stack and the callback refers to it; waiting here keeps it
      // alive until the bridge reports its end.
      ended.Wait();
      rt::log::Printf("%sclosing RDP connection", prefix);
    }).detach();
  }
}

}  // namespace lorrin

namespace lorrin {

// The order matters: the flags are registered before parsing, and FromFlags runs after it. A parse
// error, a missing command or an unknown one ends in usage, which exits with 1. A failing command
// also gives 1, and success gives 0.
int Main(int argc, char** argv) {
  rt::FlagSet* fs = globalFlags();
  taskling::RegisterFlags(fs);
  registerCommands();
  fs->SetUsage([] { usage(); });
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!fs->ParseArgs(args).ok()) usage();
  gBuildEnv = buildenv::FromFlags();
  if (fs->NArg() == 0) usage();
  const std::string name = fs->Arg(0);
  auto it = commands().find(name);
  if (it == commands().end()) {
    printStderr(absl::StrFormat("Unknown command %s\n", rt::Quote(name)));
    usage();
  }
  std::vector<std::string> rest(fs->Args().begin() + 1, fs->Args().end());
  absl::Status s = it->second.run(rest);
  if (!s.ok()) {
    printStderr(absl::StrFormat("Error running %s: %s\n", name, std::string(s.message())));
    return 1;
  }
  return 0;
}

}  // namespace lorrin
