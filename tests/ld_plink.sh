#!/usr/bin/env bash
# r2 from site mode, from the pairwise calculator and from `ramix ld` against plink 1.9 on the
# same genotypes.
# Skipped (passes) when plink 1.9 is not installed.
# Arguments: build directory, source directory.
set -euo pipefail

build=${1:?build directory}
plink=$(command -v plink1.9 || true)
if [[ -z "$plink" ]]; then
    echo "plink1.9 not installed: skipped"
    exit 0
fi
RMX_PLINK="$plink" "$build/test_two_locus" --gtest_filter='LdPlink.*' --gtest_brief=1
cd "$build"
RMX_PLINK="$plink" ./test_cli_ld --gtest_filter='LdPlink.*' --gtest_brief=1
