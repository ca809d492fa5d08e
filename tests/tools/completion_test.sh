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
mkdir "$work/mail" "$work/mail/archive" "$work/mail/Old" "$work/mail/sub dir" \
      "$work/mail/MAIL.backup-20260101-020304" "$work/mail/Old/MAIL.backup-20251231-235959-2"
touch "$work/mail/MAIL.DT" "$work/mail/inbox.dt" "$work/mail/MAIL.NX0" "$work/mail/inbox.nx1" \
      "$work/mail/notes.txt" "$work/mail/.dt" "$work/mail/CONFIG.PCN" "$work/mail/sub dir/In Box.DT"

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
expect "mail/MAIL mail/MAIL.backup-20260101-020304/" parcelon-repair --salvage --like mail/MA     # the sibling set
expect "--jobs --json --json-to" parcelon-repair --check --j
expect "--max-findings" parcelon-repair --check --max
expect "mail/MAIL mail/MAIL.backup-20260101-020304/ mail/Old/ mail/archive/ mail/inbox mail/sub\\ dir/" parcelon-repair --check mail/
expect "mail/MAIL mail/MAIL.backup-20260101-020304/ mail/Old/ mail/archive/ mail/inbox mail/sub\\ dir/" parcelon-repair -p mail/
expect "mail/sub\\ dir/In\\ Box" parcelon-repair -y 'mail/sub\ dir/'         # quoted for the shell
expect "mail/sub\\ dir/In\\ Box" parcelon-repair -y "'mail/sub dir/i"
expect "mail/inbox" parcelon-repair --check mail/i
expect "mail/MAIL mail/MAIL.backup-20260101-020304/" parcelon-repair --repair --backup mail/ma   # any letter case
expect "mail/inbox" parcelon-repair --dump mail/IN
expect "mail/MAIL mail/MAIL.backup-20260101-020304/ mail/Old/ mail/archive/ mail/inbox mail/sub\\ dir/" parcelon-repair -n -- mail/
cd "$WORK/mail"
expect "MAIL MAIL.backup-20260101-020304/ Old/ archive/ inbox sub\\ dir/" parcelon-repair --check ""
expect "MAIL MAIL.backup-20260101-020304/" parcelon-repair --check inbox MA
expect "" parcelon-repair --check --jobs ""                     # a number
expect "MAIL.backup-20260101-020304 Old/" parcelon-repair --restore ""  # backups, and folders that hold one
expect "" parcelon-repair --restore ar                            # no backup in it
expect "Old/MAIL.backup-20251231-235959-2" parcelon-repair --restore Old/
expect "archive/" parcelon-repair --repair --backup --backup-dir ar
expect "sub\\ dir/" parcelon-repair --repair --backup --backup-dir su
expect "" parcelon-repair --repair --backup --keep ""             # a number
expect "MAIL MAIL.backup-20260101-020304/" parcelon-repair --list-backups M
expect "--backup --backup-dir" parcelon-repair --repair --backup
expect "" parcelon-repair c                                       # the menu's letters
exit $((failures > 0))
SH
status=$?
[ $status = 0 ] && echo PASS
exit $status
