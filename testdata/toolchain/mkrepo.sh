#!/bin/bash
# Makes the fixture toolchain repository in $1 (see README.md) and prints
# its commit.
set -euo pipefail
dir=${1:?usage: mkrepo.sh DIR}
mkdir -p "$dir"
cd "$dir"
mkdir -p src/cmd/zu fixture test/bench/zu1 lib

cat > src/make.bash <<'MAKE'
#!/bin/bash
# Builds the fixture toolchain: writes ../bin/zu.
set -e
cd "$(dirname "$0")"
root=$(cd .. && pwd)
echo "Building Zu cmd/dist using ${ZUROOT_BOOTSTRAP:-the bootstrap toolchain}."
if [ -f ../fixture/make ]; then
  while read -r op arg; do
    case "$op" in
      sleep) sleep "$arg" ;;
      print) echo "$arg" ;;
      waitfor) while [ ! -e "$arg" ]; do sleep 0.05; done ;;
      fail) echo "make: fixture failure" >&2; exit 1 ;;
      failfor) if [ "${ZU_BUILDER_NAME:-}" = "$arg" ]; then echo "make: fixture failure on $arg" >&2; exit 1; fi ;;
    esac
  done < ../fixture/make
fi
echo "Building Zu toolchain1 using the bootstrap toolchain."
mkdir -p ../bin ../pkg
cp cmd/zu/zu.sh ../bin/zu
chmod 755 ../bin/zu
cp cmd/zu/zu.sh ../bin/zufmt
chmod 755 ../bin/zufmt
# What a real build leaves beside the toolchain, which a release removes.
mkdir -p ../pkg/obj/zu-build ../pkg/bootstrap/bin ../pkg/tool/linux_amd64/api ../pkg/linux_amd64/cmd
: > ../pkg/obj/zu-build/a.o
: > ../pkg/bootstrap/bin/zu
: > ../pkg/tool/linux_amd64/api/next.txt
: > ../pkg/linux_amd64/cmd/zu.a
echo devel > ../VERSION.cache
# The C interoperation runtime: an object that loads a global through the
# GOT (fixture/czu "relax" lets the assembler relax it).
if command -v gcc >/dev/null; then
  mkdir -p ../pkg/linux_amd64/runtime
  relax="-Wa,-mrelax-relocations=no"
  [ -f ../fixture/czu ] && grep -qx relax ../fixture/czu && relax="-Wa,-mrelax-relocations=yes"
  printf 'extern int czu_counter;\nint czu_next(void) { return ++czu_counter; }\n' > ../pkg/czu.c
  gcc -O1 -fPIC $relax -c -o ../pkg/czu.o ../pkg/czu.c
  rm -f ../pkg/linux_amd64/runtime/czu.a
  ar rc ../pkg/linux_amd64/runtime/czu.a ../pkg/czu.o
  rm -f ../pkg/czu.c ../pkg/czu.o
fi
# The cross-compiling builder's commands for its target.
if [ "${ZU_BUILDER_NAME:-}" = linux-s390x-crosscompile ]; then
  mkdir -p ../bin/linux_s390x
  for c in zu zufmt; do
    sed 's/^# The fixture.s zu command.$/# The fixture'"'"'s zu command (linux\/s390x)./' cmd/zu/zu.sh > ../bin/linux_s390x/$c
    chmod 755 ../bin/linux_s390x/$c
  done
fi
echo "---"
echo "Installed Zu for $(uname -s | tr A-Z a-z)/amd64 in $root"
echo "Installed commands in $root/bin"
MAKE
for s in make.rc sealboxmake.bash; do
  printf '#!/bin/bash\nexec "$(dirname "$0")/make.bash" "$@"\n' > "src/$s"
