#!/usr/bin/env bash
# The README stays true: every shell block runs as written (in order, in one scratch
# directory, with the built `ramix` on PATH and the installed library for the C example), every
# output it shows after "`CMD` prints:" is what CMD prints today (the file's random UUID
# aside), the R block runs when the package is installed, and every `make TARGET` it names
# exists.
#
#   tests/readme.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$(cd "${1:?build dir}" && pwd)
src=$(cd "${2:?source dir}" && pwd)
readme=$src/README.md
work=$(mktemp -d "${TMPDIR:-/tmp}/ramix-readme.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# The blocks, one file each: NNN.LANG (sh, c, r, or "out" for a block without a language),
# with NNN.cmd holding, for an output block, the command named just before it.
awk -v dir="$work/blocks" '
    BEGIN { system("mkdir -p " dir) }
    /^```/ && !inside {
        inside = 1; n++
        lang = substr($0, 4); if (lang == "") lang = "out"
        file = sprintf("%s/%03d.%s", dir, n, lang)
        printf "" > file
        if (lang == "out" && match(previous, /`[^`]*` prints:$/)) {
            cmd = substr(previous, RSTART + 1, RLENGTH - 10)
            print cmd > sprintf("%s/%03d.cmd", dir, n)
        }
        next
    }
    /^```$/ && inside { inside = 0; close(file); next }
    inside { print > file; next }
    NF { previous = $0 }
' "$readme"

prefix=$work/prefix
sanitized=0
grep -q '^RMX_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null && sanitized=1
cmake --install "$build" --prefix "$prefix" >/dev/null || fail "cmake --install"
cp "$src/examples/iterate_trees.c" "$work/"
export PATH="$build:$PATH" CPATH="$prefix/include" LIBRARY_PATH="$prefix/lib" \
    PKG_CONFIG_PATH="$prefix/lib/pkgconfig" \
    LD_LIBRARY_PATH="$prefix/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
cd "$work"

ran=0
for block in blocks/*; do
    case $block in
    *.sh)
        # `make` lines are the build and the whole suite, which is what runs this test: their
        # targets must exist, and the rest of the block runs.
        grep -oE '^make [a-z-]+' "$block" | while read -r _ target; do
            make -n -C "$src" "$target" >/dev/null 2>&1 || echo "$target"
        done >missing_targets
        [ -s missing_targets ] && fail "$block names make targets that do not exist: $(cat missing_targets)"
        grep -vE '^make ' "$block" >script.sh
        if [ $sanitized = 1 ] && grep -q '^cc ' script.sh; then
            continue # a plain compiler cannot link the sanitized library; cli.sh covers it
        fi
        if ! bash -e script.sh >block.out 2>block.err; then
            fail "README block $block failed:"
            sed 's/^/  | /' "$block" >&2
            tail -5 block.err | sed 's/^/  stderr: /' >&2
        fi
        ran=$((ran + 1))
        ;;
    *.out)
        cmd_file=${block%.out}.cmd
        [ -f "$cmd_file" ] || continue
        cmd=$(cat "$cmd_file")
        bash -c "$cmd" >shown.out 2>&1 || fail "'$cmd' (shown in the README) failed"
        # The UUID is drawn anew for every file.
        if ! diff <(grep -v '^file uuid' "$block") <(grep -v '^file uuid' shown.out) >diff.out; then
            fail "the README shows other output for '$cmd' than it prints:"
            sed 's/^/  | /' diff.out >&2
        fi
        ran=$((ran + 1))
        ;;
    *.r)
        if command -v Rscript >/dev/null &&
            R_LIBS="$build/Rlib" Rscript -e 'library(RcppRamix)' >/dev/null 2>&1; then
            R_LIBS="$build/Rlib" Rscript --vanilla "$block" >block.out 2>&1 ||
                fail "README R block failed: $(tail -3 block.out)"
            ran=$((ran + 1))
        else
            echo "RcppRamix is not installed: the README's R block is not run"
        fi
        ;;
    esac
done
[ "$ran" -ge 3 ] || fail "only $ran README blocks were run; the extraction has gone wrong"

# Every `make TARGET` the text mentions.
for target in $(grep -oE '`make [a-z-]+`' "$readme" | sed 's/`make \(.*\)`/\1/' | sort -u); do
    make -n -C "$src" "$target" >/dev/null 2>&1 || fail "the README mentions 'make $target', which does not exist"
done

if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "readme: $ran blocks checked"
