#!/usr/bin/env bash
# Runs the menu program on the demo set made by make-demo.sh. The hint stays readable: the
# program starts only after Return. When the program ends, what the repair changed: the check
# before and after, in short. The program needs a terminal: without one (make demo | tee, or no
# terminal at all) it is not started, and the script says so and ends with status 1.
set -uo pipefail
build=$(cd "${1:-build}" && pwd)
dir=${2:-demo}
prog=$build/parcelon-repair
cd "$dir" || exit 1

if [ ! -t 0 ] || [ ! -t 1 ]; then
    echo "The demo needs a terminal: its standard input and output must both be one (here one is a pipe or a file)." >&2
    echo "The set in $dir/ was not touched. At a terminal: cd $dir && $prog" >&2
    exit 1
fi

# The damage left, without the run's summary line (it holds the time the check took).
check() { "$prog" --check --quiet MAIL 2>&1 | grep -v '^Summary: '; }
before=$(check)
read -r -p "Press Return to start the program. " _
"$prog"
status=$?
after=$(check)

echo
if [ "$status" -ne 0 ]; then
    echo "The program ended with status $status."
fi
echo "What the program changed (parcelon-repair --check --quiet MAIL):"
echo "  before:"
printf '%s\n' "${before:-sound}" | sed 's/^/    /'
echo "  after:"
printf '%s\n' "${after:-sound}" | sed 's/^/    /'
if [ "$before" = "$after" ]; then
    if [ "$status" -ne 0 ]; then
        echo "  nothing changed: the program ended with status $status before it repaired the set."
    else
        echo "  nothing changed: the set was not repaired (\"Rebuild mail file\", MAIL, repairs it)."
    fi
fi
exit "$status"
