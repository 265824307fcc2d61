// The built-in host-type rows.
#include <cstdlib>

#include "dashboard/hosts.h"
#include "dashboard/site.h"
#include "runtime/process.h"

namespace dashboard {
namespace {

// URL of an object in the deployment's taskling bucket. Agent binaries and
// bootstrap archives are executed by the machines that fetch them, so they
// are always fetched over TLS.
std::string bucketURL(const std::string& object) {
  // "$BUCKET" stays in the string as a placeholder. ExpandBucket fills it in from
  // env.TasklingBucket when a URL is requested, so one table serves every deployment. The store's
  // host name, by contrast, is fixed when the row is built.
  return "https://" + ObjectStoreHost() + "/$BUCKET/" + object;
}

// Assigns by key, so a second row with the same name would silently replace the first. The name
// becomes only the map key; h.HostType is not filled in here.
void add(HostMap& m, const std::string& name, HostConfig h) {
  m[name] = std::make_shared<HostConfig>(std::move(h));
}

// A container host type with the common values of the container rows.
HostConfig container(const std::string& image, const std::string& ssh, const std::string& notes) {
  // Callers adjust the returned copy before adding it. No bootstrap URL is set: the environment
  // entry names a path for the bootstrap toolchain instead.
  HostConfig h;
  h.tasklingURLTmpl = bucketURL("taskling.linux-amd64");
  h.ContainerImage = image;
  // A row that assigns env replaces this whole list, so it has to give its own ZUROOT_BOOTSTRAP,
  // as the Alpine and Fedora rows do.
  h.env = {"ZUROOT_BOOTSTRAP=/zu1.4"};
  h.Notes = notes;
  h.SSHUsername = ssh;
  return h;
}

// A VM host type with the common values of the VM rows.
HostConfig vm(const std::string& image, const std::string& agent, const std::string& bootstrap,
              const std::string& notes) {
  // Unlike container(), this names a bootstrap archive to download and leaves env alone, so a row
  // may assign env without losing an entry. The machine type and SSH user are defaults that
  // several rows override.
  HostConfig h;
  h.tasklingURLTmpl = bucketURL(agent);
  h.VMImage = image;
  h.machineType = "n1-highcpu-4";
  h.zuBootstrapURLTmpl = bucketURL(bootstrap);
  h.Notes = notes;
  h.SSHUsername = "zubber";
  return h;
}

// owner() fills this by position, email first and then the GitHub name, so the order of the two
// fields matters.
struct Owner {
  std::string email, github;
};

// A reverse host type.
HostConfig reverse(int64_t expect, bool hermetic, std::vector<std::string> env,
                   const std::string& ssh, const Owner& owner, const std::string& notes) {
  // IsReverse alone gives the row its kind. No image, agent URL, machine type or bootstrap URL is
  // set, so whatever the machine needs to know about its bootstrap toolchain has to be in env.
  HostConfig h;
  h.IsReverse = true;
  h.ExpectNum = expect;
  h.HermeticReverse = hermetic;
  h.env = std::move(env);
  h.SSHUsername = ssh;
  h.Owner = owner.email;
  h.OwnerGithub = owner.github;
  h.Notes = notes;
  return h;
}

// Both strings are empty. BuildConfig::ShortOwner reports an empty owner as "zu-dev".
const Owner kNoOwner{};

// Synthetic owners of the donated and hosted machines.
Owner owner(const std::string& user, const std::string& github) {
  if (user.find('@') != std::string::npos) return {user, github};
  return {user + "@" + MailDomain(), github};
}

}  // namespace

// Returns a new map on each call and checks nothing itself; the table test passes the result
// through ValidateHosts before registering builders. The keys are what BuildConfig::HostType
// refers to, so renaming one here makes AddBuilder refuse the builders that use it with "undefined
// HostType".
HostMap BuiltinHostRows() {
  HostMap m;

  // Container host types.
  add(m, "host-linux-jessie",
      container("linux-x86-jessie:latest", "root",
                "Debian Jessie, the standard Linux container image."));
  {
    // The three Stretch rows share one image and differ only in the machine: n1-standard-4 here,
    // then 16 CPUs, then nested virtualisation. A new image under this tag affects all three.
    auto h = container("linux-x86-stretch:latest", "root", "Debian Stretch.");
    h.machineType = "n1-standard-4";
    add(m, "host-linux-stretch", h);
  }
  {
    auto h = container("linux-x86-stretch:latest", "root", "Debian Stretch on a 16-CPU machine.");
    h.machineType = "n1-highcpu-16";
    add(m, "host-linux-stretch-morecpu", h);
  }
  {
    auto h = container(
        "linux-x86-stretch:latest", "root",
        "Debian Stretch with nested virtualisation (the VMX CPU flag) enabled, for tests.");
    h.NestedVirt = true;
    add(m, "host-linux-stretch-vmx", h);
  }
  // The linux-arm builder names this row as its CompileHostType, and the next row serves
  // linux-arm-arm5spacemonkey. AddBuilder does not check that field, so renaming either key would
  // not stop the start-up.
  add(m, "host-linux-armhf-cross",
      container("linux-armhf-cross:latest", "", "Debian with the armhf cross-compiler."));
  add(m, "host-linux-armel-cross",
      container("linux-armel-cross:latest", "", "Debian with the armel cross-compiler."));
  add(m, "host-sealbox",
      container("linux-x86-sealbox:latest", "", "Container with the sealbox tools."));
  add(m, "host-js-wasm",
      container("js-wasm:latest", "root", "Container with node.js for testing js/wasm."));
  add(m, "host-s390x-cross",
      container("linux-s390x-cross:latest", "", "Container with the s390x cross-compiler."));
  {
    // Alpine uses musl instead of glibc, so a binary linked dynamically against glibc would not
    // start there. This row therefore replaces the agent URL as well as the bootstrap path.
    auto h = container("linux-x86-alpine:latest", "root", "Alpine Linux container.");
    h.tasklingURLTmpl = bucketURL("taskling.linux-amd64-static");
    h.env = {"ZUROOT_BOOTSTRAP=/usr/lib/zu"};
    add(m, "host-linux-x86-alpine", h);
  }
  add(m, "host-linux-clang", container("linux-x86-clang:latest", "root", "Container with clang."));
  add(m, "host-linux-sid",
      container("linux-x86-sid:latest", "root", "Debian sid, updated occasionally."));
  {
    auto h = container("linux-x86-fedora:latest", "root", "Fedora 30.");
    h.env = {"ZUROOT_BOOTSTRAP=/zuboot"};
    add(m, "host-linux-fedora", h);
  }
  {
    // The one container row with a fixed image tag. The others follow "latest" and pick up a
    // rebuilt image without an edit, while a new emulator image needs a change here.
    auto h =
        container("android-amd64-emu:bff27c0c9263", "root",
                  "Debian Buster with the Android SDK and emulator (needs nested virtualisation).");
    h.NestedVirt = true;
    h.SpindrelVMImage = "android-amd64-emu";
    add(m, "host-android-amd64-emu", h);
  }

  // VM host types.
  add(m, "host-openbsd-amd64-60",
      vm("openbsd-amd64-60", "taskling.openbsd-amd64.zu1.10", "zubootstrap-openbsd-amd64-60.tar.gz",
         "OpenBSD 6.0."));
  add(m, "host-openbsd-386-60",
      vm("openbsd-386-60", "taskling.openbsd-386.zu1.10", "zubootstrap-openbsd-386-60.tar.gz",
         "OpenBSD 6.0."));
  // The 6.2 and 6.4 rows of one architecture share an agent and a bootstrap archive, so replacing
  // either object affects both releases. The two 6.0 rows above use objects of their own.
  add(m, "host-openbsd-amd64-62",
      vm("openbsd-amd64-62", "taskling.openbsd-amd64", "zubootstrap-openbsd-amd64-zu1_12.tar.gz",
         "OpenBSD 6.2."));
  // The key and the image name are independent: the key has no "-a". An image can be replaced here
  // without touching the builders that name the key.
  add(m, "host-openbsd-386-62",
      vm("openbsd-386-62-a", "taskling.openbsd-386", "zubootstrap-openbsd-386-zu1_12.tar.gz",
         "OpenBSD 6.2."));
  {
    auto h = vm("openbsd-amd64-64-190129a", "taskling.openbsd-amd64",
                "zubootstrap-openbsd-amd64-zu1_12.tar.gz",
                "OpenBSD 6.4 with simultaneous multithreading enabled.");
    // The only row that asks for a minimum CPU platform.
    h.MinCPUPlatform = "Intel Skylake";
    add(m, "host-openbsd-amd64-64", h);
  }
  add(m, "host-openbsd-386-64",
      vm("openbsd-386-64", "taskling.openbsd-386", "zubootstrap-openbsd-386-zu1_12.tar.gz",
         "OpenBSD 6.4."));
  // All seven FreeBSD VM rows fetch the same agent and the same bootstrap archive, whatever their
  // release, so a change to either object reaches every one of them.
  add(m, "host-freebsd-93-qce",
      vm("freebsd-amd64-qce93", "taskling.freebsd-amd64", "zu1.4-freebsd-amd64.tar.gz", ""));
  {
    auto h = vm("freebsd-amd64-103-b", "taskling.freebsd-amd64", "zu1.4-freebsd-amd64.tar.gz",
                "FreeBSD 10.3.");
    // BuildConfig::Env puts the host's entries before the builder's own and does not remove
    // duplicates, so a builder that also sets CC ends up with both entries in its list.
    h.env = {"CC=clang"};
    add(m, "host-freebsd-10_3", h);
  }
  add(m, "host-freebsd-10_4",
      vm("freebsd-amd64-104", "taskling.freebsd-amd64", "zu1.4-freebsd-amd64.tar.gz",
         "FreeBSD 10.4."));
  {
    auto h = vm("freebsd-amd64-111-b", "taskling.freebsd-amd64", "zu1.4-freebsd-amd64.tar.gz",
                "FreeBSD 11.1.");
    h.env = {"CC=clang"};
    add(m, "host-freebsd-11_1", h);
  }
  {
    // Image and environment are repeated by hand from the row above, so a change to one row has to
    // be made in the other to keep them the same apart from size.
    auto h = vm("freebsd-amd64-111-b", "taskling.freebsd-amd64", "zu1.4-freebsd-amd64.tar.gz",
                "Same as host-freebsd-11_1, but on n1-highcpu-16.");
    h.env = {"CC=clang"};
    h.machineType = "n1-highcpu-16";
    add(m, "host-freebsd-11_1-big", h);
  }
  add(m, "host-freebsd-11_2",
      vm("freebsd-amd64-112", "taskling.freebsd-amd64", "zu1.4-freebsd-amd64.tar.gz",
         "FreeBSD 11.2."));
  add(m, "host-freebsd-12_0",
      vm("freebsd-amd64-120-v1", "taskling.freebsd-amd64", "zu1.4-freebsd-amd64.tar.gz",
         "FreeBSD 12.0."));
  {
    auto h = vm("netbsd-amd64-9-0-2019q4", "taskling.netbsd-amd64",
                "zubootstrap-netbsd-amd64-2da6b33.tar.gz", "NetBSD 9.0.");
    // Replaces the "zubber" login that vm() filled in.
    h.SSHUsername = "root";
    add(m, "host-netbsd-amd64-9_0", h);
  }
  {
    auto h = vm("netbsd-i386-9-0-2019q4", "taskling.netbsd-386",
                "zubootstrap-netbsd-386-0b3b511.tar.gz", "NetBSD 9.0.");
    h.SSHUsername = "root";
    add(m, "host-netbsd-386-9_0", h);
  }
  {
    auto h =
        vm("plan9-386-v7", "taskling.plan9-386", "zubootstrap-plan9-386.tar.gz", "Plan 9 on QCE.");
    h.env = {"ZU_TEST_TIMEOUT_SCALE=3"};
    // Clears the login set by vm(), leaving this row without an SSH user name.
    h.SSHUsername = "";
    add(m, "host-plan9-386-qce", h);
  }
  // The five Windows rows share one agent and one bootstrap archive. Each "-big" row repeats the
  // image of its smaller partner and changes only the machine type and the notes, so a new image
  // version has to be entered in both.
  add(m, "host-windows-amd64-2008",
      vm("windows-amd64-server-2008r2-v7", "taskling.windows-amd64", "zu1.4-windows-amd64.tar.gz",
         ""));
  {
    auto h =
        vm("windows-amd64-server-2008r2-v7", "taskling.windows-amd64", "zu1.4-windows-amd64.tar.gz",
           "Same as host-windows-amd64-2008, but on n1-highcpu-16.");
    h.machineType = "n1-highcpu-16";
    add(m, "host-windows-amd64-2008-big", h);
  }
  add(m, "host-windows-amd64-2012",
      vm("windows-amd64-server-2012r2-v7", "taskling.windows-amd64", "zu1.4-windows-amd64.tar.gz",
         ""));
  add(m, "host-windows-amd64-2016",
      vm("windows-amd64-server-2016-v7", "taskling.windows-amd64", "zu1.4-windows-amd64.tar.gz",
         ""));
  {
    auto h =
        vm("windows-amd64-server-2016-v7", "taskling.windows-amd64", "zu1.4-windows-amd64.tar.gz",
           "Same as host-windows-amd64-2016, but on n1-highcpu-16.");
    h.machineType = "n1-highcpu-16";
    add(m, "host-windows-amd64-2016-big", h);
  }

  // The EC2 host type. Its machines are arm64, so they fetch the arm64 agent.
  {
    // Filled in by hand because vm() would supply an n1 machine type, the "zubber" login and a
    // bootstrap URL, none of which apply. The bootstrap toolchain is given as a path in env, as
    // for containers.
    HostConfig h;
    h.tasklingURLTmpl = bucketURL("taskling.linux-arm64");
    // The AMI goes into the same field as the image names of the other VM rows, so this row counts
    // as a VM; isEC2 is what tells it apart from them.
    h.VMImage = Arm64AgentAMI();
    h.isEC2 = true;
    h.machineType = "a1.xlarge";
    h.env = {"ZUROOT_BOOTSTRAP=/usr/local/zu-bootstrap"};
    h.Notes = "Debian Buster, EC2 arm64 instance.";
    h.SSHUsername = "admin";
    add(m, "host-linux-arm64-aws", h);
  }

  // Reverse host types.
  {
    // USER is read when the rows are built, so the SSH name is that of the account running this
    // process. The environment is empty, leaving the bootstrap toolchain unspecified.
    add(m, "host-linux-amd64-localdev",
        reverse(0, false, {}, rt::Getenv("USER"), kNoOwner,
                "For developing taskling, lorrin and the coordinator on a developer's own "
                "machine only."));
  }
  add(m, "host-linux-arm-armfleet",
      reverse(50, true, {"ZUROOT_BOOTSTRAP=/usr/local/zu"}, "root", kNoOwner, ""));
  // The owner is a full address at another domain, so owner() keeps it whole and ShortOwner has no
  // project domain to remove.
  add(m, "host-linux-arm5spacemonkey",
      reverse(3, false, {"ZUROOT_BOOTSTRAP=/usr/local/zu"}, "",
              owner("arm5-team@spacemonkey.example", "arm5-team-example"), ""));
  add(m, "host-linux-riscv64-unleashed",
      reverse(1, false, {"ZUROOT_BOOTSTRAP=/usr/local/zuboot"}, "",
              owner("riscv-maintainer", "riscv-maintainer-example"),
              "SiFive HiFive Unleashed RISC-V board. 8 GB RAM, 4 cores."));
  add(m, "host-openbsd-arm-tiravel",
      reverse(1, false, {"ZUROOT_BOOTSTRAP=/usr/local/zu"}, "",
              owner("openbsd-arm@tiravel.example", "tiravel-example"), ""));
  // The bootstrap path differs from machine to machine, because it refers to the reverse machine's
  // own file system and no archive URL is set for these rows. It has to change here when the
  // toolchain moves there.
  add(m, "host-netbsd-arm-quillon",
      reverse(1, false, {"ZUROOT_BOOTSTRAP=/usr/pkg/zu112"}, "",
              owner("netbsd-arm@quillon.example", "quillon-example"), ""));
  add(m, "host-dragonfly-amd64-5_8",
      reverse(1, false, {"ZUROOT_BOOTSTRAP=/usr/local/zu"}, "root",
              owner("builders@dragonfly.example", "dragonfly-team-example"),
              "DragonFly BSD release version, run by DragonFly team."));
  add(m, "host-dragonfly-amd64-master",
      reverse(1, false, {"ZUROOT_BOOTSTRAP=/usr/local/zu"}, "root",
              owner("builders@dragonfly.example", "dragonfly-team-example"),
              "DragonFly BSD master, run by DragonFly team."));
  add(m, "host-freebsd-arm-brastel",
      reverse(1, false, {"ZUROOT_BOOTSTRAP=/usr/home/brastel/zu1.4"}, "",
              owner("brastel@freebsd-arm.example", "brastel-example"),
              "Cubieboard2, dual-core Cortex-A7, 1 GB RAM, FreeBSD 11.1."));
  add(m, "host-freebsd-arm64-drelk",
      reverse(1, false, {"ZUROOT_BOOTSTRAP=/usr/home/builder/zubootstrap"}, "",
              owner("drelk@freebsd-arm64.example", "drelk-example"),
              "EC2 a1.large instance (2 vCPUs, 4 GiB RAM), FreeBSD 12.1-STABLE."));
  // The three Plan 9 rows pass an empty environment, so they have neither a bootstrap path nor a
  // bootstrap URL. The illumos row further down does the same.
  add(m, "host-plan9-arm-0pellam",
      reverse(1, false, {}, "", owner("plan9-maintainer", "plan9-maintainer-example"),
              "Raspberry Pi 3 Model B, Plan 9 from Bell Labs."));
  add(m, "host-plan9-amd64-0pellam",
      reverse(1, false, {}, "", owner("plan9-maintainer", "plan9-maintainer-example"), ""));
  add(m, "host-plan9-386-0pellam",
      reverse(1, false, {}, "", owner("plan9-maintainer", "plan9-maintainer-example"), ""));
  // The bootstrap directory changes with the release: zu1.4 for 10.11 and 10.12, zuboot for 10.14
  // and 10.15. This is also the only one of the four not marked hermetic.
  add(m, "host-darwin-10_11",
      reverse(3, false, {"ZUROOT_BOOTSTRAP=/Users/zubber/zu1.4"}, "zubber", kNoOwner,
              "OS X 10.11 VM under VMware ESXi at MacStadium."));
  add(m, "host-darwin-10_12",
      reverse(4, true, {"ZUROOT_BOOTSTRAP=/Users/zubber/zu1.4"}, "zubber", kNoOwner,
              "OS X 10.12 VM under VMware ESXi at MacStadium."));
  add(m, "host-darwin-10_14",
      reverse(6, true, {"ZUROOT_BOOTSTRAP=/Users/zubber/zuboot"}, "zubber", kNoOwner,
              "macOS 10.14 VM under VMware ESXi at MacStadium."));
  add(m, "host-darwin-10_15",
      reverse(7, true, {"ZUROOT_BOOTSTRAP=/Users/zubber/zuboot"}, "zubber", kNoOwner,
              "macOS 10.15 VM under VMware ESXi at MacStadium."));
  add(m, "host-linux-s390x",
      reverse(0, false, {"ZUROOT_BOOTSTRAP=/var/taskling/zu-linux-s390x-bootstrap"}, "",
              owner("s390x-builders@ibm.example", "s390x-example"), "s390x machine run by IBM."));
  add(m, "host-linux-ppc64-osu",
      reverse(5, false, {"ZUROOT_BOOTSTRAP=/usr/local/zu-bootstrap"}, "root", kNoOwner,
              "Debian Jessie at OSU."));
  add(m, "host-linux-ppc64le-osu",
      reverse(5, true, {"ZUROOT_BOOTSTRAP=/usr/local/zu-bootstrap"}, "root", kNoOwner,
              "Debian Buster at OSU."));
  // reverse() stores the list exactly as given, so the bootstrap entry is repeated beside ZUPPC64
  // to keep both in the environment.
  add(m, "host-linux-ppc64le-power9-osu",
      reverse(0, true, {"ZUROOT_BOOTSTRAP=/usr/local/zu-bootstrap", "ZUPPC64=power9"}, "root",
              kNoOwner, "Debian Buster on POWER9 at OSU."));
  add(m, "host-linux-arm64-packet",
      reverse(8, true, {"ZUROOT_BOOTSTRAP=/usr/local/zu-bootstrap"}, "root", kNoOwner,
              "Containers (Debian Buster) on a 96-core Packet host."));
  add(m, "host-illumos-amd64-fenmark",
      reverse(1, false, {}, "zubuild", owner("illumos@fenmark.example", "fenmark-example"),
              "SmartOS zone."));
  add(m, "host-solaris-oracle-amd64-oraclerel",
      reverse(1, false, {"ZUROOT_BOOTSTRAP=/opt/zuorg/zu-solaris-amd64-bootstrap"}, "",
              owner("solaris-builders@oracle.example", "oracle-solaris-example"),
              "Oracle Solaris amd64 release system."));
  // The key says mipsle, but the setting passed is ZUMIPS64, in keeping with the 64-bit machine
  // described in the notes.
  add(m, "host-linux-mipsle-rastovi",
      reverse(1, false, {"ZUROOT_BOOTSTRAP=/usr/lib/zuorg", "ZUMIPS64=hardfloat"}, "",
              owner("mips-maintainer", "mips-maintainer-example"),
              "Loongson 3A box, a 64-bit MIPS machine despite the name."));
  add(m, "host-linux-mips64le-rtrk",
      reverse(1, false, {"ZUROOT_BOOTSTRAP=/usr/local/zu-bootstrap"}, "",
              owner("mips-builders@rtrk.example", "rtrk-example"),
              "Cavium board at RT-RK, quad-core, 8 GB RAM."));
  add(m, "host-linux-mips64-rtrk",
      reverse(1, false, {"ZUROOT_BOOTSTRAP=/usr/local/zu-bootstrap"}, "",
              owner("mips-builders@rtrk.example", "rtrk-example"),
              "Cavium board at RT-RK, quad-core, 8 GB RAM."));
  add(m, "host-darwin-arm64-corellium-ios",
      reverse(3, false, {"ZUROOT_BOOTSTRAP=/var/mobile/zu-darwin-arm64-bootstrap"}, "",
              owner("mobile-lab@corellium.example", "mobile-lab-example"),
              "Virtual iOS devices on Corellium."));
  // The path lies inside the Termux app's private data directory, where that app keeps its home
  // directory on Android.
  add(m, "host-android-arm64-corellium-android",
      reverse(3, false,
              {"ZUROOT_BOOTSTRAP=/data/data/com.termux/files/home/zu-android-arm64-bootstrap"}, "",
              owner("mobile-lab@corellium.example", "mobile-lab-example"),
              "Virtual Android devices on Corellium."));
  add(m, "host-aix-ppc64-osuosl",
      reverse(1, false, {"ZUROOT_BOOTSTRAP=/opt/freeware/lib/zuorg"}, "",
              owner("aix-maintainer", "aix-maintainer-example"), "AIX 7.2 VM at OSU."));
  return m;
}

}  // namespace dashboard
