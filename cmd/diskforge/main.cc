// diskforge turns a container image into a bootable disk image for the
// cloud VM service: a raw disk with one ext4 partition holding the
// container's file system and the kernel and GRUB boot files, packed as a
// sparse-aware tar.gz (or, with -justraw, left raw for a local try under
// QEMU). It runs as root on a machine with Docker and the network block
// device driver; child processes do the work, in order, and a failure
// undoes what was made (the cleanup stack) and exits 1.
//
//   diskforge -image=zuorg/linux-x86-std -out=image.tar.gz
//
// The root password of the image is the setting "diskforge.root_password";
// it reaches chpasswd only on its standard input.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_replace.h"
#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "re2/re2.h"
#include "runtime/context.h"
#include "runtime/digest.h"
#include "runtime/flag.h"
#include "runtime/format.h"
#include "runtime/http/client.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/task.h"
#include "settings/settings.h"

namespace {

settings::String kRootPassword("diskforge.root_password", "",
                               "root password of the images made (required; given by the operator)");
settings::String kBootURL(
    "diskforge.boot_url",
    "https://storage.qcloudapis.example/zu-builder-data.example/boot-linux-3.16-0.bpo.3-amd64.tar.gz",
    "address of the kernel and GRUB boot-files archive");
settings::String kBootSHA256("diskforge.boot_sha256", "",
                             "SHA-256 (hex) the boot-files archive must have (required)");
settings::String kDNSResolver("diskforge.dns_resolver", "192.0.2.53", "DNS resolver the images' resolv.conf names");
settings::String kProcMounts("diskforge.proc_mounts", "/proc/mounts", "the mount table read");
settings::String kProcPartitions("diskforge.proc_partitions", "/proc/partitions", "the partition table read");
settings::String kFdisk("diskforge.fdisk", "/sbin/fdisk", "the fdisk program");
settings::String kIssueFile("diskforge.issue_file", "/etc/issue",
                            "banner file of this machine that heads the images' /etc/issue");
settings::Duration kPartitionWait("diskforge.partition_wait", absl::Seconds(5),
                                  "how long to wait for the new partition to appear", absl::Milliseconds(1));

constexpr char kDevice[] = "/dev/nbd0";
constexpr char kPartition[] = "/dev/nbd0p1";
constexpr char kPlaceholderUUID[] = "906181f7-4e10-4a4e-8fd8-43b20ec980ff";
// The boot-files archive is a kernel and GRUB; anything larger is not it.
constexpr int64_t kMaxBootArchive = int64_t{1} << 30;

const char* const kDeps[] = {"docker", "dumpe2fs", "fallocate", "grub-install", "mkfs.ext4", "modprobe",
                             "mount",  "qemu-nbd", "rm",        "tar",          "umount"};

// Actions undoing what the run made, newest last.
std::vector<std::function<void()>> cleanups;

[[noreturn]] void failNow(const std::string& msg) {
  rt::log::Print(msg);
  while (!cleanups.empty()) {
    auto f = std::move(cleanups.back());
    cleanups.pop_back();
    f();
  }
  std::exit(1);
}

template <typename... Args>
[[noreturn]] void failf(const absl::FormatSpec<Args...>& format, const Args&... args) {
  failNow(absl::StrFormat(format, args...));
}

// Runs a command for a cleanup: errors and output are dropped.
void quietly(const std::vector<std::string>& argv) {
  rt::Command c(argv);
  c.Run().IgnoreError();
}

// Runs command with args (input on its standard input when given),
// collecting its output; fails the run when it does not succeed.
void runWith(rt::Reader* input, const std::string& command, const std::vector<std::string>& args) {
  rt::log::Printf("Running %s %s", command, rt::FormatList(args));
  std::vector<std::string> argv = {command};
  argv.insert(argv.end(), args.begin(), args.end());
  rt::Command c(argv);
  c.stdin_reader = input;
  std::string out;
  if (auto s = c.CombinedOutput(&out); !s.ok()) {
    failf("Error running %s %s: %s, %s", command, rt::FormatList(args), s.message(), out);
  }
}

void run(const std::string& command, const std::vector<std::string>& args) { runWith(nullptr, command, args); }
void pipeInto(rt::Reader& r, const std::string& command, const std::vector<std::string>& args) {
  runWith(&r, command, args);
}

std::string slurpFile(const std::string& path) {
  auto b = rt::ReadFile(path);
  if (!b.ok()) failf("Failed to read %s: %s", path, b.status().message());
  return *b;
}

void writeFile(const std::string& path, const std::string& contents) {
  if (auto s = rt::WriteFile(path, contents, 0644); !s.ok()) failf("writeFile %s: %s", path, s.message());
}

// The boot-files archive, checked against the pinned digest before any of
// it reaches tar (which unpacks it as root into the image).
std::string fetchBootFiles(const std::string& url) {
  const std::string want = absl::AsciiStrToLower(kBootSHA256.Get());
  rt::http::Client client;
  auto resp = client.Get(rt::Background(), url);
  if (!resp.ok()) failf("Get %s: %s", url, resp.status().message());
  if ((*resp)->status_code != 200) failf("Get %s: %s", url, (*resp)->status);
  auto body = rt::ReadAllAtMost(*(*resp)->body, kMaxBootArchive);
  (*resp)->body->Close().IgnoreError();
  if (!body.ok()) failf("Get %s: %s", url, body.status().message());
  if (static_cast<int64_t>(body->size()) > kMaxBootArchive) failf("Get %s: larger than %d bytes", url, kMaxBootArchive);
  const std::string got = rt::DigestHex(rt::DigestKind::kSHA256, *body);
  if (got != want) failf("Get %s: SHA-256 %s, want %s", url, got, want);
  return *body;
}

bool missingDep(const char* name) { return !rt::LookPath(name).ok(); }

void checkDeps() {
  std::vector<std::string> missing;
  for (const char* d : kDeps) {
    if (missingDep(d)) missing.push_back(d);
  }
  if (!missing.empty()) failf("Missing dependency programs: %s", rt::FormatList(missing));
}

std::string filesystemUUID() {
  rt::Command c({"dumpe2fs", kPartition});
  std::string out;
  if (auto s = c.Output(&out); !s.ok()) failf("dumpe2fs: %s", s.message());
  std::string uuid;
  if (!RE2::PartialMatch(out, R"(Filesystem UUID:\s+(\S+))", &uuid)) failf("failed to find filesystem UUID");
  return uuid;
}

// Output of a command whose failure is reported as "<what>: %v, %s".
std::string outputOf(const std::vector<std::string>& argv, const char* what) {
  rt::Command c(argv);
  std::string out;
  if (auto s = c.CombinedOutput(&out); !s.ok()) failf("%s: %s, %s", what, s.message(), out);
  return std::string(absl::StripAsciiWhitespace(out));
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  rt::FlagSet flags("diskforge");
  int gb = 2;
  std::string disk, image, out;
  bool justRaw = false;
  flags.Int(&gb, "gb", 2, "size of raw disk, in gigabytes");
  flags.String(&disk, "disk", "disk.raw", "temporary raw disk file to create and delete");
  flags.String(&image, "image", "", "Docker image to convert. Required.");
  flags.String(&out, "out", "image.tar.gz", "QCE output .tar.gz image file to create");
  flags.Bool(&justRaw, "justraw", false, "If true, stop after preparing the raw file, but before creating the tar.gz");
  flags.Parse(argc, argv);

  if (image.empty()) failf("Missing required --image Docker image flag.");
  if (out.empty()) failf("Missing required --out flag");
  // Before anything is made: the run needs root throughout.
  if (::geteuid() != 0) failf("this tool requires root. Re-run with sudo.");
  const std::string password = kRootPassword.Get();
  if (password.empty()) failf("Missing required diskforge.root_password setting");
  if (kBootSHA256.Get().empty()) failf("Missing required diskforge.boot_sha256 setting");
  if (absl::StrContains(slurpFile(kProcMounts.Get()), "nbd0p1")) {
    failf("/proc/mounts shows nbd0p1 already mounted. Unmount that first.");
  }
  checkDeps();

  auto mnt = rt::MakeTempDir("diskforge");
  if (!mnt.ok()) failf("Failed to create mount temp dir: %s", mnt.status().message());
  const std::string mp = *mnt;
  cleanups.push_back([mp] { rt::RemoveAll(mp).IgnoreError(); });

  const std::string container = outputOf({"docker", "run", "-d", image, "/bin/true"}, "Error creating container to snapshot");
  // The container only serves the export; it goes on every way out.
  cleanups.push_back([container] { quietly({"docker", "rm", "-f", container}); });

  run("modprobe", {"nbd"});
  if (absl::StrContains(slurpFile(kProcPartitions.Get()), "nbd0")) {
    failf(
        "Looks like /dev/nbd0 is already in use. Maybe a previous run failed in the middle? Try sudo qemu-nbd -d "
        "/dev/nbd0");
  }
  struct stat st;
  if (::stat(disk.c_str(), &st) == 0 || errno != ENOENT) {
    failf("File %s already exists. Delete it and try again, or use a different --disk flag value.", disk);
  }
  cleanups.push_back([disk] { ::unlink(disk.c_str()); });
  run("fallocate", {"-l", absl::StrCat(gb, "G"), disk});
  run("qemu-nbd", {"-c", kDevice, "--format=raw", disk});
  cleanups.push_back([] { quietly({"qemu-nbd", "-d", kDevice}); });

  {
    rt::Command fdisk({kFdisk.Get(), kDevice});
    rt::StringReader in("o\nn\np\n1\n2048\n\nw\n");
    fdisk.stdin_reader = &in;
    std::string fout;
    if (auto s = fdisk.CombinedOutput(&fout); !s.ok()) failf("fdisk: %s, %s", s.message(), fout);
  }
  const absl::Time deadline = absl::Now() + kPartitionWait.Get();
  while (!absl::StrContains(slurpFile(kProcPartitions.Get()), "nbd0p1")) {
    if (absl::Now() > deadline) failf("timeout waiting for nbd0p1 to appear");
    absl::SleepFor(absl::Milliseconds(50));  // the kernel tells nobody; poll
  }
  run("mkfs.ext4", {kPartition});
  run("mount", {kPartition, mp});
  cleanups.push_back([mp] { quietly({"umount", mp}); });

  const std::string bootURL = kBootURL.Get();
  rt::log::Printf("Populating /boot/ partition from %s", bootURL);
  {
    rt::StringReader boot(fetchBootFiles(bootURL));
    pipeInto(boot, "tar", {"-zx", "-C", mp});
  }

  rt::log::Printf("Exporting Docker container %s into fs", container);
  {
    auto [pr, pw] = rt::Pipe();
    rt::Command exp({"docker", "export", container});
    exp.stdout_writer = pw.get();
    if (auto s = exp.Start(); !s.ok()) failf("docker export: %s", s.message());
    absl::StatusOr<rt::ProcessState> done = absl::UnknownError("not waited for");
    rt::Command untar({"tar", "-x", "-C", mp});
    // tar reads the pipe, whose writing end closes once docker has ended.
    rt::TaskGroup waiter;
    if (auto s = waiter.Spawn([&] {
          done = exp.Wait();
          pw->Close().IgnoreError();
        });
        !s.ok()) {
      exp.Kill().IgnoreError();
      failf("docker export: %s", s.message());
    }
    rt::log::Printf("Running %s %s", "tar", rt::FormatList(std::vector<std::string>{"-x", "-C", mp}));
    untar.stdin_reader = pr.get();
    std::string tout;
    absl::Status ts = untar.CombinedOutput(&tout);
    pr->Close().IgnoreError();
    waiter.Wait();
    if (!ts.ok()) failf("Error running tar [-x -C %s]: %s, %s", mp, ts.message(), tout);
    if (!done.ok()) failf("docker export: %s", done.status().message());
    if (!done->Success()) failf("docker export: %s", done->String());
  }

  writeFile(mp + "/etc/hosts", "127.0.0.1\tlocalhost\n");
  writeFile(mp + "/etc/resolv.conf", "nameserver " + kDNSResolver.Get() + "\n");

  std::string banner;
  if (auto b = rt::ReadFile(kIssueFile.Get()); b.ok()) {
    banner = *b;
  } else if (!absl::IsNotFound(b.status())) {
    failf("Failed to read /etc/issue: %s", b.status().message());
  }
  const std::string imageID = outputOf({"docker", "inspect", "-f", "{{.Id}}", image}, "Error getting image id");
  const std::string dockerVersion = outputOf({"docker", "-v"}, "Error getting docker version");
  writeFile(mp + "/etc/issue", absl::StrFormat("%s\nPrepared by diskforge\nSource Docker image: %s %s\n%s\n", banner,
                                               image, imageID, dockerVersion));

  const std::string uuid = filesystemUUID();
  const std::string grubCfg = mp + "/boot/grub/grub.cfg";
  writeFile(grubCfg, absl::StrReplaceAll(slurpFile(grubCfg), {{kPlaceholderUUID, uuid}}));
  run("rm", {mp + "/boot/grub/device.map"});
  run("grub-install", {"--boot-directory=" + mp + "/boot", kDevice});
  writeFile(mp + "/etc/fstab", absl::StrFormat("UUID=%s / ext4 errors=remount-ro 0 1", uuid));
  {
    rt::StringReader pw("root:" + password + "\n");
    pipeInto(pw, "chroot", {mp, "chpasswd"});
  }
  run("umount", {mp});
  run("qemu-nbd", {"-d", kDevice});
  // Unmounted and detached: what is left to undo is the container and the
  // mount point.
  quietly({"docker", "rm", "-f", container});
  rt::RemoveAll(mp).IgnoreError();

  if (justRaw) {
    rt::log::Printf(
        "Stopping, and leaving %s alone.\nRun with:\n\n$ qemu-system-x86_64 -machine accel=kvm -nographic -curses "
        "-nodefconfig -smp 2 -drive if=virtio,file=%s -net nic,model=virtio -net user -boot once=d\n\n",
        disk, disk);
    return 0;
  }
  run("tar", {"-Szcf", out, disk});
  ::unlink(disk.c_str());
  return 0;
}
