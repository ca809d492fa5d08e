#!/usr/bin/env bash
# Runs the screen demo in tmux at 80x25, once with TERM=xterm-256color and once with
# TERM=screen: box characters, dialog colours, the cursor, a resize, and the terminal given back
# after a normal exit, the disk-error prompt's abort and signals from outside.
set -u
# The terminals under test speak UTF-8 whatever locale the caller runs in; the C-locale case
# below sets its own.
export LANG=C.UTF-8
unset LC_ALL LC_CTYPE
demo=${1:?usage: terminal_test.sh SCREEN_DEMO}
command -v tmux >/dev/null || { echo "tmux is needed for this test"; exit 1; }
work=$(mktemp -d)
# Every launch gets a tmux server of its own on a fresh socket: a new client never reaches a
# server that is still shutting down.
launches=0
socket="parcelon-screen-$$-0"
failures=0
trap 'tmux -L "$socket" kill-server 2>/dev/null; rm -rf "$work"' EXIT

fail() { echo "FAIL [$term]: $*"; failures=$((failures + 1)); }
tm() { tmux -u -f /dev/null -L "$socket" "$@"; }
pane() { tm capture-pane -p -t demo "$@"; }
info() { tm display -p -t demo "$1"; }

# Waits until the pane shows the pattern (or, with -v, no longer shows it).
wait_for() {
    local invert=0
    if [ "$1" = -v ]; then invert=1; shift; fi
    for _ in $(seq 1 150); do
        if pane | grep -qF -- "$1"; then [ $invert = 0 ] && return 0
        else [ $invert = 1 ] && return 0; fi
        sleep 0.1
    done
    if [ $invert = 1 ]; then fail "'$1' does not go away"; else fail "'$1' does not show"; fi
    pane | sed 's/^/    | /'
    return 1
}

# start [ENVIRONMENT...]: the demo in a fresh 80x25 pane, waiting for its menu.
launch() {
    tm kill-server 2>/dev/null
    launches=$((launches + 1))
    socket="parcelon-screen-$$-$launches"
    rm -f "$work/pid"
    tm new-session -d -x 80 -y 25 -s demo \
        "echo BEFORE-START; env TERM=$term $* '$demo' '$work/pid'; echo EXIT=\$?; read line; echo GOT=\$line; sleep 60"
    tm set-option -g window-size manual >/dev/null 2>&1
}
start() {
    launch "$@"
    wait_for "Screen demo"
}

# After the demo ended: the normal screen is back, cooked mode with echo, a visible cursor.
expect_given_back() {
    local status=$1
    wait_for "EXIT=$status" || return
    [ "$(info '#{alternate_on}')" = 0 ] || fail "still in the alternate screen after exit $status"
    [ "$(info '#{cursor_flag}')" = 1 ] || fail "cursor hidden after exit $status"
    pane | grep -q "BEFORE-START" || fail "the screen before the start is not back"
    pane | grep -q "Screen demo" && fail "the demo's screen is left on the normal screen"
    tm send-keys -t demo "typed back" Enter
    wait_for "GOT=typed back" || return
    [ "$(pane | grep -c '^typed back$')" = 1 ] || fail "typed text not echoed: terminal not in cooked mode"
}

