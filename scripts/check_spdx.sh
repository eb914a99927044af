#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Lists the project's source files that lack the licence line near their top; fails when any
# does. Run from anywhere; checks the files git knows of (or every file when git is missing).
set -euo pipefail
cd "$(dirname "$0")/.."
line='SPDX-License-Identifier: GPL-3.0-or-later'
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard)
else
  mapfile -t files < <(find . -type f -not -path './build*' -not -path './.git/*' | sed 's|^\./||')
fi
missing=0
for file in "${files[@]}"; do
  [ -f "$file" ] || continue
  # A build tree may have any name (scripts/test.sh takes one); what CMake writes there is no source.
  top=${file%%/*}
  [ "$top" != "$file" ] && [ -f "$top/CMakeCache.txt" ] && continue
  case "$file" in
    fuzz/corpus/* | tests/fixtures/* ) continue ;;
    *.cpp | *.h | *.c | *.hpp | *.S | *.cmake | CMakeLists.txt | */CMakeLists.txt | *.sh | \
      .ci/run | *.1 | *.cir | *.rules | *.py) ;;
    *) continue ;;
  esac
  # The line sits in the first three lines: after a shebang or a man page's preprocessor line.
  if ! head -n 3 "$file" | grep -qF "$line"; then
    echo "no licence line: $file"
    missing=1
  fi
done
exit "$missing"
