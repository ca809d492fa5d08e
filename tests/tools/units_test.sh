#!/usr/bin/env bash
# The nightly check's systemd units: they pass systemd-analyze verify (skipped where it is not
# installed), and the service's command, run by hand as systemd would run it over a folder of
# sound and damaged sets, writes its JSON document and ends with the status that fails the unit.
#   units_test.sh SOURCE_DIR PROGRAM MKMAIL
set -uo pipefail
src=$1 program=$2 mkmail=$3
work=$(mktemp -d /tmp/parcelon-units-XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

mkdir "$work/mail" "$work/state" "$work/units"
"$mkmail" --slots 300 "$work/mail/SOUND" >/dev/null || fail "mkmail"
"$mkmail" --slots 300 --crash "$work/mail/CRASHED" >/dev/null || fail "mkmail"
instance=$(systemd-escape --path "$work/mail" 2>/dev/null || echo "${work#/}-mail" | tr / -)
service="$work/units/parcelon-repair-check@$instance.service"
sed "s|@PARCELON_BINDIR@/parcelon-repair|$program|" "$src/tools/systemd/parcelon-repair-check@.service.in" >"$service"
cp "$src/tools/systemd/parcelon-repair-check@.timer" "$work/units/parcelon-repair-check@$instance.timer"

if command -v systemd-analyze >/dev/null 2>&1; then
    if ! out=$(systemd-analyze verify --man=no "$service" "$work/units/parcelon-repair-check@$instance.timer" 2>&1) ||
        [ -n "$out" ]; then
        fail "systemd-analyze verify: $out"
    fi
else
    echo "systemd-analyze is not installed: the units are not verified"
fi
grep -q '^RandomizedDelaySec=' "$src/tools/systemd/parcelon-repair-check@.timer" || fail "the timer has no randomized delay"
grep -q '^OnCalendar=' "$src/tools/systemd/parcelon-repair-check@.timer" || fail "the timer has no time of day"

# The command as systemd runs it: %f the folder, %i the escaped instance, $STATE_DIRECTORY.
run_service() {
    local line
    line=$(sed -n 's/^ExecStart=//p' "$service")
    line=${line//'${STATE_DIRECTORY}'/$work/state}
    line=${line//%i/$instance}
    line=${line//%f/$work/mail}
    local -a words
    read -r -a words <<<"$line"
    "${words[@]}" >"$work/out" 2>"$work/err"
}
json="$work/state/$instance.json"

run_service
status=$?
[ "$status" = 4 ] || fail "a damaged set ends with status $status, not 4 (a failing unit)"
[ -s "$json" ] || fail "no JSON document in $json"
grep -q '"state": "damaged and repairable"' "$json" || fail "the JSON does not name the damaged set's state"
grep -q '"status": 4' "$json" || fail "the JSON does not hold the run's status"
grep -q "CRASHED.DT: header: modified flag set" "$work/out" || fail "the lines (for the journal) do not tell the damage: $(cat "$work/out")"
grep -q "^Summary: 2 sets checked: 1 clean, 0 repaired, 1 damaged, 0 failed" "$work/out" || fail "no summary line: $(cat "$work/out")"
left=$(ls "$work/state")
[ -n "$left" ] && grep -qv '\.json$' <<<"$left" && fail "files left beside the JSON: $(ls "$work/state")"

# Once repaired, the check passes and the unit succeeds; a set that cannot be checked fails it.
"$program" --repair -q "$work/mail" >/dev/null
run_service
status=$?
[ "$status" = 0 ] || fail "sound sets end with status $status, not 0: $(cat "$work/out" "$work/err")"
grep -q '"state": "clean"' "$json" || fail "the JSON of sound sets does not say clean"
echo "not a mail file" >"$work/mail/JUNK.DT"
run_service
status=$?
[ "$status" = 8 ] || fail "a set that cannot be checked ends with status $status, not 8"
grep -q '"error": "'"$work"'/mail/JUNK.DT: checking: not a record file' "$json" || fail "the JSON does not say why JUNK failed"

[ $failures = 0 ] && echo PASS
exit $((failures > 0))
