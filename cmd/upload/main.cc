// upload writes one object into the object store: standard input, a file,
// or a Zu program it builds first ("-file zu:<package>"), with the access
// list of the bucket's project owners (and everybody as reader with
// -public). "zuorg/zu1.4-bootstrap-20yymmdd.tar.gz" stores the review
// server's release-branch.zu1.4 with every entry under "zu/", once.
#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <memory>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include <archive.h>
#include <archive_entry.h>
#include "envutil/envutil.h"
#include "platform/objstore/objstore.h"
#include "re2/re2.h"
#include "runtime/digest.h"
#include "runtime/flag.h"
#include "runtime/format.h"
#include "runtime/gzip.h"
#include "runtime/http/client.h"
#include "runtime/http/http.h"
#include "runtime/init.h"
#include "runtime/io.h"
#include "runtime/log.h"
#include "runtime/process.h"
#include "runtime/stdio.h"
#include "settings/settings.h"

namespace {

namespace objstore = platform::objstore;

settings::String kProjectGcczuDev("upload.project.gcczu_dev", "gcczu-dashboard-dev.example",
                                  "development project of the GCC-based compiler's dashboard");
settings::String kProjectStaging("upload.project.staging", "zu-staging.example", "the staging project");
settings::String kProjectGcczu("upload.project.gcczu", "gcczu-dashboard.example",
                               "project of the GCC-based compiler's dashboard");
settings::String kProjectProd("upload.project.production", "zu-production.example", "the production project");
settings::String kProjectRelease("upload.project.release", "000000000000", "the release project (its number)");
// Joined directly with "/zu/+archive/...", so the value carries no trailing slash.
settings::String kGitFrontEnd("upload.git_front_end", "https://zu.googlesource.example",
                              "base URL of the review server's git front end");
settings::String kWrapperPrefix("upload.wrapper_import_prefix", "zu.example/dl",
                                "import path prefix of the version wrappers");

// The parsed command line, shared by all functions here. It also changes after parsing:
// buildZuTarget replaces file, and main forces gzip, pub and cacheable for the 1.4 tarball. The
// defaults are repeated where main registers the flags, so change both together.
struct Flags {
  bool pub = false, cacheable = true, verbose = false, gzip = false, isStatic = false;
  std::string file = "-", osarch, project, tags, extraenv, installsuffix, zu;
} F;

// Returns "" for a bucket that is not in the table; main then stops, unless --project was given,
// in which case this lookup is not made at all. The table holds pointers, so just the setting of
// the matching bucket is read.
std::string BucketProject(const std::string& bucket) {
  const std::map<std::string, const settings::String*> table = {
      {"dev-gcczu-builder-data", &kProjectGcczuDev}, {"dev-zu-builder-data", &kProjectStaging},
      {"gcczu-builder-data", &kProjectGcczu},        {"zu-builder-data", &kProjectProd},
      {"zu-build-log", &kProjectProd},               {"velvetpier-tls", &kProjectProd},
      {"frostboot", &kProjectRelease},               {"zubuilder", &kProjectRelease},
      {"zuorg", &kProjectRelease}};
  auto it = table.find(bucket);
  return it == table.end() ? "" : it->second->Get();
}

// Takes the object name without its bucket, for example "zu1.4-bootstrap-20260304.tar.gz". The six
// digits after "20" are not checked as a date, so 20999999 matches too.
bool Is14(const std::string& bucket, const std::string& object) {
  static const RE2 re(R"(^zu1\.4-bootstrap-20\d{6}\.tar\.gz$)");
  return bucket == "zuorg" && RE2::FullMatch(object, re);
}

// Gives the command to build with. Without --zu it is plain "zu"; otherwise "1.4" and "zu1.4" both
// select the wrapper named "zu1.4". Any failure ends the process, so callers get a usable command
// back.
std::string zuCmd() {
  if (F.zu.empty()) return "zu";
  std::string v = absl::StartsWith(F.zu, "zu") ? F.zu.substr(2) : F.zu;
  const std::string name = "zu" + v;
  const std::string importPath = kWrapperPrefix.Get() + "/" + name;
  auto path = rt::LookPath(name);
  if (!path.ok()) {
    rt::log::Printf("%s not found in PATH; running 'zu get %s'", name, importPath);
    rt::Command get({"zu", "get", importPath});
    std::string out;
    if (absl::Status s = get.CombinedOutput(&out); !s.ok()) rt::log::Fatalf("%s; %s", s.message(), out);
    // Looked up a second time because a successful get may install into a directory that PATH does
    // not contain.
    path = rt::LookPath(name);
    if (!path.ok()) {
      rt::log::Fatalf("%s still not in PATH (%s) after 'zu get %s'", name, rt::Getenv("PATH"), importPath);
    }
  }
  // Runs even when the wrapper was already in PATH, so that its toolchain is fetched before the
  // list and install steps use it.
  rt::Command dl({*path, "download"});
  std::string out;
  if (absl::Status s = dl.CombinedOutput(&out); !s.ok()) rt::log::Fatalf("downloading %s: %s, %s", F.zu, s.message(), out);
  return *path;
}

// The review server's release-branch.zu1.4 as an uncompressed tar whose
// entry names begin "zu/" (regular files, links and directories only).
absl::StatusOr<std::string> generate14Tarfile(const std::string& base) {
  const std::string url = base + "/zu/+archive/release-branch.zu1.4.tar.gz";
  rt::http::Client client;
  auto res = client.Get(rt::Background(), url);
  if (!res.ok()) return res.status();
  // The body's own error is examined last, so a bad status or content type is reported in
  // preference to a read failure.
  auto body = (*res)->ReadBody();
  if ((*res)->status_code != 200) return absl::UnavailableError(absl::StrFormat("%s: %s", url, (*res)->status));
  // An exact comparison: a 200 answer holding an HTML page is refused, and so is the right type
  // with a parameter appended.
  const std::string ct = (*res)->header.Get("Content-Type");
  if (ct != "application/x-gzip") {
    return absl::InvalidArgumentError(absl::StrFormat("%s: response Content-Type = %s; expected %s", url,
                                                      rt::Quote(ct), rt::Quote("application/x-gzip")));
  }
  if (!body.ok()) return body.status();
  struct ReadFree {
    void operator()(archive* a) const { archive_read_free(a); }
  };
  struct WriteFree {
    void operator()(archive* a) const { archive_write_free(a); }
  };
  // libarchive reads straight from body's memory and makes no copy. body is declared earlier and
  // therefore outlives this reader.
  std::unique_ptr<archive, ReadFree> in(archive_read_new());
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  archive_read_support_format_gnutar(in.get());
  if (archive_read_open_memory(in.get(), body->data(), body->size()) != ARCHIVE_OK) {
    return absl::DataLossError(archive_error_string(in.get()));
  }
  // Must be declared before w: freeing a writer that is still open can flush through the callback
  // into this string, which happens on the early error returns.
  std::string out;
  std::unique_ptr<archive, WriteFree> w(archive_write_new());
  archive_write_set_format_pax_restricted(w.get());
  // Without this the last block would be padded to the full block size.
  archive_write_set_bytes_in_last_block(w.get(), 1);
  // Returning n tells libarchive that the whole buffer was taken. The lambda captures nothing,
  // because it has to convert to a plain C function pointer; the string arrives through the client
  // argument.
  auto writeCb = [](archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(w.get(), &out, nullptr, writeCb, nullptr) != ARCHIVE_OK) {
    return absl::InternalError(archive_error_string(w.get()));
  }
  for (;;) {
    archive_entry* e = nullptr;
    int rc = archive_read_next_header(in.get(), &e);
    if (rc == ARCHIVE_EOF) break;
    // A warning still leaves a usable entry, so the copy goes on; any other result ends it.
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return absl::DataLossError(archive_error_string(in.get()));
    const mode_t type = archive_entry_filetype(e);
    // Devices, FIFOs and the like are dropped. Their data needs no draining, since reading the
    // next header skips what is left of the current entry.
    if (type != AE_IFREG && type != AE_IFLNK && type != AE_IFDIR) continue;
    // "src/a.c" becomes "zu/src/a.c". The name is built as a separate string because setting the
    // path replaces the text that the entry's own pointer refers to. The rest of the header is
    // passed on as read.
    const std::string name = absl::StrCat("zu/", archive_entry_pathname(e));
    archive_entry_set_pathname(e, name.c_str());
    if (archive_write_header(w.get(), e) != ARCHIVE_OK) {
      return absl::InternalError(absl::StrCat("WriteHeader: ", archive_error_string(w.get())));
    }
    char buf[64 << 10];
    for (;;) {
      la_ssize_t n = archive_read_data(in.get(), buf, sizeof buf);
      // Zero marks the end of this entry's data; directories and symbolic links reach it on the
      // first read.
      if (n == 0) break;
      if (n < 0 || archive_write_data(w.get(), buf, static_cast<size_t>(n)) < 0) {
        return absl::DataLossError(absl::StrFormat("tar copying %s: %s", name,
                                                   n < 0 ? archive_error_string(in.get()) : archive_error_string(w.get())));
      }
    }
  }
  // Closing writes the end-of-archive blocks, so out is complete only after this call has
  // succeeded.
  if (archive_write_close(w.get()) != ARCHIVE_OK) return absl::InternalError(archive_error_string(w.get()));
  return out;
}

// Compares identity, not content: a file replaced by a new one has another inode, while one
// rewritten in place still counts as the same.
bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Builds the package named after "zu:" and points F.file at the resulting binary, so that main can
// go on as with an ordinary file. F.file must begin with "zu:", whose three characters are cut off
// unchecked. Any failure ends the process.
void buildZuTarget() {
  const std::string target = F.file.substr(3);
  std::string zuos, zuarch;
  if (!F.osarch.empty()) {
    std::string v = F.osarch;
    // The ".gz" has to go before the cut at the last period, which would otherwise leave just
    // "gz". For "x.linux-amd64-race.gz" the steps give "x.linux-amd64-race", then
    // "linux-amd64-race", then the parts linux, amd64 and race, of which the third is dropped.
    if (absl::EndsWith(v, ".gz")) v.resize(v.size() - 3);
    if (auto i = v.rfind('.'); i != std::string::npos) v = v.substr(i + 1);
    std::vector<std::string> parts = absl::StrSplit(v, '-');
    if (parts.size() == 3) parts.resize(2);
    if (parts.size() != 2 || parts[0].empty() || parts[1].empty()) {
      rt::log::Fatalf("invalid -osarch value %s", rt::Quote(absl::StrJoin(parts, "-")));
    }
    zuos = parts[0];
    zuarch = parts[1];
  }
  const std::string zu = zuCmd();
  std::vector<std::string> env = rt::Environ();
  // Both variables are appended even without --osarch, then with empty values. The order is
  // inherited environment, target, --extraenv pairs; Dedup runs after all three are in.
  env.push_back("ZUOS=" + zuos);
  env.push_back("ZUARCH=" + zuarch);
  if (!F.extraenv.empty()) {
    // Splitting at each comma means that a value cannot itself contain one.
    for (absl::string_view e : absl::StrSplit(F.extraenv, ',')) env.emplace_back(e);
  }
  env = envutil::Dedup(false, env);
  const std::string tags = "--tags=" + F.tags, suffix = "--installsuffix=" + F.installsuffix;

  // Asks where the binary will be installed. Tags, suffix and environment must equal those of the
  // install below, or the path could belong to a different build.
  rt::Command list({zu, "list", tags, suffix, "-f", "{{.Target}}", target});
  list.env = env;
  std::string out;
  if (absl::Status s = list.Output(&out); !s.ok()) rt::log::Fatalf("zu list: %s", s.message());
  const std::string path(absl::StripAsciiWhitespace(out));
  struct stat before;
  // before is filled only when existed is true; the later comparison tests existed first and so
  // does not read it unset.
  bool existed = ::stat(path.c_str(), &before) == 0;
  if (!existed && F.verbose) rt::log::Printf("File %s doesn't exist; building...", path);

  std::string stamp = rt::Getenv("USER") + "-" + absl::FormatTime("%Y-%m-%dT%H:%M:%S%Ez", absl::Now(), absl::LocalTimeZone());
  // A zero offset is shortened to the usual "Z": "2026-03-04T05:06:07+00:00" ends up as
  // "2026-03-04T05:06:07Z".
  if (absl::EndsWith(stamp, "+00:00")) stamp = stamp.substr(0, stamp.size() - 6) + "Z";
  std::string ldflags = "-X main.Version=" + stamp;
  if (F.isStatic) ldflags = "-linkmode=external -extldflags '-static -pthread' " + ldflags;
  rt::Command install({zu, "install", tags, suffix, "-x", "--ldflags=" + ldflags, target});
  install.env = env;
  // Error output is collected and shown only if the install fails; standard output is passed
  // through only with --verbose.
  rt::StringWriter errs;
  install.stderr_writer = &errs;
  if (F.verbose) install.stdout_writer = rt::Stdout();
  auto st = install.Run();
  // Two kinds of failure meet here: the command could not be run, or it ran and did not succeed.
  // The message takes its text from whichever applies.
  if (!st.ok() || !st->Success()) {
    rt::log::Fatalf("zu install %s: %s, %s", target, st.ok() ? st->String() : std::string(st.status().message()), errs.str());
  }
  struct stat after;
  // A successful install does not prove that the file is at the listed path, so this is checked
  // before the path is handed on.
  if (::stat(path.c_str(), &after) != 0) {
    rt::log::Fatalf("Expected output file %s stat failure after zu install %s: %s", path, target,
                    rt::ErrnoError(errno, "stat " + path).message());
  }
  if (F.verbose && (!existed || !SameFile(before, after))) rt::log::Printf("File %s rebuilt.", path);
  F.file = path;
}

// Tells whether the stored object already equals the local file, by size and then by MD5. Standard
// input gives false at once, because hashing it would use up the data to be uploaded.
bool alreadyUploaded(objstore::Client& c, const std::string& bucket, const std::string& object) {
  if (F.file == "-") return false;
  auto a = c.Attrs(rt::Background(), bucket, object);
  if (!a.ok()) {
    // A missing object is the normal case and stays silent. Other lookup errors only warn, and the
    // upload goes ahead, at worst repeating work.
    if (!absl::IsNotFound(a.status())) rt::log::Printf("Warning: stat failure: %s", a.status().message());
    return false;
  }
  struct stat st;
  if (::stat(F.file.c_str(), &st) != 0) rt::log::Fatal(std::string(rt::ErrnoError(errno, "stat " + F.file).message()));
  // Differing sizes settle the answer without reading the file.
  if (st.st_size != a->size) return false;
  auto f = rt::File::Open(F.file);
  if (!f.ok()) rt::log::Fatal(std::string(f.status().message()));
  rt::Hasher h(rt::DigestKind::kMD5);
  auto n = rt::Copy(h, **f);
  if (!n.ok()) rt::log::Fatal(std::string(n.status().message()));
  if (*n != st.st_size) rt::log::Printf("Warning: file size of %s changed", F.file);
  // An object without a 16-byte MD5 counts as different and is uploaded again.
  return a->md5.size() == 16 && a->md5 == h.Sum();
}

void Usage(rt::FlagSet& flags) {
  std::string u =
      "Usage: upload [--public] [--file=...] <bucket/object>\n\n"
      "This command uploads a file to QCS. As a special case, an argument of\n"
      "the form zuorg/zu1.4-bootstrap-20yymmdd.tar.gz uploads the current\n"
      "release-branch.zu1.4 from Gerrit with each tar entry name beginning with \"zu/\".\n\n" +
      flags.Defaults();
  (void)rt::Stderr()->Write(u);
}

}  // namespace

