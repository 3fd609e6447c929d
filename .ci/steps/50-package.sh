#!/usr/bin/env bash
# Installing and packaging: the manual page lints clean, `cmake --install`
# puts the binary and the page under a prefix, and `cpack -G DEB` builds a
# package whose files and control fields are checked with dpkg-deb and
# which lintian passes without errors or warnings. The build is the one a
# Debian package uses: a PIE with the C and C++ runtimes shared
# (CORVANE_SHARED_RUNTIME, as Debian prefers), with the flags a Debian
# packager uses: dpkg-buildflags with every hardening feature, RelWithDebInfo.
set -euo pipefail
cd "$(dirname "$0")/../.."

fail() {
  printf '50-package: %s\n' "$*" >&2
  exit 1
}

page=doc/corvane.1
warnings=$(groff -man -ww -z "$page" 2>&1) || fail "groff failed on $page: $warnings"
[ -z "$warnings" ] || fail "groff warns about $page:"$'\n'"$warnings"
if command -v mandoc >/dev/null; then
  warnings=$(mandoc -T lint -W warning "$page" 2>&1) || fail "mandoc warns about $page:"$'\n'"$warnings"
fi

build=build-package
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
rm -rf "$build"
(
  export DEB_BUILD_MAINT_OPTIONS=hardening=+all
  eval "$(dpkg-buildflags --export=sh)"
  cmake -S . -B "$build" -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCORVANE_SHARED_RUNTIME=ON -DCORVANE_WERROR=ON >/dev/null
)
cmake --build "$build" -j"$(nproc)" >/dev/null

# cmake --install: exactly the binary, the manual page, the README and the
# examples.
prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
installed=$(cd "$prefix" && find . -type f | sort)
examples=(2-450-100.rsp README binkd.conf weekly-rules)
expected=$'./bin/corvane\n'$(printf './share/doc/corvane/examples/%s\n' "${examples[@]}")
expected+=$'\n./share/doc/corvane/README.md\n./share/man/man1/corvane.1'
expected=$(printf '%s\n' "$expected" | sort)
[ "$installed" = "$expected" ] || fail "cmake --install put:"$'\n'"$installed"
cmp -s README.md "$prefix/share/doc/corvane/README.md" || fail "installed README.md differs"
[ -x "$prefix/bin/corvane" ] || fail "installed binary is not executable"
cmp -s "$page" "$prefix/share/man/man1/corvane.1" || fail "installed manual page differs"
version=$("$prefix/bin/corvane" --version 2>/dev/null) || fail "installed binary: --version failed"
[ "$version" = "Corvane 1.7" ] || fail "installed binary: --version printed '$version'"

# The Debian package.
rm -f "$build"/corvane_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/corvane_1.7_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one corvane_1.7_*.deb in $build"
deb=${debs[0]}
dpkg-deb --info "$deb" >/dev/null || fail "$deb is not a valid package"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = corvane ] || fail "Package: $(field Package)"
[ "$(field Version)" = 1.7 ] || fail "Version: $(field Version)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer field"
description=$(field Description)
[ "$(printf '%s\n' "$description" | wc -l)" -ge 2 ] || fail "no long description"

# Depends comes from dpkg-shlibdeps: the C and C++ runtimes and nothing
# else.
depends=$(field Depends)
[ -n "$depends" ] || fail "empty Depends: the dependency scan did not run"
libc=no
libstdcxx=no
IFS=',' read -r -a entries <<<"$depends"
for entry in "${entries[@]}"; do
  name=$(printf '%s' "$entry" | awk '{print $1}')
  case "$name" in
    libc6) libc=yes ;;
    libstdc++6) libstdcxx=yes ;;
    libgcc-s1) ;;
    *) fail "unexpected dependency '$name' in: $depends" ;;
  esac
done
[ "$libc" = yes ] || fail "libc6 missing from Depends: $depends"
[ "$libstdcxx" = yes ] || fail "libstdc++6 missing from Depends (the runtime is not shared): $depends"

# The packaged binary is a PIE with every hardening feature: read-only
# relocations bound at start-up, fortified calls, stack protector.
mkdir "$scratch/root"
dpkg-deb -x "$deb" "$scratch/root"
binary=$scratch/root/usr/bin/corvane
elf=$(readelf -hlsdW --dyn-syms "$binary")
has() { grep -Eq -- "$1" <<<"$elf"; }
has 'Type: *DYN' || fail "packaged binary is not a PIE"
has GNU_RELRO || fail "packaged binary has no RELRO segment"
has 'BIND_NOW|FLAGS.*NOW' || fail "packaged binary is not bound at start-up"
has '__[a-z]*_chk@' || fail "no fortified calls in the packaged binary"
has '__stack_chk_fail@' || fail "no stack protector in the packaged binary"

# Files: the binary (executable), the gzipped manual page and README, the
# examples, the copyright and the changelog.
listing=$(dpkg-deb -c "$deb")
files=$(printf '%s\n' "$listing" | awk '$1 !~ /^d/ {print $NF}' | sort)
expected=$'./usr/bin/corvane\n./usr/share/doc/corvane/README.md.gz\n./usr/share/doc/corvane/changelog.gz\n./usr/share/doc/corvane/copyright\n'
expected+=$(printf './usr/share/doc/corvane/examples/%s\n' "${examples[@]}")
expected+=$'\n./usr/share/man/man1/corvane.1.gz'
expected=$(printf '%s\n' "$expected" | sort)
[ "$files" = "$expected" ] || fail "package files:"$'\n'"$files"
printf '%s\n' "$listing" | grep -Eq '^-rwxr-xr-x .* \./usr/bin/corvane$' ||
  fail "usr/bin/corvane is not mode 755"
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/man/man1/corvane.1.gz | gzip -dc |
  cmp -s - "$page" || fail "packaged manual page differs from $page"
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/corvane/README.md.gz | gzip -dc |
  cmp -s - README.md || fail "packaged README differs from README.md"
for example in "${examples[@]}"; do
  dpkg-deb --fsys-tarfile "$deb" | tar -xOf - "./usr/share/doc/corvane/examples/$example" |
    cmp -s - "examples/$example" || fail "packaged example $example differs"
done

version=$("$binary" --version 2>/dev/null) || fail "packaged binary: --version failed"
[ "$version" = "Corvane 1.7" ] || fail "packaged binary: --version printed '$version'"

# lintian: no errors, no warnings. At the info level it still notes the
# binary's .comment section (the compiler's version string), which strip
# keeps and Debian's own packaging tools remove.
lintian_out=$(lintian --fail-on error,warning -I "$deb" 2>&1) ||
  fail "lintian:"$'\n'"$lintian_out"
lintian_out=$(printf '%s\n' "$lintian_out" | grep -v '^running with root privileges' || true)
[ -z "$lintian_out" ] || printf '50-package: lintian says:\n%s\n' "$lintian_out"

echo "50-package: $(basename "$deb") ok (Depends: $depends)"
