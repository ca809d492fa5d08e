#!/usr/bin/env bash
# `make install` under PREFIX, staged below DESTDIR: every file lands below both, the staged
# program is stripped, it and the manual page carry the version of the build, the page formats
# cleanly, and `make uninstall` removes every file again.
#   install_test.sh SOURCE_DIR BINARY_DIR VERSION
set -euo pipefail
src=$1 bin=$2 version=$3
work=$(mktemp -d /tmp/parcelon-install-XXXXXX)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# Only the install step of the Makefile (-o all: the build is done already).
make -s -C "$src" -o all install BUILD="$bin" PREFIX=/opt/pr DESTDIR="$work/stage" >"$work/log" 2>&1 ||
    { cat "$work/log"; fail "make install failed"; }
root=$work/stage/opt/pr
for f in bin/parcelon-repair share/man/man1/parcelon-repair.1.gz \
         share/bash-completion/completions/parcelon-repair \
         share/doc/parcelon-repair/README.md share/doc/parcelon-repair/changelog.gz \
         share/doc/parcelon-repair/copyright \
         lib/systemd/system/parcelon-repair-check@.service lib/systemd/system/parcelon-repair-check@.timer; do
    [ -f "$root/$f" ] || { find "$work/stage"; fail "no $f below DESTDIR and PREFIX"; }
done
[ "$(find "$work/stage" -mindepth 1 -maxdepth 1)" = "$work/stage/opt" ] || fail "files outside PREFIX"
[ "$("$root/bin/parcelon-repair" --version)" = "parcelon-repair $version" ] || fail "--version"
# Each text read whole before grep looks at it: with pipefail, a `grep -q` that ends at the first
# match can kill its writer with SIGPIPE and fail the pipeline for a match it found.
page=$(zcat "$root/share/man/man1/parcelon-repair.1.gz")
grep -q "^\.TH PARCELON-REPAIR 1 \"[0-9-]*\" \"parcelon-repair $version\"" <<<"$page" ||
    fail "the manual page does not carry $version"
# The page formats without a warning of troff's.
warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$root/share/man/man1/parcelon-repair.1.gz" 2>&1 >/dev/null)
[ -z "$warnings" ] || fail "the manual page: $warnings"
kind=$(file "$root/bin/parcelon-repair")
grep -q "not stripped" <<<"$kind" && fail "the installed program is not stripped"
grep -q "^ExecStart=/opt/pr/bin/parcelon-repair " "$root/lib/systemd/system/parcelon-repair-check@.service" ||
    fail "the service does not name the program under PREFIX"
make -s -C "$src" uninstall BUILD="$bin" PREFIX=/opt/pr DESTDIR="$work/stage" >"$work/log" 2>&1 ||
    { cat "$work/log"; fail "make uninstall failed"; }
left=$(find "$work/stage" -type f -o -type l)
[ -z "$left" ] || fail "make uninstall left $left"
echo "PASS"