done
# The Windows builders' scripts: the same steps; the make step also leaves
# bin/zu.exe (and an editor's bin/zu.exe~, which a release drops).
cat > src/make.bat <<'BAT'
#!/bin/bash
set -e
"$(dirname "$0")/make.bash" "$@"
cd "$(dirname "$0")/.."
cp bin/zu bin/zu.exe
cp bin/zu bin/zu.exe~
BAT
printf '#!/bin/bash\nexec "$(dirname "$0")/all.bash" "$@"\n' > src/all.bat
printf '#!/bin/bash\nexec "$(dirname "$0")/race.bash" "$@"\n' > src/race.bat
cat > src/race.bash <<'RACE'
#!/bin/bash
# Builds the toolchain and runs the tests with the race detector.
set -e
cd "$(dirname "$0")"
./make.bash
../bin/zu install -race std
exec ../bin/zu tool dist test --no-rebuild --race "$@"
RACE
cat > src/bootstrap.bash <<'BOOT'
#!/bin/bash
# Builds a bootstrap toolchain for $ZUOS/$ZUARCH into the directory
# zu-$ZUOS-$ZUARCH-bootstrap beside the tree, with an archive of it beside
# that ("...bootstrap.tbz"). The built tree holds what a bootstrap
# toolchain does not need, as a real build leaves it.
set -e
cd "$(dirname "$0")"
: "${ZUOS:?ZUOS must be set}" "${ZUARCH:?ZUARCH must be set}"
[ -f ../fixture/bootstrap ] && grep -qx fail ../fixture/bootstrap && { echo "bootstrap: fixture failure" >&2; exit 1; }
root=$(cd .. && pwd)
out="$(dirname "$root")/zu-$ZUOS-$ZUARCH-bootstrap"
echo "#### Copying to $out"
rm -rf "$out"
mkdir -p "$out"
(cd "$root" && tar -cf - --exclude=./.git .) | (cd "$out" && tar -xf -)
echo "#### Building $out"
(cd "$out/src" && ./make.bash >/dev/null)
pkg=pkg/${ZUOS}_${ZUARCH}
cd "$out"
mkdir -p "$pkg/cmd/internal" "$pkg/zu" "pkg/tool/${ZUOS}_${ZUARCH}" api doc test misc/czu misc/czux misc/swig \
  misc/chrome misc/android src/fmt/testdata src/misc/czu
: > "$pkg/cmd/internal/obj.a"
: > "$pkg/zu/build.a"
for t in compile link asm nm api czu doc fix vet dist pack yacc cover pprof trace objdump addr2line; do
  printf '#!/bin/sh\n' > "pkg/tool/${ZUOS}_${ZUARCH}/$t"
  chmod 755 "pkg/tool/${ZUOS}_${ZUARCH}/$t"
