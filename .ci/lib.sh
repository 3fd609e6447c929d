# shellcheck shell=bash
# Shared by .ci/run and the steps in .ci/steps/; source it, do not run it.
#
#   need_packages PKG...
#       Makes sure the Debian packages PKG... are installed. Missing ones are
#       installed with apt-get, as root or through sudo when sudo needs no
#       password (or can ask for one at a terminal). Otherwise it prints
#       which packages to install and returns 1; it never fails inside
#       apt-get for want of rights.

# missing_packages PKG...: prints the packages of PKG... not installed.
missing_packages() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' ||
      printf '%s\n' "$p"
  done
}

need_packages() {
  local missing=() as_root=()
  [ $# -gt 0 ] || return 0
  if ! command -v dpkg-query >/dev/null; then
    printf 'ci: not a Debian system; install the equivalents of: %s\n' "$*" >&2
    return 1
  fi
  mapfile -t missing < <(missing_packages "$@")
  [ ${#missing[@]} -gt 0 ] || return 0
  if [ "$(id -u)" -ne 0 ]; then
    if command -v sudo >/dev/null && { sudo -n true 2>/dev/null || [ -t 0 ]; }; then
      as_root=(sudo)
    else
      printf 'ci: missing packages: %s\n' "${missing[*]}" >&2
      printf 'ci: install them as root: apt-get install %s\n' "${missing[*]}" >&2
      return 1
    fi
  fi
  printf 'ci: installing %s\n' "${missing[*]}"
  if ! "${as_root[@]}" apt-get update -qq ||
    ! "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
      apt-get install -y -qq "${missing[@]}" </dev/null; then
    printf 'ci: apt-get could not install: %s\n' "${missing[*]}" >&2
    return 1
  fi
}

# clang_major: the major version of the installed clang++, or nothing.
clang_major() {
  command -v clang++ >/dev/null || return 0
  clang++ -dumpversion 2>/dev/null | cut -d. -f1
}

# need_clang_runtime: makes sure clang++ links the sanitizer and libFuzzer
# runtimes. Debian ships them apart from the compiler in some releases, as
# libclang-rt-N-dev for clang N; that package is installed only when the
# runtimes are missing, for whatever clang is installed.
need_clang_runtime() {
  local major probe
  major=$(clang_major)
  [ -n "$major" ] || {
    printf 'ci: clang++ is not installed\n' >&2
    return 1
  }
  probe=$(mktemp -d)
  printf 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }\n' \
    >"$probe/probe.cc"
  if clang++ -fsanitize=fuzzer,address,undefined "$probe/probe.cc" -o "$probe/probe" \
    2>/dev/null; then
    rm -rf "$probe"
    return 0
  fi
  rm -rf "$probe"
  need_packages "libclang-rt-$major-dev"
}
