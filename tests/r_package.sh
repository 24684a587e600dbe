#!/usr/bin/env bash
# Builds the R package RcppRamix from a staged copy (library sources included), checks it with
# R CMD check (which also runs its testthat tests) and fails on any ERROR or WARNING. NOTEs
# are printed for the reader.
set -euo pipefail
build_dir=$(cd "${1:-build}" && pwd)
source_dir=$(cd "${2:-.}" && pwd)

if ! command -v R >/dev/null || ! Rscript -e 'for (p in c("Rcpp", "testthat", "roxygen2", "knitr", "rmarkdown", "ape", "treespace")) stopifnot(requireNamespace(p, quietly = TRUE))' >/dev/null 2>&1; then
    "$source_dir/scripts/setup-deps"
fi

work="$build_dir/r-package"
rm -rf "$work"
mkdir -p "$work"
"$source_dir/scripts/r-prepare" "$work/stage" >/dev/null

# The committed documentation and NAMESPACE must be what roxygen2 makes of the sources.
(cd "$work/stage/RcppRamix" &&
    Rscript -e 'roxygen2::roxygenise(".", roclets = c("rd", "namespace"), load_code = roxygen2::load_source)' >"$work/roxygen.log" 2>&1) || {
    cat "$work/roxygen.log"
    exit 1
}
if ! diff -r "$source_dir/r/man" "$work/stage/RcppRamix/man" ||
    ! diff "$source_dir/r/NAMESPACE" "$work/stage/RcppRamix/NAMESPACE"; then
    echo "r_package: man/ or NAMESPACE is stale; run roxygen2 in r/ and commit the result" >&2
    exit 1
fi

cd "$work"
R CMD build --no-manual "$work/stage/RcppRamix" >build.log 2>&1 || {
    cat build.log
    exit 1
}
tarball=$(ls RcppRamix_*.tar.gz)

status=0
RAMIX_TOOL="$build_dir/ramix" MAKEFLAGS="-j$(nproc)" _R_CHECK_FORCE_SUGGESTS_=false \
    R CMD check --no-manual "$tarball" >check.log 2>&1 || status=$?
cat check.log
if [ $status -ne 0 ] || grep -qE '^Status:.*(ERROR|WARNING)' check.log; then
    # The test output tells why the tests failed.
    for f in RcppRamix.Rcheck/tests/*.Rout.fail; do
        [ -f "$f" ] && tail -n 60 "$f"
    done
    echo "r_package: R CMD check failed" >&2
    exit 1
fi
grep -q '^Status: OK' check.log || echo "r_package: R CMD check passed with NOTEs (see above)"
