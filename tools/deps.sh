#!/usr/bin/env bash
# Installs the Debian packages that building, testing, fuzzing and benchmarking need, when any
# is missing. The Makefile runs it before every build and .ci/run uses it too, so that the list
# lives in one place. Set PARCELON_NO_DEPS=1 to skip the check.
set -euo pipefail

packages=(
  g++ cmake make pkg-config          # the build
  libncurses-dev                     # the terminal (ncursesw)
  nlohmann-json3-dev                 # --json output
  libgtest-dev libgmock-dev          # the tests
  libbenchmark-dev sqlite3           # the benchmarks and their yardstick
  tmux                               # the real-terminal tests
  clang libclang-rt-14-dev           # the clang build, the fuzzers and ThreadSanitizer
  clang-format git                   # CI's format check of the lines a commit changed
  dpkg-dev file                      # make package: dpkg-shlibdeps, and file, which CPack runs
  man-db                             # the package test reads the installed manual page
  systemd                            # systemd-analyze verify of the nightly check's units
)

[ "${PARCELON_NO_DEPS:-0}" = 1 ] && exit 0
if ! command -v dpkg-query >/dev/null 2>&1; then
  echo "deps: not a Debian machine; make sure these are installed: ${packages[*]}" >&2
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" = 0 ]; then
  run=()
elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
  run=(sudo -n)
else
  echo "deps: missing ${missing[*]}; install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi

echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Two builds at once may both find a package missing: the second waits for the first's lock.
apt=("${run[@]}" apt-get -o DPkg::Lock::Timeout=600 -qq)
if ! { "${apt[@]}" update && "${apt[@]}" install -y --no-install-recommends "${missing[@]}" >/dev/null; }; then
  echo "deps: could not install ${missing[*]}; install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
