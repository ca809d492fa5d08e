#!/usr/bin/env bash
# The bash completion, its function driven directly: options, and the mail files of a folder
# as base names, whatever the letter case on disk.
#   completion_test.sh COMPLETION_FILE
set -uo pipefail
completion=$1
work=$(mktemp -d /tmp/parcelon-completion-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir "$work/mail" "$work/mail/archive" "$work/mail/Old"
touch "$work/mail/MAIL.DT" "$work/mail/inbox.dt" "$work/mail/MAIL.NX0" "$work/mail/inbox.nx1" \
      "$work/mail/notes.txt" "$work/mail/.dt" "$work/mail/CONFIG.PCN"

export COMPLETION=$completion WORK=$work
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
cd "$WORK"
expect "--check" parcelon-repair --ch
expect "--repair --restore" parcelon-repair --check --re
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
expect "" parcelon-repair c                                       # the menu's letters
exit $((failures > 0))
SH
status=$?
[ $status = 0 ] && echo PASS
exit $status
