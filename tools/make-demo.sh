#!/usr/bin/env bash
# Makes a damaged demo mail file set: a few thousand records, three indexes, index files left
# under upper-case DOS names from an older state, a CONFIG.PCN and a start-up picture.
set -euo pipefail
build=${1:-build}
dir=${2:-demo}
mkmail=$(cd "$build" && pwd)/mkmail
rm -rf "$dir"
mkdir -p "$dir"
cd "$dir"
"$mkmail" MAIL --slots 4000 --deleted 12 --seed 42 \
    --index 0,10,0 --index 10,4,1 --index 15,8,2 \
    --crash --upper --splash splash.pic --config 0
cat <<TXT
Demo set in $dir/: MAIL.DT ($(stat -c %s MAIL.DT) bytes) with stale index files $(ls MAIL.NX* | tr '\n' ' ')
Pick "Rebuild mail file", type MAIL and press Return; "eXit File Repair" (X) ends the program.
TXT
