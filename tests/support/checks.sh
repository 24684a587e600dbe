# What the shell tests (tests/*.sh) share; each sources this after setting $build and moving
# into its scratch directory: failure counting, running a command with its exit status
# checked, the flags a C program needs to link the build's libraries, and the verdict.

failures=0

# fail TEXT: records one failed check.
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# run STATUS CMD...: runs CMD with stdout in ./out and stderr in ./err and checks its exit
# status.
run() {
    local want=$1
    shift
    "$@" >out 2>err
    local got=$?
    # Under the sanitizer build a report can hide behind an expected failure status.
    if grep -qE 'Sanitizer|runtime error:' err; then
        fail "'$*' triggered a sanitizer report"
        head -30 err >&2
        return 1
    fi
    if [ "$got" -ne "$want" ]; then
        fail "'$*' exited with $got, expected $want"
        sed 's/^/  stdout: /' out | head -20 >&2
        sed 's/^/  stderr: /' err | head -20 >&2
        return 1
    fi
    return 0
}

# contains FILE TEXT WHAT: FILE (the output of WHAT) holds TEXT as a fixed string.
contains() {
    grep -qF -- "$2" "$1" || {
        fail "$1 of '$3' lacks '$2'"
        sed 's/^/  | /' "$1" | head -20 >&2
    }
}

# A C program linked with a sanitized build's libraries is compiled sanitized too.
sanitizer_flags=()
if grep -q '^RMX_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
    sanitizer_flags=(-fsanitize=address,undefined)
fi

# finish NAME: the verdict, the last line of the test's output.
finish() {
    if [ "$failures" -ne 0 ]; then
        echo "$failures check(s) failed" >&2
        exit 1
    fi
    echo "$1: all checks passed"
}
