#!/usr/bin/env bash
# Every function declared in a public header (rmx_*, colvault_*, cvl_*) must be exported
# from libramix.so under its plain C name, and no C++ mangled name may leak out.
# Arguments: build directory, source directory.
set -euo pipefail

build=${1:?build directory}
src=${2:?source directory}
lib="$build/libramix.so"
[[ -f "$lib" ]] || { echo "missing $lib" >&2; exit 1; }

headers=("$src"/ramix/*.h "$src"/colvault/colvault.h)

# Declared function names: strip comments and preprocessor lines (with their continuations),
# split into statements, and keep the identifier in front of the first parenthesis of each
# statement that is not a typedef.
declared=$(perl -0777 -ne '
    s{/\*.*?\*/}{ }gs;
    s{//[^\n]*}{}g;
    s{\\\n}{ }g;
    s{^\s*#[^\n]*}{}mg;
    for my $stmt (split /[;{}]/) {
        next if $stmt =~ /\btypedef\b/;
        print "$1\n" if $stmt =~ /^[^(]*?\b((?:rmx|colvault|cvl)_\w+|__rmx_\w+)\s*\(/s;
    }
' "${headers[@]}" | sort -u)

exported=$(nm -D --defined-only "$lib" | awk '$2 ~ /^[TtWiu]$/ { print $3 }' | sed 's/@.*//' | sort -u)

status=0
num_declared=$(printf '%s\n' "$declared" | grep -c . || true)
if [[ "$num_declared" -lt 50 ]]; then
    echo "found only $num_declared declarations in the public headers; parser broken?" >&2
    status=1
fi

missing=$(comm -23 <(printf '%s\n' "$declared") <(printf '%s\n' "$exported"))
if [[ -n "$missing" ]]; then
    echo "declared in a public header but not exported from $lib:" >&2
    printf '  %s\n' $missing >&2
    status=1
fi

mangled=$(nm -D --defined-only "$lib" | awk '{ print $NF }' | grep '^_Z' || true)
if [[ -n "$mangled" ]]; then
    echo "C++ names exported from $lib:" >&2
    printf '%s\n' "$mangled" | head -50 | sed 's/^/  /' >&2
    status=1
fi

if [[ $status -eq 0 ]]; then
    echo "exports: all $num_declared declared functions exported with C names"
fi
exit $status