for term in xterm-256color screen; do
    start || continue
    screen=$(pane)
    for glyph in "╔" "╗" "╚" "╝" "═" "║ Message box"; do
        grep -qF -- "$glyph" <<<"$screen" || fail "no '$glyph' on the menu"
    done
    [ "$(info '#{alternate_on}')" = 1 ] || fail "not in the alternate screen"
    [ "$(info '#{cursor_flag}')" = 0 ] || fail "cursor visible while the menu waits"

    tm send-keys -t demo m
    wait_for "Demo error text"
    line=$(pane -e | grep -F "Demo error text")
    # Bright white on red: background 41; bright foreground as colour 97, or bold on 8 colours.
    grep -qE $'\e\\[([0-9]+;)*41(;[0-9]+)*m' <<<"$line" || fail "error box not on red: $(cat -v <<<"$line")"
    if [ "$term" = screen ]; then bright=$'\e\\[([0-9]+;)*1(;[0-9]+)*m'; else bright=$'\e\\[([0-9]+;)*97(;[0-9]+)*m'; fi
    pane -e | grep -qE "$bright" || fail "no bright white in the error box"
    box_row=$(pane | grep -nF "Demo error text" | cut -d: -f1)
    pane | sed -n "$((box_row - 2))p" | grep -qF "╔═" || fail "error box has no double frame"
    tm send-keys -t demo Escape
    # Escape must not close the box: it is still there after the key has had time to act.
    for _ in 1 2 3 4 5; do
        pane | grep -qF "Demo error text" || { fail "Escape closed the error box"; break; }
        sleep 0.1
    done
    tm send-keys -t demo Enter
    wait_for -v "Demo error text"

    tm send-keys -t demo c
    wait_for "Cursor at row 10"
    [ "$(info '#{cursor_x},#{cursor_y},#{cursor_flag}')" = "19,9,1" ] ||
        fail "cursor not at row 10 column 20: $(info '#{cursor_x},#{cursor_y},#{cursor_flag}')"
    tm send-keys -t demo Enter
    wait_for -v "Cursor at row 10"

    # Work that does not wait for keys still shows its progress box as it goes.
    tm send-keys -t demo w
    wait_for "Working: " && pane | grep -qF "Work done" && fail "progress shown only after the work"
    wait_for "Work done"
    tm send-keys -t demo Enter
    wait_for -v "Work done"

    tm resize-window -t demo -x 60 -y 20
    wait_for "needs 80 columns and 24 lines"
    tm resize-window -t demo -x 100 -y 30
    wait_for "Screen demo"
    pane | sed -n 26,30p | grep -q '[^ ]' && fail "rows below the screen are not blank"
    pane | cut -c81- | grep -q '[^ ]' && fail "columns right of the screen are not blank"

    tm send-keys -t demo x
    expect_given_back 0

    # The disk-error prompt: Abort ends the program with status 2.
    start || continue
    tm send-keys -t demo p
    wait_for "Drive not ready"
    pane | grep -qF "Ignore the error" || fail "prompt without its buttons"
    tm send-keys -t demo a
    expect_given_back 2

    # Signals from outside end the program with their own status, terminal given back.
    for sig in TERM INT HUP; do
        start || continue
        kill -s "$sig" "$(cat "$work/pid")"
        case $sig in TERM) code=143 ;; INT) code=130 ;; HUP) code=129 ;; esac
        expect_given_back "$code"
    done
done

# Without UTF-8 the single frames come from the terminal's line-drawing set, which has no double
# lines: a double frame (the menu in use) is drawn in ASCII, "+===+", and stays apart.
term=xterm-256color
if start LC_ALL=C LANG=C; then
    menu_top=$(pane -e | sed -n 5p)
    grep -qF '+====' <<<"$menu_top" || fail "C locale: the double frame is not ASCII: $(cat -v <<<"$menu_top")"
    pane | grep -qF "═" && fail "C locale: UTF-8 written anyway"
    tm send-keys -t demo m
    wait_for "Demo error text"
    menu_top=$(pane -e | sed -n 5p)
    grep -qF $'\x0elq' <<<"$menu_top" || fail "C locale: no line-drawing frame: $(cat -v <<<"$menu_top")"
    tm send-keys -t demo Enter
    wait_for -v "Demo error text"
    tm send-keys -t demo x
    expect_given_back 0
fi

# TERM unset or dumb: one line on standard error, a non-zero status, the terminal untouched.
term=dumb
launch
wait_for "EXIT=1" && {
    pane | grep -qF 'TERM is not set or is "dumb"' || fail "no message for TERM=dumb"
    [ "$(info '#{alternate_on}')" = 0 ] || fail "alternate screen entered for TERM=dumb"
}

# Without a terminal the program says so in one line and ends before touching anything.
term=none
err=$("$demo" </dev/null 2>&1 >/dev/null)
rc=$?
[ "$rc" != 0 ] || fail "started without a terminal"
[ "$(wc -l <<<"$err")" = 1 ] && grep -qi "terminal" <<<"$err" || fail "no one-line message without a terminal: '$err'"

if [ "$failures" != 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
echo "all terminal checks passed"