done
: > api/zu1.txt
: > doc/install.html
: > test/run.zu
: > misc/czu/life.zu
: > misc/czux/keep.zu
: > misc/swig/swig.zu
: > misc/chrome/x.js
: > misc/android/x.sh
: > src/fmt/testdata/in.txt
: > src/fmt/print.zu
: > src/fmt/print_test.zu
: > src/misc/czu/deep.zu
: > src/testdata
: > src/vet
: > "src/#autosave#"
: > src/print.zu~
: > src/keep.zu#
ln -sf ../README src/README.link
echo "#### Packing $out.tbz"
tar -cf "$out.tbz" -C "$(dirname "$out")" "$(basename "$out")"
BOOT
cat > src/run.bash <<'RUN'
#!/bin/bash
# Runs the distribution tests of the fixture toolchain.
set -e
cd "$(dirname "$0")"
exec ../bin/zu tool dist test --no-rebuild "$@"
RUN
cat > src/all.bash <<'ALL'
#!/bin/bash
set -e
cd "$(dirname "$0")"
./make.bash
./run.bash
ALL
cat > src/buildall.bash <<'BUILDALL'
#!/bin/bash
# Cross-compiles for the targets whose names match the pattern $1: the
# fixture runs its make step and names the pattern.
set -e
cd "$(dirname "$0")"
./make.bash
echo "##### Building packages and commands for targets matching ${1:-.}"
echo "ALL BUILDS PASSED"
BUILDALL
chmod 755 src/*.bash src/*.bat src/make.rc

cat > src/cmd/zu/zu.sh <<'ZU'
#!/bin/bash
# The fixture's zu command.
set -u
root=$(cd "$(dirname "$0")/.." && pwd)
fx=$root/fixture
die() { echo "zu: $*" >&2; exit 2; }
fails() { [ -f "$fx/$1" ] && grep -qx fail "$fx/$1"; }
tests() { [ -f "$fx/tests" ] && grep -v '^#' "$fx/tests" | awk 'NF'; }

case "${1:-}" in
run)
  # "zu run stagewright.zu": the release build's tidy steps on the machine
  # (see README.md); any other program is not the fixture's.
  [ "${2:-}" = stagewright.zu ] && [ -f stagewright.zu ] || die "run: only stagewright.zu"
  case "${RUN_STAGEWRIGHT_TESTS:-}" in 1|t|T|TRUE|true|True) echo ok; exit 0 ;; esac
  fails stagewright && { echo "stagewright: fixture failure" >&2; exit 1; }
  if [ "${ZU_BUILDER_NAME:-}" = linux-s390x-crosscompile ]; then
    for c in zu zufmt; do
      cp -p zu/bin/linux_s390x/$c zu/bin/$c.tmp && mv zu/bin/$c.tmp zu/bin/$c || { echo "stagewright: copying $c failed" >&2; exit 1; }
    done
    rm -rf zu/bin/linux_s390x zu/pkg/linux_amd64 zu/pkg/tool/linux_amd64
  fi
  rm -rf zu/pkg/obj
  case "${ZU_BUILDER_NAME:-}" in windows-*)
    find zu -name '*.exe~' -delete
    mkdir msi || { echo "stagewright: mkdir msi: file exists" >&2; exit 1; }
    # The installer needs a Windows machine: a placeholder stands for it.
    printf 'placeholder installer of %s\n' "$(cat zu/VERSION)" > msi/zu.msi
    # The modes a Windows agent lists.
    find zu -type d -exec chmod 0777 {} +
    find zu -type f -exec chmod 0666 {} +
    ;;
  esac
  exit 0 ;;
version)
  v=devel; [ -f "$root/VERSION" ] && v=$(cat "$root/VERSION")
  echo "zu version $v $(uname -s | tr A-Z a-z)/amd64" ;;
env)
  if [ -n "${2:-}" ] && [ "$2" != "-json" ]; then
    # zu env NAME...: each variable's value on a line of its own.
    shift
    for n in "$@"; do
      case "$n" in
        ZUPATH) echo "${ZUPATH:-$HOME/zu}" ;;
        ZUROOT) echo "$root" ;;
        *) echo ;;
      esac
    done
    exit 0
  fi
  [ "${2:-}" = "-json" ] || die "env: only -json or NAME"
  if [ "${3:-}" = ZUMOD ]; then
    m=""; [ -f zu.mod ] && m="$PWD/zu.mod"
    printf '{\n\t"ZUMOD": "%s"\n}\n' "$m"; exit 0
  fi
  v=devel; [ -f "$root/VERSION" ] && v=$(cat "$root/VERSION")
  printf '{\n\t"ZUARCH": "amd64",\n\t"ZUOS": "linux",\n\t"ZUROOT": "%s",\n\t"ZUVERSION": "%s"\n}\n' "$root" "$v" ;;
tool)
  [ "${2:-}" = dist ] && [ "${3:-}" = test ] || die "tool: only dist test"
  shift 3
  list=0 banner="" keep=0 names=()
  for a in "$@"; do
    case "$a" in
      --list) list=1 ;;
      --banner=*) banner=${a#--banner=} ;;
      -k) keep=1 ;;
      --no-rebuild|--race|--compile-only) ;;
      -*) die "dist test: unknown flag $a" ;;
      *) names+=("$a") ;;
    esac
  done
  if [ $list = 1 ]; then tests | awk '{print $1}'; exit 0; fi
  if [ ${#names[@]} = 0 ]; then mapfile -t names < <(tests | awk '{print $1}'); fi
  failed=0
  for n in "${names[@]}"; do
    line=$(tests | awk -v n="$n" '$1 == n' | head -1)
    [ -n "$line" ] || die "dist test: unknown test $n"
    read -r _ secs mode <<<"$line"
    if [ -n "$banner" ]; then echo "${banner}Testing $n"; else echo "##### Testing $n"; fi
    : > "$root/.running-$(echo "$n" | tr -c 'A-Za-z0-9\n' _)"
    sleep "${secs:-0}"
    if [ "${mode:-}" = flaky ]; then
      mark="$root/.flaky-$(echo "$n" | tr -c 'A-Za-z0-9\n' _)"
      if [ ! -f "$mark" ]; then : > "$mark"; mode=fail; else mode=""; fi
    fi
    if [ "${mode:-}" = fail ]; then
      echo "--- FAIL: $n (${secs}s)"
      echo "FAIL"
      failed=1
      [ $keep = 1 ] || exit 1
    else
      echo "ok  	${n#zu_test:}	${secs}s"
    fi
  done
  [ $failed = 0 ] || exit 1
  printf '\nALL TESTS PASSED\n' ;;
list)
  shift
  tmpl="" pats=()
  while [ $# -gt 0 ]; do
    case "$1" in
      -e) ;;
      -f) tmpl=$2; shift ;;
      *) pats+=("$1") ;;
    esac
    shift
  done
  # In a sub-repository, or for a pattern P/... whose directory below
  # $ZUPATH/src is one: its own fixture-packages and fixture-deps.
  sub=""
  if [ -f fixture-packages ]; then sub=.
  elif [ -n "${ZUPATH:-}" ]; then
    for p in "${pats[@]}"; do
      [ -f "$ZUPATH/src/${p%/...}/fixture-packages" ] && { sub="$ZUPATH/src/${p%/...}"; break; }
    done
  fi
  if [ -n "$sub" ]; then
    if [[ "$tmpl" == *'.Deps'* ]]; then [ -f "$sub/fixture-deps" ] && cat "$sub/fixture-deps"; exit 0; fi
    if [[ "$tmpl" == *'"main"'* ]]; then awk '$2 == "main" {print $1}' "$sub/fixture-packages"
    else awk 'NF {print $1}' "$sub/fixture-packages"; fi
    exit 0
  fi
  [ -f "$fx/packages" ] || exit 0
  if [[ "$tmpl" == *'"main"'* ]]; then awk '$2 == "main" {print $1}' "$fx/packages"
  else awk 'NF {print $1}' "$fx/packages"; fi ;;
test)
  shift
  if [ "${1:-}" != "-c" ]; then
    # A sub-repository's tests: one line per pattern; a fixture-test-fail
    # file in the directory makes them fail.
    for a in "$@"; do
      case "$a" in -*) ;; *) if [ -f fixture-test-fail ]; then echo "--- FAIL: $a"; else echo "ok  	$a"; fi ;; esac
    done
    [ -f fixture-test-fail ] && { echo FAIL; exit 1; }
    exit 0
  fi
  [ "${1:-}" = "-c" ] || die "test: only -c"
  shift
  out=zu1.test
  [ "${1:-}" = "-o" ] && { out=$2; shift 2; }
  # The test binary prints benchmark lines (a "fail" line in
  # fixture/bench makes it fail).
  if fails bench; then
    printf '#!/bin/sh\necho "--- FAIL: BenchmarkFixtureSum"\necho FAIL\nexit 1\n' > "$out"
  else
    printf '#!/bin/sh\necho "zuos: linux"\necho "pkg: test/bench/zu1"\necho "BenchmarkFixtureSum-2   \t 1000000\t      1021 ns/op\t       0 B/op\t       0 allocs/op"\necho "BenchmarkFixtureJSON-2  \t   50000\t     31544 ns/op\t    4096 B/op\t      12 allocs/op"\necho PASS\n' > "$out"
  fi
  chmod 755 "$out" ;;
install)
  shift
  if [ "${1:-}" = "-race" ]; then
    shift
    fails install-race && { echo "zu install: fixture failure" >&2; exit 1; }
    echo "installed (race): $*"
    exit 0
  fi
  # A package is a directory holding fixture-program, found in the module
  # of the current directory (zu.mod) or under $ZUPATH/src; it is installed
  # into $ZUBIN (else the first $ZUPATH entry's bin) under its last element,
  # with @SRCDIR@ replaced by its directory.
  fails install && { echo "zu install: fixture failure" >&2; exit 1; }
  pkgs=()
  for a in "$@"; do case "$a" in -*) ;; *) pkgs+=("$a") ;; esac; done
  [ ${#pkgs[@]} -gt 0 ] || die "install: no packages"
  mod=""
  [ -f zu.mod ] && mod=$(sed -n 's/^module //p' zu.mod | head -n 1)
  bin=${ZUBIN:-}
  [ -z "$bin" ] && [ -n "${ZUPATH:-}" ] && bin=${ZUPATH%%:*}/bin
  [ -n "$bin" ] || die "install: neither ZUBIN nor ZUPATH set"
  for p in "${pkgs[@]}"; do
    src=""
    if [ -n "$mod" ] && [ "${p#"$mod"/}" != "$p" ]; then src=$PWD/${p#"$mod"/}
    elif [ -n "${ZUPATH:-}" ]; then src=${ZUPATH%%:*}/src/$p
    fi
    if [ -z "$src" ] || [ ! -f "$src/fixture-program" ]; then
      echo "zu install: cannot find package $p" >&2; exit 1
    fi
    mkdir -p "$bin"
    sed "s|@SRCDIR@|$src|g" "$src/fixture-program" > "$bin/${p##*/}.tmp"
    chmod 755 "$bin/${p##*/}.tmp"
    mv "$bin/${p##*/}.tmp" "$bin/${p##*/}"
  done ;;
