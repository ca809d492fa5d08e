#!/usr/bin/env bash
# The pictures in doc/ are what the screen code draws today: they are drawn anew into a
# temporary folder and compared byte for byte.
#   pictures_test.sh PICTURES_TOOL DOC_DIR
set -uo pipefail
tool=$1 doc=$2
work=$(mktemp -d /tmp/parcelon-pictures-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
"$tool" "$work" || { echo "FAIL: the pictures tool failed"; exit 1; }
status=0
drawn=$(cd "$work" && ls *.svg)
[ -n "$drawn" ] || { echo "FAIL: no pictures drawn"; exit 1; }
for f in $drawn; do
    if [ ! -f "$doc/$f" ]; then
        echo "FAIL: doc/$f is missing; run make pictures and commit it"
        status=1
    elif ! cmp -s "$work/$f" "$doc/$f"; then
        echo "FAIL: doc/$f no longer matches what the code draws; run make pictures and commit it"
        diff <(tr '>' '\n' <"$doc/$f") <(tr '>' '\n' <"$work/$f") | head -20
        status=1
    fi
done
for f in $(cd "$doc" && ls *.svg); do
    [ -f "$work/$f" ] || { echo "FAIL: doc/$f is no longer drawn; remove it"; status=1; }
done
# Drawn twice, the same bytes: nothing depends on the time or the machine.
mkdir "$work/again"
"$tool" "$work/again" && for f in $drawn; do
    cmp -s "$work/$f" "$work/again/$f" || { echo "FAIL: $f differs between two runs"; status=1; }
done
[ $status = 0 ] && echo "PASS: $(echo $drawn | wc -w) pictures match"
exit $status
