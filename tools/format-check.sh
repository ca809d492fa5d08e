#!/usr/bin/env bash
# Fails when a line the commit changed (HEAD unless given) is not formatted as .clang-format
# says: only those lines, so that formatting never asks for a whole file to be rewritten. The
# first commit is set against the empty tree. Of a merge, only the lines it holds unlike every
# one of its parents are its own (what resolved a conflict); the rest were checked as they came.
set -euo pipefail
cd "$(dirname "$0")/.."

commit=${1:-HEAD}
extensions='\.(c|h|cc|cpp|hpp)$'

# A merge: each hunk of its combined diff is set against clang-format on those lines alone.
check_merge() {
  local failed=0 file="" ranges=()
  flush() {
    [ -n "$file" ] && [ ${#ranges[@]} -gt 0 ] || return 0
    local args=() r
    for r in "${ranges[@]}"; do args+=("--lines=$r"); done
    if ! diff -u --label "a/$file" --label "b/$file" <(git show "$commit:$file") \
        <(git show "$commit:$file" | clang-format --assume-filename="$file" "${args[@]}") >&2; then
      failed=1
    fi
  }
  while IFS= read -r line; do
    case "$line" in
      "diff --cc "*)
        flush
        file=${line#diff --cc }
        ranges=()
        [[ "$file" =~ $extensions ]] || file=""
        ;;
      @@@*)
        # "@@@ -a,b -c,d +e,f @@@": the merge's lines e to e+f-1 (f is 1 when left out).
        local plus=${line#*+}
        plus=${plus%% *}
        local start=${plus%,*} count=1
        [ "$plus" != "$start" ] && count=${plus#*,}
        [ "$count" -gt 0 ] && ranges+=("$start:$((start + count - 1))")
        ;;
    esac
  done < <(git diff-tree --cc -U0 "$commit")
  flush
  return $failed
}

if [ "$(git rev-list --parents -n 1 "$commit" | wc -w)" -gt 2 ]; then
  if check_merge; then exit 0; fi
  echo "format-check: lines the merge $commit resolved are not formatted as .clang-format says" >&2
  exit 1
fi
if git rev-parse -q --verify "$commit~1" >/dev/null; then
  base=$(git rev-parse "$commit~1")
else
  # The first commit: every line is new. git clang-format wants a commit to set it against.
  base=$(git commit-tree -m "empty" "$(git hash-object -w -t tree /dev/null)" </dev/null)
fi
diff=$(git clang-format --diff --extensions c,h,cc,cpp,hpp "$base" "$commit" -- 2>&1 || true)
case "$diff" in
  "" | "no modified files to format" | "clang-format did not modify any files") exit 0 ;;
esac
echo "format-check: lines changed by $commit are not formatted as .clang-format says:" >&2
echo "$diff" >&2
echo "format-check: run 'git clang-format' before committing" >&2
exit 1
