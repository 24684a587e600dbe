#!/usr/bin/env bash
# The source tree keeps its shape: nothing outside tests/ includes test code, every library
# source is built (listed in ramix/sources.txt), and every listed file exists.
# Arguments: build directory (unused), source directory.
set -euo pipefail
src=${2:?source directory}
cd "$src"
status=0

leaks=$(git ls-files '*.c' '*.cpp' '*.h' | grep -v '^tests/' |
        xargs grep -nE '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<](tests/|support/)' || true)
if [[ -n "$leaks" ]]; then
    echo "code outside tests/ includes test code:" >&2
    echo "$leaks" >&2
    status=1
fi

listed=$(grep -v '^#' ramix/sources.txt | sed '/^[[:space:]]*$/d' | sort)
present=$(git ls-files 'colvault/*.cpp' 'ramix/*.cpp' | grep -v '^ramix/host/' | sort)
unlisted=$(comm -13 <(echo "$listed") <(echo "$present"))
missing=$(comm -23 <(echo "$listed") <(echo "$present"))
if [[ -n "$unlisted" ]]; then
    echo "library sources missing from ramix/sources.txt:" >&2
    echo "$unlisted" >&2
    status=1
fi
if [[ -n "$missing" ]]; then
    echo "ramix/sources.txt lists files that are not in the tree:" >&2
    echo "$missing" >&2
    status=1
fi
exit $status
