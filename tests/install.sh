#!/usr/bin/env bash
# What a release hands to its users. One version everywhere: VERSION, the library's
# rmx_version (through `ramix --version`), the R package, the provenance and VCF header the
# tool writes, the shared library's name, the pkg-config and CMake package versions. Then a
# prefix install as a downstream project meets it: the versioned shared library and the
# archive beside it, the package files, a tool that runs from the prefix alone, and the
# project in examples/ built both with find_package and with pkg-config, and run, without
# LD_LIBRARY_PATH.
#
#   tests/install.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$(cd "${1:?build dir}" && pwd)
src=$(cd "${2:?source dir}" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/ramix-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"
unset LD_LIBRARY_PATH PKG_CONFIG_PATH CMAKE_PREFIX_PATH

source "$src/tests/support/checks.sh"

# same WHAT GOT WANT
same() {
    [ "$2" = "$3" ] || fail "$1: '$2', expected '$3'"
}

# soname LIB: the SONAME recorded in a shared library.
soname() { readelf -d "$1" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p'; }
# needed FILE: the shared libraries a binary asks the loader for, one per line.
needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }
# loaded BINARY: the file the loader takes libramix from for BINARY, without links and dots.
loaded() {
    local path
    path=$(ldd "$1" | awk -v name="libramix.so.$major" '$1 == name { print $3 }')
    [ -n "$path" ] && readlink -f "$path"
}

# ------------------------------------------------------------------ one version
version=$(cat "$src/VERSION")
[[ "$version" =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)$ ]] || fail "VERSION holds '$version', not MAJOR.MINOR.PATCH"
major=${version%%.*}

same "r/DESCRIPTION's Version" "$(sed -n 's/^Version: *//p' "$src/r/DESCRIPTION")" "$version"
ramix=$build/ramix
if run 0 "$ramix" --version; then
    same "ramix --version" "$(head -1 out | cut -d' ' -f1-2)" "ramix $version"
fi
run 0 "$ramix" simulate --samples 8 --length 20000 --ne 1000 --recombination-rate 1e-7 \
    --mutation-rate 1e-7 --seed 5 sim.trees
if run 0 "$ramix" tables sim.trees provenances; then
    grep -qF "\"software\":{\"name\":\"ramix\",\"version\":\"$version\"}" out ||
        fail "the provenance record lacks version $version: $(tail -1 out)"
fi
if run 0 "$ramix" vcf sim.trees; then
    same "the VCF source line" "$(grep '^##source=' out)" "##source=ramix $version"
fi
same "the built library's SONAME" "$(soname "$build/libramix.so")" "libramix.so.$major"

# ------------------------------------------------------------------ the prefix
# Installed in one place and then moved: every file that locates the library must do so
# relative to itself.
run 0 cmake --install "$build" --prefix "$work/first" || { echo "install failed" >&2; exit 1; }
mv "$work/first" "$work/prefix"
prefix=$work/prefix
lib=$prefix/lib

[ -f "$lib/libramix.so.$version" ] && [ ! -L "$lib/libramix.so.$version" ] ||
    fail "lib/libramix.so.$version is not the library file"
same "lib/libramix.so.$major" "$(readlink "$lib/libramix.so.$major")" "libramix.so.$version"
same "lib/libramix.so" "$(readlink "$lib/libramix.so")" "libramix.so.$major"
same "the installed SONAME" "$(soname "$lib/libramix.so.$version")" "libramix.so.$major"
[[ "$(needed "$lib/libramix.so.$version")" == *hts* ]] && fail "libramix needs htslib"
[[ "$(nm --defined-only "$lib/libramix.a" 2>&1)" == *" T rmx_treeseq_load"$'\n'* ]] ||
    fail "lib/libramix.a does not define rmx_treeseq_load"
