#!/usr/bin/env bash
# The bash completion, its function driven directly: options, and the mail files of a folder
# as base names, whatever the letter case on disk.
# With the program, the options offered are the ones its --help lists in its table (the first
# 20 columns), no more and no fewer.
#   completion_test.sh COMPLETION_FILE [PROGRAM]
set -uo pipefail
completion=$1 program=${2:-}
work=$(mktemp -d /tmp/parcelon-completion-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/mail" "$work/mail/archive" "$work/mail/Old"
touch "$work/mail/MAIL.DT" "$work/mail/inbox.dt" "$work/mail/MAIL.NX0" "$work/mail/inbox.nx1" \
      "$work/mail/notes.txt" "$work/mail/.dt" "$work/mail/CONFIG.PCN"

export COMPLETION=$completion WORK=$work OPTIONS=
if [ -n "$program" ]; then
    OPTIONS=$("$program" --help | grep -E '^  +-' | cut -c1-20 | grep -oE -- '--?[A-Za-z][a-z-]*' | LC_ALL=C sort | tr '\n' ' ')
    [ -n "$OPTIONS" ] || { echo "FAIL: no options in $program --help"; exit 1; }
fi
bash --norc --noprofile <<'SH'
source "$COMPLETION"
failures=0
# expect "WANTED WORDS" WORD... : completes the last word of the line.
expect() {
    local want=$1
    shift
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    _parcelon_repair
    local got
    got=$(printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort | tr '\n' ' ')
    got=${got% }
    if [ "$got" != "$want" ]; then
        echo "FAIL: '$*' completes to '$got', wanted '$want'"
        failures=$((failures + 1))
    fi
}
if [ -n "$OPTIONS" ]; then
    offered=$(printf '%s\n' $_parcelon_repair_options | LC_ALL=C sort | tr '\n' ' ')
    [ "$offered" = "$OPTIONS" ] || { echo "FAIL: the completion offers '$offered', --help lists '$OPTIONS'"; failures=$((failures + 1)); }
fi
cd "$WORK"
expect "--check" parcelon-repair --ch
expect "--record-length --repair --restore" parcelon-repair --check --re
expect "--salvage" parcelon-repair --sal
expect "mail/MAIL" parcelon-repair --salvage --like mail/MA     # the sibling set
expect "--jobs --json" parcelon-repair --check --j
expect "--max-findings" parcelon-repair --check --max
expect "mail/MAIL mail/Old/ mail/archive/ mail/inbox" parcelon-repair --check mail/
expect "mail/inbox" parcelon-repair --check mail/i
expect "mail/MAIL" parcelon-repair --repair --backup mail/ma   # any letter case
expect "mail/inbox" parcelon-repair --dump mail/IN
expect "mail/MAIL mail/Old/ mail/archive/ mail/inbox" parcelon-repair -n -- mail/
cd "$WORK/mail"
expect "MAIL Old/ archive/ inbox" parcelon-repair --check ""
expect "MAIL" parcelon-repair --check inbox MA
expect "" parcelon-repair --check --jobs ""                     # a number
expect "archive/" parcelon-repair --restore ar                    # a folder
expect "archive/" parcelon-repair --repair --backup --backup-dir ar
expect "" parcelon-repair --repair --backup --keep ""             # a number
expect "MAIL" parcelon-repair --list-backups M
expect "--backup --backup-dir" parcelon-repair --repair --backup
expect "" parcelon-repair c                                       # the menu's letters
exit $((failures > 0))
SH
status=$?
[ $status = 0 ] && echo PASS
exit $status