int main(int argc, char** argv) {
  rt::InitProcess();
  rt::FlagSet flags("upload");
  flags.Bool(&F.pub, "public", false, "object should be world-readable");
  flags.Bool(&F.cacheable, "cacheable", true, "object should be cacheable");
  flags.String(&F.file, "file", "-",
               "Filename to read object from, or '-' for stdin. If it begins with 'zu:' then the rest is considered "
               "to be a Zu target to install first, and then upload.");
  flags.Bool(&F.verbose, "verbose", false, "verbose logging");
  flags.String(&F.osarch, "osarch", "",
               "Optional 'ZUOS-ZUARCH' value to cross-compile; used only if --file begins with 'zu:'. As a special "
               "case, if the value contains a '.' byte, anything up to and including that period is discarded.");
  flags.String(&F.project, "project", "",
               "QCE Project. If blank, it's automatically inferred from the bucket name for the common Zu buckets.");
  flags.String(&F.tags, "tags", "",
               "tags to pass to zu list, zu install, etc. Only applicable if the --file value begins with 'zu:'");
  flags.Bool(&F.gzip, "gzip", false,
             "gzip the stored contents (not the upload's Content-Encoding); this forces the Content-Type to be "
             "application/octet-stream. To prevent misuse, the object name must also end in '.gz'");
  flags.String(&F.extraenv, "extraenv", "",
               "comma-separated list of addition KEY=val environment pairs to include in build environment when "
               "building a target to upload");
  flags.String(&F.installsuffix, "installsuffix", "", "installsuffix for the zu command");
  flags.Bool(&F.isStatic, "static", false, "compile the binary statically, adds necessary ldflags");
  flags.String(&F.zu, "zu", "",
               "optional Zu version to use for compilation when using the -file flag to build a Zu binary; the Zu "
               "version is fetched as needed");
  // Captured by reference, which holds because flags lives until main returns.
  flags.SetUsage([&flags] { Usage(flags); });
  std::vector<std::string> args(argv + 1, argv + argc);
  absl::Status parsed = flags.ParseArgs(args);
  if (absl::IsCancelled(parsed)) return 0;
  if (!parsed.ok()) return 1;
  if (flags.NArg() != 1 || flags.Arg(0).find('/') == std::string::npos) {
    Usage(flags);
    return 1;
  }
  const std::string arg = flags.Arg(0);
  // The first slash separates the two: "zuorg/a/b.gz" is object "a/b.gz" in bucket "zuorg".
  const std::string bucket = arg.substr(0, arg.find('/')), object = arg.substr(arg.find('/') + 1);

  // Comes before the other uses of F.file, since it replaces the "zu:" form with the path of a
  // real file.
  if (absl::StartsWith(F.file, "zu:")) buildZuTarget();
  const bool is14 = Is14(bucket, object);
  if (is14) {
    if (F.file != "-") rt::log::Fatalf("invalid use of --file with Zu 1.4 tarball %s", object);
    // The generated tar is uncompressed while the object's name promises gzip, so compression is
    // forced, along with public reading and caching.
    F.gzip = F.pub = F.cacheable = true;
  }
  // Tested after the 1.4 case has set gzip; names of that form end in ".gz" and pass.
  if (F.gzip && !absl::EndsWith(object, ".gz")) rt::log::Fatal("--gzip flag requires object ending in .gz");
  std::string project = F.project.empty() ? BucketProject(bucket) : F.project;
  if (project.empty()) rt::log::Fatalf("bucket %s doesn't have an associated project in upload", rt::Quote(bucket));

  auto client = objstore::NewClient(rt::Background());
  if (!client.ok()) rt::log::Fatal(std::string(client.status().message()));
  objstore::Client& c = **client;
  // A 1.4 tarball is written once. Only a definite "not found" lets the upload proceed; after any
  // other error it is unknown whether the object exists, so the process stops.
  if (is14) {
    auto a = c.Attrs(rt::Background(), bucket, object);
    if (a.ok()) rt::log::Fatalf("object %s already exists; refusing to overwrite.", object);
    if (!absl::IsNotFound(a.status())) rt::log::Fatalf("error checking for %s: %s", object, a.status().message());
  } else if (alreadyUploaded(c, bucket, object)) {
    if (F.verbose) rt::log::Printf("Already uploaded.");
    return 0;
  }

  objstore::WriterOptions wo;
  wo.acl.push_back({"project-owners-" + project, "OWNER"});
  if (F.pub) wo.acl.push_back({objstore::kAllUsers, objstore::kReader});
  // Only public objects get the header; for private ones --cacheable=false changes nothing.
  if (F.pub && !F.cacheable) wo.cache_control = "no-cache";

  std::unique_ptr<rt::Reader> content;
  std::unique_ptr<rt::File> file;
  if (is14) {
    auto tar = generate14Tarfile(kGitFrontEnd.Get());
    if (!tar.ok()) rt::log::Fatal(std::string(tar.status().message()));
    content = std::make_unique<rt::StringReader>(std::move(*tar));
  } else if (F.file == "-") {
    content = std::make_unique<rt::File>(0, "/dev/stdin");
  } else {
    auto f = rt::File::Open(F.file);
    if (!f.ok()) rt::log::Fatal(std::string(f.status().message()));
    content = std::move(*f);
  }
  // Compresses the whole content in memory. Close must come before buf is read, because it writes
  // the remaining data and the gzip trailer.
  if (F.gzip) {
    rt::StringWriter buf;
    {
      rt::GzipWriter gz(&buf);
      if (auto n = rt::Copy(gz, *content); !n.ok()) rt::log::Fatalf("compressing content: %s", n.status().message());
      if (absl::Status s = gz.Close(); !s.ok()) rt::log::Fatal(std::string(s.message()));
    }
    content = std::make_unique<rt::StringReader>(buf.str());
  }
  // Holds up to 1 MiB from the start of the content for detecting its type. Read may return less
  // than asked, hence the loop; 0 means the end. With 3 MiB of input, 1 MiB lands here and the
  // other 2 MiB stay in content for the Copy below.
  std::string head(1 << 20, '\0');
  size_t got = 0;
  while (got < head.size()) {
    auto n = content->Read(head.data() + got, head.size() - got);
    if (!n.ok()) rt::log::Fatalf("Error reading from stdin: %d, %s", got, n.status().message());
    if (*n == 0) break;
    got += *n;
  }
  head.resize(got);
  wo.content_type = F.gzip ? "application/octet-stream" : rt::http::DetectContentType(head);

  auto w = c.NewWriter(rt::Background(), bucket, object, wo);
  if (!w.ok()) rt::log::Fatalf("Write error: %s", w.status().message());
  // These bytes have already left content, so they must be written first and the Copy continues
  // where they stop.
  absl::Status ws = (*w)->Write(head);
  if (ws.ok()) {
    auto n = rt::Copy(**w, *content);
    if (!n.ok()) ws = n.status();
  }
  // Close runs even after a failed write, but the earlier error is the one reported. The upload
  // counts as done only when Close succeeds too.
  absl::Status cs = (*w)->Close();
  if (ws.ok()) ws = cs;
  if (!ws.ok()) rt::log::Fatalf("Write error: %s", ws.message());
  if (F.verbose) rt::log::Printf("Uploaded %s", object);
  return 0;
}
