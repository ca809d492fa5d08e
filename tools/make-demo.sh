#!/usr/bin/env bash
# Makes a damaged demo mail file set: half a million records (50 MB) and five indexes, so that
# the repair takes a few seconds and each of its progress boxes can be seen; index files left
# under upper-case DOS names from an older state, a CONFIG.PCN and a start-up picture.
set -euo pipefail
build=${1:-build}
dir=${2:-demo}
mkmail=$(cd "$build" && pwd)/mkmail
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"
"$mkmail" MAIL --slots 500000 --deleted 12 --seed 42 \
    --index 0,10,0 --index 10,4,1 --index 15,8,2 --index 23,12,0 --index 35,6,1 \
    --crash --upper --splash splash.pic --config 0
cat <<TXT
Demo set in $dir/: MAIL.DT ($(stat -c %s MAIL.DT) bytes) with stale index files $(ls MAIL.NX* | tr '\n' ' ')
Pick "Rebuild mail file", type MAIL and press Return; "eXit File Repair" (X) ends the program.
TXT