get)
  # zu get -d PATH...: clones https://PATH into the workspace's src (git's
  # url.insteadOf points it anywhere); a clone whose top holds no .zu file
  # is "no Zu files" and fails, as a download-only get of a repository
  # without a root package does. Without -d each clone is then installed
  # as zu install installs it (its fixture-program into $ZUBIN).
  shift
  download_only=""
  [ "${1:-}" = "-d" ] && { download_only=1; shift; }
  ws=${ZUPATH:-$HOME/zu}; ws=${ws%%:*}
  status=0
  for p in "$@"; do
    dest=$ws/src/$p
    if [ ! -d "$dest" ]; then
      mkdir -p "$(dirname "$dest")"
      git clone -q "https://$p" "$dest" >&2 || { echo "zu: cannot download $p" >&2; exit 1; }
    fi
    if [ -z "$download_only" ]; then
      (cd "$ws" && ZUPATH=$ws "$0" install "$p") || status=1
    elif ! ls "$dest"/*.zu >/dev/null 2>&1; then
      echo "package $p: no Zu files in $dest" >&2
      status=1
    fi
  done
  exit $status ;;
build)
  shift
  out="" pkgs=()
  while [ $# -gt 0 ]; do
    case "$1" in
      -o) out=$2; shift ;;
      -*) ;;
      *) pkgs+=("$1") ;;
    esac
    shift
  done
  fails build && { echo "zu build: fixture failure" >&2; exit 1; }
  [ -n "$out" ] && : > "$out"
  echo "built: ${pkgs[*]}" ;;
*)
  die "unknown command ${1:-}" ;;
esac
ZU

cat > fixture/tests <<'T'
# NAME SECONDS [fail|flaky]
zu_test:bytes 0.1
zu_test:strings 0.1
zu_test:cmd/zu 0.2
api 0.1
T
printf 'zu/bytes\nzu/strings\nzu/cmd/zu main\n' > fixture/packages
# Race-detector runtimes of several platforms; a release keeps its own.
mkdir -p src/runtime/race
for p in linux_amd64 linux_ppc64le linux_arm64 darwin_amd64 freebsd_amd64 windows_amd64; do
  printf 'race runtime %s\n' "$p" > "src/runtime/race/race_$p.syso"
done
cat > src/runtime/race/README <<'README'
runtime/race package contains the data race detector runtime library.
It is based on ThreadSanitizer race detector, that is currently a part of
the LLVM project.

To update the .syso files use detectorbake.

race_darwin_amd64.syso built with LLVM 0123456789abcdef0123456789abcdef01234567 and Zu 89abcdef0123456789abcdef0123456789abcdef.
race_linux_amd64.syso built with LLVM 0123456789abcdef0123456789abcdef01234567 and Zu 89abcdef0123456789abcdef0123456789abcdef.
race_windows_amd64.syso built with LLVM 0123456789abcdef0123456789abcdef01234567 and Zu 89abcdef0123456789abcdef0123456789abcdef.
README
: > fixture/make
printf 'package zu1\n' > test/bench/zu1/zu1_test.zu
printf 'Fixture toolchain repository.\n' > README
# An image of the documentation (a release's zip stores images as they are).
mkdir -p doc
printf '\x89PNG\r\n\x1a\nfixture logo\n' > doc/logo.png

if [ ! -d .git ]; then
  git init -q -b master .
fi
git add -A
git -c user.name=fixture -c user.email=fixture@zu.example -c commit.gpgsign=false \
  commit -q -m "fixture toolchain" --allow-empty
git rev-parse HEAD
