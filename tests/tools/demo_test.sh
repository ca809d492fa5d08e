#!/usr/bin/env bash
# make demo's two scripts: the set is made; piped (make demo | tee) the program is not started
# and the script says why; in a terminal of 60x20 the size notice shows and q leaves, so the
# demo never hangs there; at 80x24 the set is repaired and the lines before and after differ.
#   demo_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
src=$1 build=$2
command -v tmux >/dev/null || { echo "tmux is needed for this test"; exit 77; }
work=$(mktemp -d /tmp/parcelon-demo-test-XXXXXX)
socket="parcelon-demo-$$"
failures=0
trap 'tmux -L "$socket" kill-server 2>/dev/null; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
tm() { tmux -u -f /dev/null -L "$socket" "$@"; }
pane() { tm capture-pane -p -t demo; }
# Whether the pane shows the text. The pane is read whole first: with pipefail, a `grep -q` that
# ends at the first match can kill the capture with SIGPIPE and fail the pipeline it matched in.
shows() { local text; text=$(pane); grep -qF -- "$1" <<<"$text"; }
# Waits (at most 60 s) until the pane shows the text.
wait_for() {
    for _ in $(seq 1 600); do
        shows "$1" && return 0
        sleep 0.1
    done
    fail "'$1' does not show"
    pane | sed 's/^/    | /'
    return 1
}

"$src/tools/make-demo.sh" "$build" "$work/demo" >"$work/made" || fail "make-demo.sh failed"
[ -f "$work/demo/MAIL.DT" ] || fail "no demo set"
slots=$(( ($(stat -c %s "$work/demo/MAIL.DT") - 198) / 100 ))
[ "$slots" -ge 100000 ] || fail "the demo set is too small to see its progress boxes: $slots records"

# Piped: not started, one reason, status 1, the set untouched.
cp "$work/demo/MAIL.DT" "$work/MAIL.DT.before"
out=$("$src/tools/run-demo.sh" "$build" "$work/demo" 2>&1 | cat; exit "${PIPESTATUS[0]}")
status=$?
[ "$status" = 1 ] || fail "piped: status $status"
grep -q "needs a terminal" <<<"$out" || fail "piped: no reason: $out"
grep -q "nothing changed" <<<"$out" && fail "piped: says nothing changed: $out"
cmp -s "$work/demo/MAIL.DT" "$work/MAIL.DT.before" || fail "piped: the set was changed"

# run SIZE: the demo in a fresh pane of that size, its output kept in $work/out.
run() {
    tm kill-server 2>/dev/null
    socket="parcelon-demo-$$-$1"
    tm new-session -d -x "${1%x*}" -y "${1#*x}" -s demo \
        "cd '$src' && LANG=C.UTF-8 TERM=xterm-256color ./tools/run-demo.sh '$build' '$work/demo'; echo DEMO-EXIT=\$?; sleep 60"
    wait_for "Press Return to start the program."
    tm send-keys -t demo Enter
}

run 60x20
if wait_for "this terminal has"; then
    tm send-keys -t demo q
    wait_for "DEMO-EXIT=0"
    cmp -s "$work/demo/MAIL.DT" "$work/MAIL.DT.before" || fail "60x20: the set was changed"
    shows "the set was not repaired" || fail "60x20: no word that the set was not repaired"
fi

run 80x24
if wait_for "Rebuild mail file"; then
    tm send-keys -t demo r
    wait_for "Enter name of mail file"
    tm send-keys -t demo -l MAIL
    tm send-keys -t demo Enter
    wait_for "Building index MAIL.nx"
    wait_for "File rebuild complete."
    tm send-keys -t demo Enter
    sleep 0.2
    tm send-keys -t demo x
    wait_for "DEMO-EXIT=0"
    shows "nothing changed" && fail "80x24: the repair changed nothing"
fi

if [ "$failures" != 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "the demo works piped, at 60x20 and at 80x24"