while IFS= read -r header; do
    [[ -z "$header" || "$header" == \#* ]] && continue
    cmp -s "$src/$header" "$prefix/include/$header" || fail "include/$header is not installed"
done <"$src/ramix/public_headers.txt"
[ -e "$prefix/include/ramix/internal" ] && fail "private headers were installed"
for f in ramixConfig.cmake ramixConfigVersion.cmake ramixTargets.cmake; do
    [ -f "$lib/cmake/ramix/$f" ] || fail "lib/cmake/ramix/$f is missing"
done

# The installed tool finds the installed library, not the build's.
if run 0 "$prefix/bin/ramix" --version; then
    same "installed ramix --version" "$(head -1 out | cut -d' ' -f1-2)" "ramix $version"
fi
library_file=$lib/libramix.so.$version
same "the library the installed tool loads" "$(loaded "$prefix/bin/ramix")" "$library_file"

export PKG_CONFIG_PATH=$lib/pkgconfig
run 0 pkg-config --validate ramix
if run 0 pkg-config --modversion ramix; then
    same "pkg-config --modversion" "$(cat out)" "$version"
fi
run 0 pkg-config --cflags --libs --static ramix && [[ "$(cat out)" == *hts* ]] &&
    fail "ramix.pc mentions htslib"
same "pkg-config libdir" "$(cd "$(pkg-config --variable=libdir ramix)" 2>/dev/null && pwd)" "$lib"

# A staged install (DESTDIR, as packagers do) describes the files where they were staged.
if DESTDIR=$work/stage run 0 cmake --install "$build" --prefix /opt/ramix; then
    staged=$work/stage/opt/ramix/lib
    [ -f "$staged/libramix.so.$version" ] || fail "DESTDIR: no lib/libramix.so.$version"
    same "DESTDIR: pkg-config libdir" \
        "$(cd "$(PKG_CONFIG_PATH=$staged/pkgconfig pkg-config --variable=libdir ramix)" && pwd)" \
        "$staged"
fi

# ------------------------------------------------------------------ the downstream example
num_trees=$("$ramix" info --trees sim.trees | sed -n 's/^trees  *//p')
expected_first="8 samples, $num_trees trees over [0, 20000)"

# check_example NAME BINARY [SHARED]: the program runs on its own and prints one line per
# tree; linked with the shared library, it loads the installed one.
check_example() {
    local name=$1 binary=$2 shared=${3:-}
    run 0 "$binary" sim.trees || return
    same "$name: first line" "$(head -1 out)" "$expected_first"
    same "$name: tree lines" "$(grep -c '^tree ' out)" "$num_trees"
    cp out "$name.out"
    run 1 "$binary" missing.trees && [[ "$(cat err)" == *"No such file or directory"* ]] ||
        fail "$name: a missing file is not reported: $(cat err)"
    if [ -n "$shared" ]; then
        same "$name: the library loaded" "$(loaded "$binary")" "$library_file"
    else
        [[ "$(needed "$binary")" == *libramix* ]] && fail "$name: linked the shared library"
    fi
}

cflags="-Wall -Wextra -Werror ${sanitizer_flags[*]}"
if run 0 cmake -S "$src/examples" -B cmake-build -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_C_FLAGS="$cflags" && run 0 cmake --build cmake-build; then
    same "the CMake package found" "$(sed -n 's/^ramix_DIR:PATH=//p' cmake-build/CMakeCache.txt)" \
        "$lib/cmake/ramix"
    check_example cmake cmake-build/iterate_trees shared
fi

if run 0 cmake -S "$src/examples" -B cmake-static -DCMAKE_PREFIX_PATH="$prefix" -DRAMIX_STATIC=ON \
    -DCMAKE_C_FLAGS="$cflags" && run 0 cmake --build cmake-static; then
    check_example cmake-static cmake-static/iterate_trees
fi

mkdir pc-build
if run 0 make -C pc-build -f "$src/examples/Makefile" CFLAGS="$cflags"; then
    check_example pkg-config pc-build/iterate_trees shared
fi

# The archive alone, with the libraries pkg-config names for static linking.
static_libs=$(pkg-config --static --libs ramix)
if run 0 cc -std=c99 $cflags $(pkg-config --cflags ramix) "$src/examples/iterate_trees.c" \
    -o static_example ${static_libs/-lramix/-l:libramix.a}; then
    check_example static ./static_example
fi

for name in cmake-static pkg-config static; do
    [ -f cmake.out ] && [ -f $name.out ] && ! cmp -s cmake.out $name.out &&
        fail "the $name build's output differs from the CMake build's"
done

finish install
