// The diskforge program with recording stand-ins for every program that
// would touch the machine (docker, modprobe, qemu-nbd, fdisk, fallocate,
// mkfs.ext4, dumpe2fs, mount, umount, grub-install, chroot) and real tar
// packing and unpacking. The test's PATH holds only the stand-ins and the
// few real tools the run needs, so no real mount or module load can happen.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "gtest/gtest.h"
#include "internal/httpdl/testing_fileserver.h"
#include "runtime/digest.h"
#include "runtime/io.h"
#include "runtime/process.h"
#include "runtime/testing_program.h"
#include "runtime/testing_tempdir.h"

namespace {

using rt::testutil::RunResult;
using V = std::vector<std::string>;

constexpr char kPassword[] = "s3cret-root-pw";
constexpr char kUUID[] = "0ddba11-feed-4bad-beef-000000000001";
constexpr char kPlaceholder[] = "906181f7-4e10-4a4e-8fd8-43b20ec980ff";

// The -e makes the script stop at its first failing command. A failed ASSERT returns from Sh
// alone, so the caller carries on after it.
void Sh(const std::string& script) {
  rt::Command c({"/bin/sh", "-ec", script});
  std::string out;
  ASSERT_TRUE(c.CombinedOutput(&out).ok()) << script << ": " << out;
}

class DiskforgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"bin", "tmp", "image", "boot/boot/grub", "rootfs/etc", "rootfs/bin"}) {
      ASSERT_TRUE(rt::MkdirAll(D(d)).ok());
    }
    // Real tools are linked in one by one because Run sets PATH to bin alone; a tool missing here
    // cannot be found by name.
    for (const char* real : {"tar", "gzip", "rm", "cat", "cp", "truncate"}) {
      std::error_code ec;  // already there on a second SetUp
      std::filesystem::create_symlink(std::string("/usr/bin/") + real, D("bin/") + real, ec);
    }
    // The boot files, with the placeholder UUID twice.
    ASSERT_TRUE(rt::WriteFile(D("boot/boot/grub/grub.cfg"),
                              absl::StrCat("linux /vmlinuz root=UUID=", kPlaceholder, "\nsearch ", kPlaceholder, "\n"))
                    .ok());
    ASSERT_TRUE(rt::WriteFile(D("boot/boot/grub/device.map"), "(hd0) /dev/sda\n").ok());
    ASSERT_TRUE(rt::WriteFile(D("boot/boot/vmlinuz"), "kernel").ok());
    Sh("tar -czf " + D("boot.tar.gz") + " -C " + D("boot") + " boot");
    // The served body and boot_ come from the same read. A second SetUp packs the archive again
    // and may change its bytes, so both are renewed together to keep the digest in Run right.
    boot_ = *rt::ReadFile(D("boot.tar.gz"));
    files_.Put("/boot.tar.gz", {.body = boot_});
    // The container's file system.
    ASSERT_TRUE(rt::WriteFile(D("rootfs/bin/true"), "#!/bin/sh\n").ok());
    ASSERT_TRUE(rt::WriteFile(D("rootfs/etc/hosts"), "from the container\n").ok());
    Sh("tar -cf " + D("rootfs.tar") + " -C " + D("rootfs") + " .");
    ASSERT_TRUE(rt::WriteFile(D("issue"), "Debian GNU/Linux 12 \\n \\l\n").ok());
    ASSERT_TRUE(rt::WriteFile(D("mounts"), "/dev/sda1 / ext4 rw 0 0\n").ok());
    ASSERT_TRUE(rt::WriteFile(D("partitions"), "major minor  #blocks  name\n   8 0 100 sda\n").ok());

    // The container ID is printed with blanks around it, and the expected log has plain c0ffee in
    // later commands, so the program has to trim it.
    Fake("docker", R"(case "$1" in
run) echo "  c0ffee  " ;;
export) cat "$DF/rootfs.tar" ;;
inspect) echo sha256:1234abcd ;;
-v) echo "Docker version 20.10.5, build 55c4c88" ;;
esac)");
    for (const char* n : {"modprobe", "qemu-nbd", "mkfs.ext4", "mount", "grub-install"}) Fake(n, "");
    // The call is "fallocate -l 10G file", so $2 is the size and $3 the file. truncate gives the
    // file its full length without writing data, which keeps a 10G disk cheap.
    Fake("fallocate", R"(truncate -s "$2" "$3")");
    // Keeps the typed answers for the test to compare, then adds the nbd0p1 row that the program
    // waits for in the partitions table.
    Fake("fdisk", R"(cat > "$DF/fdisk.in"; echo "  43 1 2096128 nbd0p1" >> "$DF/partitions")");
    Fake("dumpe2fs", std::string("echo 'Filesystem volume name:   <none>'\necho 'Filesystem UUID:          ") + kUUID +
                         "'");
    // The image as it stands when it is unmounted.
    Fake("umount", R"(cp -a "$1"/. "$DF/image/")");
    Fake("chroot", R"(cat > "$DF/chpasswd.in")");
  }

  std::string D(const std::string& rel = "") const { return dir_.path() + (rel.empty() ? "" : "/" + rel); }

  // A stand-in that appends its name and arguments (tab-separated) to the
  // log, then runs body.
  void Fake(const std::string& name, const std::string& body) {
    ASSERT_TRUE(rt::WriteFile(D("bin/") + name,
                              "#!/bin/sh\n{ printf '%s' '" + name +
                                  "'; for a in \"$@\"; do printf '\\t%s' \"$a\"; done; printf '\\n'; } >> \"$DF/log\"\n" +
                                  body + "\n",
                              0755)
                    .ok());
  }

  // first: environment entries that win over the test's own.
  RunResult Run(V args, const std::string& sha = "", V first = {}) {
    args.insert(args.begin(), rt::testutil::BinaryPath("diskforge"));
    // TMPDIR must stay D("tmp"), since Log looks for the mount point there and TmpEmpty checks
    // that directory. An empty sha means the true digest of boot_. The 300ms wait keeps the
    // missing-partition test short.
    V env = {"PATH=" + D("bin"), "DF=" + D(), "TMPDIR=" + D("tmp"),
         std::string("ZU_SETTING_DISKFORGE_ROOT_PASSWORD=") + kPassword,
         "ZU_SETTING_DISKFORGE_BOOT_URL=" + files_.URL("/boot.tar.gz"),
         "ZU_SETTING_DISKFORGE_BOOT_SHA256=" + (sha.empty() ? rt::DigestHex(rt::DigestKind::kSHA256, boot_) : sha),
         "ZU_SETTING_DISKFORGE_DNS_RESOLVER=192.0.2.99", "ZU_SETTING_DISKFORGE_PROC_MOUNTS=" + D("mounts"),
         "ZU_SETTING_DISKFORGE_PROC_PARTITIONS=" + D("partitions"), "ZU_SETTING_DISKFORGE_FDISK=" + D("bin/fdisk"),
         "ZU_SETTING_DISKFORGE_ISSUE_FILE=" + D("issue"), "ZU_SETTING_DISKFORGE_PARTITION_WAIT=300ms"};
    // Put at the front because the earlier of two entries with the same name is the one that
    // counts; an empty password here hides kPassword.
    env.insert(env.begin(), first.begin(), first.end());
    return rt::testutil::RunProgram(args, env, "", D());
  }

  // The commands run, one a line, the temporary mount point as MNT.
  std::string Log() {
    auto b = rt::ReadFile(D("log"));
    if (!b.ok()) return "";
    std::string s = *b;
    std::vector<std::string> lines = absl::StrSplit(s, '\n');
    std::string out;
    for (std::string l : lines) {
      if (l.empty()) continue;
      // The directory's name differs from run to run, so it is cut from its prefix up to the next
      // tab, slash or line end. "--boot-directory=<tmp>/diskforge123/boot" becomes
      // "--boot-directory=MNT/boot". The search can restart from the beginning because MNT does
      // not contain the prefix.
      size_t p = l.find(D("tmp/diskforge"));
      while (p != std::string::npos) {
        size_t end = l.find_first_of("\t/", p + D("tmp/diskforge").size());
        l.replace(p, (end == std::string::npos ? l.size() : end) - p, "MNT");
        p = l.find(D("tmp/diskforge"));
      }
      absl::StrAppend(&out, l, "\n");
    }
    return out;
  }
  bool TmpEmpty() { return std::filesystem::is_empty(D("tmp")); }
  // The marker keeps a file that does not exist apart from one that is empty.
  std::string Read(const std::string& rel) {
    auto b = rt::ReadFile(D(rel));
    return b.ok() ? *b : "<missing>";
  }

  rt::testutil::TempDir dir_{"diskforge-test-"};
  httpdl::testing::FileServer files_;
  std::string boot_;
};

