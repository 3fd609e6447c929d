#!/usr/bin/env bash
# Windows: cross-builds corvane.exe with mingw-w64, checks that it needs no
# DLL beyond the system's, runs the unit tests under Wine, runs the Wine
# end-to-end tests (corvane.exe beside the Linux binary, crashmail on its
# packet, and under the code pages 932 and 936, from locales that the
# tests make with localedef) and packs corvane-1.7-win64.zip.
set -euo pipefail
cd "$(dirname "$0")/../.."

fail() {
  printf '60-windows: %s\n' "$*" >&2
  exit 1
}

# shellcheck source=../lib.sh
source .ci/lib.sh
need_packages g++-mingw-w64-x86-64-posix wine wine64 groff-base crashmail unzip locales ||
  fail "the packages above are needed"

start=$(date +%s)
jobs=$(nproc)
windows=build-windows
linux=build-wine-e2e
export WINEPREFIX=$PWD/$windows/wine WINEDEBUG=-all

cmake -S . -B "$windows" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DCMAKE_BUILD_TYPE=Release \
  >/dev/null
cmake --build "$windows" -j"$jobs" >/dev/null || fail "the Windows build failed"
exe=$windows/corvane.exe

dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {print $3}' | sort | paste -sd' ')
[ "$dlls" = "KERNEL32.dll msvcrt.dll" ] || fail "corvane.exe needs DLLs beyond the system's: $dlls"

ctest --test-dir "$windows" -j"$jobs" --output-on-failure >"$windows/ctest.log" 2>&1 ||
  { cat "$windows/ctest.log"; fail "unit tests under Wine failed"; }
grep -E 'tests passed' "$windows/ctest.log"

# The Linux binary and the Wine test driver, in a build of their own so that
# the default build never needs Wine.
cmake -S . -B "$linux" -DCMAKE_BUILD_TYPE=Release -DCORVANE_WINDOWS_EXE="$PWD/$exe" >/dev/null
cmake --build "$linux" -j"$jobs" --target corvane corvane_wine_tests >/dev/null ||
  fail "the Wine test driver did not build"
CI=true ctest --test-dir "$linux" -j"$jobs" -R '^(wine_|Windows)' --output-on-failure \
  >"$linux/ctest.log" 2>&1 || { cat "$linux/ctest.log"; fail "end-to-end tests under Wine failed"; }
grep -E 'tests passed' "$linux/ctest.log"

# The package.
rm -f "$windows"/corvane-*.zip
(cd "$windows" && cpack -G ZIP >/dev/null) || fail "cpack -G ZIP failed"
zip=$windows/corvane-1.7-win64.zip
[ -f "$zip" ] || fail "no $zip"
files=$(unzip -Z1 "$zip" | grep -v '/$' | sort | paste -sd' ')
top=corvane-1.7-win64
expected="$top/LICENSE.txt $top/README.md $top/corvane.exe $top/corvane.txt"
[ "$files" = "$expected" ] || fail "the zip holds: $files"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
unzip -q "$zip" -d "$scratch"
version=$(wine "$scratch/$top/corvane.exe" --version 2>/dev/null | tr -d '\r')
[ "$version" = "Corvane 1.7" ] || fail "the packed corvane.exe printed '$version' for --version"
grep -q '^NAME' "$scratch/$top/corvane.txt" || fail "corvane.txt is not the formatted manual"
if grep -q $'\b\|\e' "$scratch/$top/corvane.txt"; then fail "corvane.txt holds control bytes"; fi
# Every line of the text files ends in CR LF, for Notepad before Windows 10.
for text in README.md LICENSE.txt corvane.txt; do
  lines=$(wc -l <"$scratch/$top/$text")
  crlf=$(grep -c $'\r$' "$scratch/$top/$text" || true)
  [ "$lines" -gt 0 ] && [ "$lines" = "$crlf" ] && ! grep -q $'\r\r' "$scratch/$top/$text" ||
    fail "$text has $crlf CR LF line ends in $lines lines"
done
wineserver -k 2>/dev/null || true

size=$(stat -c %s "$scratch/$top/corvane.exe")
echo "60-windows: $(basename "$zip") ok, corvane.exe $size bytes, $(($(date +%s) - start)) s"
