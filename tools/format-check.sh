#!/usr/bin/env bash
# Fails when a line the commit changed (HEAD unless given) is not formatted as .clang-format
# says: only those lines, so that formatting never asks for a whole file to be rewritten. The
# first commit is set against the empty tree. A merge joins commits checked on their own and is
# passed over.
set -euo pipefail
cd "$(dirname "$0")/.."

commit=${1:-HEAD}
if [ "$(git rev-list --parents -n 1 "$commit" | wc -w)" -gt 2 ]; then
  echo "format-check: $commit is a merge: nothing of its own to check"
  exit 0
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
