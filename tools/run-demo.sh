#!/usr/bin/env bash
# Runs the menu program on the demo set made by make-demo.sh. The hint stays readable: at a
# terminal the program starts only after Return (without one, as in CI, at once). When the
# program ends, what the repair changed: the check before and after, in short.
set -uo pipefail
build=$(cd "${1:-build}" && pwd)
dir=${2:-demo}
prog=$build/parcelon-repair
cd "$dir" || exit 1

before=$("$prog" --check --quiet MAIL 2>&1)
if [ -t 0 ]; then
    read -r -p "Press Return to start the program. " _
fi
"$prog"
status=$?
[ "$status" -eq 0 ] || echo "The program ended with status $status."
after=$("$prog" --check --quiet MAIL 2>&1)

echo
echo "What the repair changed (parcelon-repair --check --quiet MAIL):"
echo "  before:"
printf '%s\n' "$before" | sed 's/^/    /'
echo "  after:"
printf '%s\n' "$after" | sed 's/^/    /'
if [ "$before" = "$after" ]; then
    echo "  nothing changed."
fi