// The commands of a whole run up to the end of the image's preparation.
std::string Prepared(const std::string& disk, const std::string& size) {
  // The last three lines undo the set-up in reverse: unmount, disconnect the device, remove the
  // container. Tests compare the whole text, so a change of order in the program has to be made
  // here as well.
  return absl::StrCat("docker\trun\t-d\tzuorg/img\t/bin/true\n", "modprobe\tnbd\n", "fallocate\t-l\t", size, "\t",
                      disk, "\n", "qemu-nbd\t-c\t/dev/nbd0\t--format=raw\t", disk, "\n", "fdisk\t/dev/nbd0\n",
                      "mkfs.ext4\t/dev/nbd0p1\n", "mount\t/dev/nbd0p1\tMNT\n", "docker\texport\tc0ffee\n",
                      "docker\tinspect\t-f\t{{.Id}}\tzuorg/img\n", "docker\t-v\n", "dumpe2fs\t/dev/nbd0p1\n",
                      "grub-install\t--boot-directory=MNT/boot\t/dev/nbd0\n", "chroot\tMNT\tchpasswd\n",
                      "umount\tMNT\n", "qemu-nbd\t-d\t/dev/nbd0\n", "docker\trm\t-f\tc0ffee\n");
}

// The flags are deliberately mixed in form: one dash, two dashes, and a value given as a separate
// argument.
TEST_F(DiskforgeTest, WholeRunWritesTheImageAndASparseArchive) {
  const std::string disk = D("disk.raw");
  RunResult r = Run({"-image=zuorg/img", "--gb=10", "-disk", disk, "-out=" + D("image.tar.gz")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Log(), Prepared(disk, "10G"));
  // These are the answers fdisk reads: new table, new partition, primary, number 1, start at
  // sector 2048, an empty line for the default end, and write.
  EXPECT_EQ(Read("fdisk.in"), "o\nn\np\n1\n2048\n\nw\n");

  // The image's files.
  EXPECT_EQ(Read("image/etc/hosts"), "127.0.0.1\tlocalhost\n");
  EXPECT_EQ(Read("image/etc/resolv.conf"), "nameserver 192.0.2.99\n");
  EXPECT_EQ(Read("image/etc/fstab"), absl::StrCat("UUID=", kUUID, " / ext4 errors=remount-ro 0 1"));
  EXPECT_EQ(Read("image/etc/issue"),
            "Debian GNU/Linux 12 \\n \\l\n\nPrepared by diskforge\nSource Docker image: zuorg/img sha256:1234abcd\n"
            "Docker version 20.10.5, build 55c4c88\n");
  EXPECT_EQ(Read("image/boot/grub/grub.cfg"), absl::StrCat("linux /vmlinuz root=UUID=", kUUID, "\nsearch ", kUUID, "\n"));
  // device.map was packed in the boot archive, so it must have been removed or left out on the way
  // to the image.
  EXPECT_FALSE(std::filesystem::exists(D("image/boot/grub/device.map")));
  EXPECT_EQ(Read("image/boot/vmlinuz"), "kernel");
  EXPECT_EQ(Read("image/bin/true"), "#!/bin/sh\n");
  // The password only on chpasswd's input.
  EXPECT_EQ(Read("chpasswd.in"), absl::StrCat("root:", kPassword, "\n"));
  EXPECT_FALSE(absl::StrContains(Read("log"), kPassword));
  EXPECT_FALSE(absl::StrContains(r.err, kPassword));

  // The archive holds the 10G raw file and is small; the raw file and the
  // mount point are gone.
  EXPECT_FALSE(std::filesystem::exists(disk));
  EXPECT_TRUE(TmpEmpty());
  // A 10G file fits in under 100000 bytes because it is almost entirely holes and zeros.
  EXPECT_LT(std::filesystem::file_size(D("image.tar.gz")), 100000u);
  rt::Command list({"/usr/bin/tar", "-tvzf", D("image.tar.gz")});
  std::string l;
  ASSERT_TRUE(list.CombinedOutput(&l).ok()) << l;
  // 10 * 2^30 is 10737418240. The blanks on both sides make it match the full size column of the
  // listing.
  EXPECT_TRUE(absl::StrContains(l, " 10737418240 ")) << l;
  EXPECT_TRUE(absl::StrContains(r.err, "Running tar [-Szcf " + D("image.tar.gz") + " " + disk + "]")) << r.err;
}

TEST_F(DiskforgeTest, JustRawLeavesTheRawFile) {
  RunResult r = Run({"-image=zuorg/img", "-disk=disk.raw", "-justraw"});
  ASSERT_EQ(r.code, 0) << r.err;
  // Without --gb the size is 2G, and the relative disk name reaches the commands as it was given.
  // The file is found under D() because Run starts the program there.
  EXPECT_EQ(Log(), Prepared("disk.raw", "2G"));
  EXPECT_EQ(std::filesystem::file_size(D("disk.raw")), 2ull << 30);
  EXPECT_FALSE(std::filesystem::exists(D("image.tar.gz")));
  EXPECT_TRUE(absl::StrContains(
      r.err,
      "Stopping, and leaving disk.raw alone.\nRun with:\n\n$ qemu-system-x86_64 -machine accel=kvm -nographic -curses "
      "-nodefconfig -smp 2 -drive if=virtio,file=disk.raw -net nic,model=virtio -net user -boot once=d\n"))
      << r.err;
}

TEST_F(DiskforgeTest, FailureAfterTheMountUndoesInOrder) {
  Fake("grub-install", "echo 'no space' >&2; exit 1");
  RunResult r = Run({"-image=zuorg/img", "-disk=disk.raw"});
  EXPECT_EQ(r.code, 1);
  // The message is checked in two pieces because the name of the mount point stands between them.
  EXPECT_TRUE(absl::StrContains(r.err, "Error running grub-install [--boot-directory=")) << r.err;
  EXPECT_TRUE(absl::StrContains(r.err, "/dev/nbd0]: exit status 1, no space\n")) << r.err;
  // The log must go straight from the failed grub-install to the undo steps, with no chroot in
  // between.
  EXPECT_TRUE(absl::EndsWith(Log(),
                             "grub-install\t--boot-directory=MNT/boot\t/dev/nbd0\n"
                             "umount\tMNT\nqemu-nbd\t-d\t/dev/nbd0\ndocker\trm\t-f\tc0ffee\n"))
      << Log();
  EXPECT_FALSE(std::filesystem::exists(D("disk.raw")));
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(DiskforgeTest, PartitionThatNeverAppears) {
  Fake("fdisk", "cat > /dev/null");
  RunResult r = Run({"-image=zuorg/img", "-disk=disk.raw"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(absl::EndsWith(r.err, "timeout waiting for nbd0p1 to appear\n")) << r.err;
  // Nothing was mounted yet, so the undo has no umount; the device and the container are still
  // released.
  EXPECT_TRUE(absl::EndsWith(Log(), "fdisk\t/dev/nbd0\nqemu-nbd\t-d\t/dev/nbd0\ndocker\trm\t-f\tc0ffee\n")) << Log();
  EXPECT_FALSE(std::filesystem::exists(D("disk.raw")));
  EXPECT_TRUE(TmpEmpty());
}

TEST_F(DiskforgeTest, RefusalsAndTheirCleanup) {
  // Checked after every case, so a refusal that deletes or overwrites a file it did not make would
  // show.
  ASSERT_TRUE(rt::WriteFile(D("existing.raw"), "keep me").ok());
  // An empty log means that no command may have run. An empty sha leaves the correct digest in
  // force, and env goes to Run as the entries that win.
  struct Case {
    const char* name;
    V args;
    std::function<void()> setup;
    std::string message;  // the end of standard error
    std::string log;      // the commands run
    std::string sha = "";
    V env = {};
  } cases[] = {
      {"no root password", {"-image=zuorg/img"}, nullptr, "Missing required diskforge.root_password setting\n", "", "",
       {"ZU_SETTING_DISKFORGE_ROOT_PASSWORD="}},
      {"no pinned boot digest", {"-image=zuorg/img"}, nullptr, "Missing required diskforge.boot_sha256 setting\n", "",
       "", {"ZU_SETTING_DISKFORGE_BOOT_SHA256="}},
      {"no image", {}, nullptr, "Missing required --image Docker image flag.\n", ""},
      {"no out", {"-image=zuorg/img", "-out="}, nullptr, "Missing required --out flag\n", ""},
      {"mounted", {"-image=zuorg/img"}, [&] { ASSERT_TRUE(rt::WriteFile(D("mounts"), "/dev/nbd0p1 /mnt ext4 rw 0 0\n").ok()); },
       "/proc/mounts shows nbd0p1 already mounted. Unmount that first.\n", ""},
      {"missing deps", {"-image=zuorg/img"}, [&] { std::filesystem::remove(D("bin/grub-install")); std::filesystem::remove(D("bin/umount")); },
       "Missing dependency programs: [grub-install umount]\n", ""},
      {"busy device", {"-image=zuorg/img"}, [&] { ASSERT_TRUE(rt::WriteFile(D("partitions"), "  43 0 100 nbd0\n").ok()); },
       "Looks like /dev/nbd0 is already in use. Maybe a previous run failed in the middle? Try sudo qemu-nbd -d /dev/nbd0\n",
       "docker\trun\t-d\tzuorg/img\t/bin/true\nmodprobe\tnbd\ndocker\trm\t-f\tc0ffee\n"},
      {"existing raw file", {"-image=zuorg/img", "-disk=existing.raw"}, nullptr,
       "File existing.raw already exists. Delete it and try again, or use a different --disk flag value.\n",
       "docker\trun\t-d\tzuorg/img\t/bin/true\nmodprobe\tnbd\ndocker\trm\t-f\tc0ffee\n"},
      {"boot files not the pinned ones", {"-image=zuorg/img", "-disk=disk.raw"}, nullptr, "want " + std::string(64, 'a') + "\n",
       "", std::string(64, 'a')},
  };
  for (Case& c : cases) {
    // Undoes what the previous case's setup changed: the mounts and partitions tables, and the two
    // programs deleted for "missing deps".
    SetUp();  // fresh stand-ins and tables
    std::filesystem::remove(D("log"));
    if (c.setup) c.setup();
    RunResult r = Run(c.args, c.sha, c.env);
    EXPECT_EQ(r.code, 1) << c.name;
    EXPECT_TRUE(absl::EndsWith(r.err, c.message)) << c.name << ": " << r.err;
    // The digest case gives a sha and no log, so its commands are not compared here but after the
    // loop. For the others an empty log is a real expectation.
    if (!c.log.empty() || c.sha.empty()) {
      EXPECT_EQ(Log(), c.log) << c.name;
    }
    EXPECT_TRUE(TmpEmpty()) << c.name;
    EXPECT_EQ(Read("existing.raw"), "keep me") << c.name;
  }
  // The archive that fails its check never reaches tar; the mount is undone.
  EXPECT_FALSE(absl::StrContains(Log(), "tar")) << Log();
  // Log still holds the last case's commands, so the digest case must stay at the end of the
  // table. Its mount is followed directly by the undo, with no docker export between them.
  EXPECT_TRUE(absl::EndsWith(Log(), "mount\t/dev/nbd0p1\tMNT\numount\tMNT\nqemu-nbd\t-d\t/dev/nbd0\ndocker\trm\t-f\tc0ffee\n"))
      << Log();
  EXPECT_FALSE(std::filesystem::exists(D("disk.raw")));
  EXPECT_FALSE(std::filesystem::exists(D("image/etc/hosts")));
}

TEST_F(DiskforgeTest, NotRootIsRefusedBeforeAnythingIsMade) {
  // Run as nobody (the test runs as root), with a world-readable tree.
  Sh("chmod -R a+rX " + D() + " && chmod a+rwx " + D() + " " + D("tmp"));
  // Nobody may write to the tree and to tmp, so a command or directory made too early could leave
  // its trace. USER=root shows that the name in the environment does not count. No settings are
  // passed either, so the root check must come before the complaint about a missing password.
  RunResult r = rt::testutil::RunProgram(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", rt::testutil::BinaryPath("diskforge"),
       "-image=zuorg/img"},
      {"PATH=" + D("bin"), "DF=" + D(), "TMPDIR=" + D("tmp"), "USER=root"}, "", D());
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_TRUE(absl::EndsWith(r.err, "this tool requires root. Re-run with sudo.\n")) << r.err;
  EXPECT_EQ(Log(), "");
  EXPECT_TRUE(TmpEmpty());
}

}  // namespace
