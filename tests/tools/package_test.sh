#!/usr/bin/env bash
# The Debian package as an administrator meets it: built with CPack, it lists the program, the
# manual page, the completion, the README and the changelog; installed with dpkg, the program
# and its manual page work; removed and purged, nothing of it is left.
#   package_test.sh BINARY_DIR VERSION
# Needs root (it installs onto this machine); without it, it is skipped (status 77).
set -euo pipefail
bin=$1 version=$2
pkg=parcelon-repair

if [ "$(id -u)" != 0 ]; then
    echo "SKIP: this test installs the package with dpkg, which needs root"
    exit 77
fi
if ! command -v dpkg >/dev/null || [ ! -d /var/lib/dpkg ]; then
    echo "SKIP: not a Debian machine (no dpkg)"
    exit 77
fi
for tool in dpkg-deb dpkg-shlibdeps cpack man; do
    command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed (tools/deps.sh lists it)"; exit 1; }
done

# One run at a time on this machine, whichever build tree it comes from: the runs take turns
# on dpkg's folder (a lock of flock's kind, which dpkg's own locks do not meet), so that no lock
# file is left behind.
exec 9</var/lib/dpkg
flock -w 300 9 || { echo "FAIL: another run of this test held its lock for 5 minutes"; exit 1; }

# Each text read whole before grep looks at it: with pipefail, a `grep -q` that ends at the first
# match can kill its writer with SIGPIPE and fail the pipeline for a match it found.
status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
if grep -q installed <<<"$status" || [ -e /usr/bin/$pkg ]; then
    echo "SKIP: $pkg is installed on this machine already; the test leaves it alone"
    exit 77
fi

work=$(mktemp -d /tmp/parcelon-package-XXXXXX)
installed=0
# What of this package is on the machine: its own paths and every name that carries its name.
# Other packages may come and go meanwhile (a build in another tree installing what it lacks),
# so the rest of the machine is not compared.
own=$work/own
snapshot() {
    find /usr/bin /usr/share/man/man1 /usr/share/doc /usr/share/bash-completion /usr/lib/systemd/system /var/lib/dpkg/info \
        2>/dev/null | awk 'NR == FNR { own[$0] = 1; next } ($0 in own) || /parcelon/' "$own" - | sort
}
cleanup() {
    if [ "$installed" = 1 ]; then dpkg -P "$pkg" >/dev/null 2>&1 || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

# dpkg waits for no one: while another program holds its lock, try again for a while.
dpkg_run() {
    local out i
    for i in $(seq 120); do
        if out=$(dpkg "$@" 2>&1); then return 0; fi
        case $out in *lock*) sleep 1 ;; *) echo "$out"; return 1 ;; esac
    done
    echo "$out"
    return 1
}

# Built as `make package` builds it, into a folder of its own.
cpack -G DEB --config "$bin/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log"; fail "cpack failed"; }
deb=$work/${pkg}_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { ls "$work"; fail "no $deb"; }

listing=$(dpkg-deb -c "$deb" | awk '{print $NF}')
sed -e 's#^\.##' -e 's#/$##' <<<"$listing" >"$own"
for f in ./usr/bin/$pkg ./usr/share/man/man1/$pkg.1.gz ./usr/share/bash-completion/completions/$pkg \
         ./usr/share/doc/$pkg/README.md ./usr/share/doc/$pkg/changelog.gz ./usr/share/doc/$pkg/copyright \
         "./usr/lib/systemd/system/$pkg-check@.service" "./usr/lib/systemd/system/$pkg-check@.timer"; do
    grep -qx -- "$f" <<<"$listing" || { echo "$listing"; fail "the package lacks $f"; }
done
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
for lib in libc6 libncursesw6 libstdc++6; do
    grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done

before=$(snapshot)
installed=1
# A minimised system may exclude manual pages and documents; this package's own are wanted.
dpkg_run -i --path-include="/usr/share/man/man1/$pkg.1.gz" --path-include="/usr/share/doc/$pkg/*" "$deb" ||
    fail "dpkg -i failed"

out=$(/usr/bin/$pkg --version) || fail "--version failed"
[ "$out" = "$pkg $version" ] || fail "--version says '$out'"
[ "$(man -w $pkg)" = "/usr/share/man/man1/$pkg.1.gz" ] || fail "man -w gives '$(man -w $pkg 2>&1)'"
page=$(MANWIDTH=80 man -P cat $pkg 2>&1) || fail "man $pkg failed: $page"
for text in "PARCELON-REPAIR(1)" "$pkg $version" "SEE ALSO" "CONFIG.PCN"; do
    grep -qF -- "$text" <<<"$page" || fail "the manual page lacks '$text'"
done
registered=$(bash --norc -c "source /usr/share/bash-completion/completions/$pkg && complete -p $pkg" 2>&1)
grep -q _parcelon_repair <<<"$registered" ||
    fail "the installed completion does not register"
changes=$(zcat /usr/share/doc/$pkg/changelog.gz)
grep -qF "## $version" <<<"$changes" || fail "the changelog lacks $version"

dpkg_run -r "$pkg" || fail "dpkg -r failed"
[ ! -e /usr/bin/$pkg ] || fail "dpkg -r left /usr/bin/$pkg"
dpkg_run -P "$pkg" || fail "dpkg -P failed"
installed=0
! dpkg-query -W "$pkg" >/dev/null 2>&1 || fail "dpkg still knows $pkg after the purge"
after=$(snapshot)
[ "$before" = "$after" ] || { diff <(echo "$before") <(echo "$after") || true; fail "the purge left this behind"; }
echo "PASS: $(basename "$deb") lists, installs, runs and leaves nothing behind"
