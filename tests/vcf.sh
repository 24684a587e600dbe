#!/usr/bin/env bash
# `ramix vcf` end to end: plain, bgzipped, BCF and uncompressed BCF output that bcftools
# reads, with and without compressing threads, every genotype read back with `bcftools query`
# and compared with what a small C program decodes from the same file with the variant
# generator and its own column and position rules; individuals as diploid columns (made by
# hand and by `ramix simulate --ploidy`), missing data, continuous genomes with colliding
# positions, plain output on stdout.
#
#   tests/vcf.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$(cd "${1:?build dir}" && pwd)
src=$(cd "${2:?source dir}" && pwd)
ramix=$build/ramix
bcftools=$(command -v bcftools || true)
if [ -z "$bcftools" ]; then
    echo "bcftools not installed: skipped"
    exit 0
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/ramix-vcf.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# run STATUS CMD...: runs CMD with stdout in out and stderr in err and checks its status.
run() {
    local want=$1
    shift
    "$@" >out 2>err
    local got=$?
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

contains() {
    grep -qF -- "$2" "$1" || {
        fail "$1 of '$3' lacks '$2'"
        sed 's/^/  | /' "$1" | head -20 >&2
    }
}

cflags=(-std=c99 -Wall -Wextra -Werror -I"$src")
if grep -q '^RMX_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
    cflags+=(-fsanitize=address,undefined)
fi
link=(-L"$build" -lramix -Wl,-rpath,"$build" -lm)

# Pairs samples into individuals (numbered from the end, so that column order and individual
# ids differ; an odd last sample stays alone) and cuts sample 0 off the tree over the first
# half of the genome, where it is missing data unless a mutation sits on it.
cat >dress.c <<'EOF'
#include <stdio.h>
#include <ramix/tables.h>
int main(int argc, char **argv) {
    rmx_table_collection_t tc, copy;
    rmx_size_t n = 0, j, pairs;
    double half;
    int ret = rmx_table_collection_load(&tc, argv[1], 0);
    (void)argc;
    for (j = 0; ret >= 0 && j < tc.nodes.num_rows; j++) {
        n += (tc.nodes.flags[j] & RMX_NODE_IS_SAMPLE) != 0;
    }
    pairs = n / 2;
    for (j = 0; ret >= 0 && j < pairs; j++) {
        ret = rmx_individual_table_add_row(&tc.individuals, 0, NULL, 0, NULL, 0, NULL, 0);
    }
    for (j = 0; ret >= 0 && j < 2 * pairs; j++) {
        tc.nodes.individual[j] = (rmx_id_t)(pairs - 1 - j / 2);
    }
    half = tc.sequence_length / 2;
    if (ret >= 0) {
        ret = rmx_table_collection_copy(&tc, &copy, 0);
        if (ret >= 0) {
            rmx_edge_table_clear(&tc.edges);
            for (j = 0; ret >= 0 && j < copy.edges.num_rows; j++) {
                double left = copy.edges.left[j];
                if (copy.edges.child[j] == 0 && left < half) {
                    left = half;
                }
                if (left < copy.edges.right[j]) {
                    ret = rmx_edge_table_add_row(&tc.edges, left, copy.edges.right[j],
                                                 copy.edges.parent[j], copy.edges.child[j], NULL,
                                                 0);
                }
            }
        }
        rmx_table_collection_free(&copy);
    }
    if (ret >= 0) {
        ret = rmx_table_collection_build_index(&tc, 0);
    }
    if (ret >= 0) {
        ret = rmx_table_collection_compute_mutation_parents(&tc, 0);
    }
    if (ret >= 0) {
        ret = rmx_table_collection_dump(&tc, argv[2], 0);
    }
    if (ret < 0) {
        fprintf(stderr, "%s\n", rmx_strerror(ret));
    }
    rmx_table_collection_free(&tc);
    return ret < 0;
}
EOF

# What `bcftools query -f '%POS\t%REF\t%ALT[\t%GT]\n'` must print: columns of one sample node,
# or of the sample nodes of one individual in sample order (argv[2] = 1: always one node);
# position x + 1, x rounded first on a continuous genome and moved past the previous site.
cat >expect.c <<'EOF'
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <ramix/genotypes.h>
#define MAX_PLOIDY 8
int main(int argc, char **argv) {
    rmx_treeseq_t ts;
    rmx_vargen_t gen;
    rmx_variant_t *var;
    int haploid = argc > 2 && atoi(argv[2]) == 1;
    rmx_size_t n, j, a, k, c, num_columns = 0;
    rmx_id_t *col_ind, *col_len, (*col_members)[MAX_PLOIDY];
    long long prev = 0;
    int ret = rmx_treeseq_load(&ts, argv[1], 0);
    if (ret != 0) {
        fprintf(stderr, "%s\n", rmx_strerror(ret));
        rmx_treeseq_free(&ts);
        return 1;
    }
    n = ts.num_samples;
    col_ind = malloc((n + 1) * sizeof(*col_ind));
    col_len = malloc((n + 1) * sizeof(*col_len));
    col_members = malloc((n + 1) * sizeof(*col_members));
    for (j = 0; j < n; j++) {
        rmx_id_t ind = ts.tables->nodes.individual[ts.samples[j]];
        for (c = 0; c < num_columns; c++) {
            if (!haploid && ind != RMX_NULL && col_ind[c] == ind) {
                break;
            }
        }
        if (c == num_columns) {
            col_ind[c] = haploid ? RMX_NULL : ind;
            col_len[c] = 0;
            num_columns++;
        }
        col_members[c][col_len[c]++] = (rmx_id_t)j;
    }
    ret = rmx_vargen_init(&gen, &ts, NULL, 0, NULL, 0);
    while (ret == 0 && (ret = rmx_vargen_next(&gen, &var)) == 1) {
        double x = var->site.position;
        long long p = (long long)(rmx_treeseq_get_discrete_genome(&ts) ? x : round(x)) + 1;
        if (p <= prev) {
            p = prev + 1;
        }
        prev = p;
        printf("%lld\t%.*s\t", p, (int)var->allele_lengths[0], var->alleles[0]);
        for (a = 1; a < var->num_alleles; a++) {
            printf("%s%.*s", a > 1 ? "," : "", (int)var->allele_lengths[a], var->alleles[a]);
        }
        printf("%s", var->num_alleles == 1 ? "." : "");
        for (c = 0; c < num_columns; c++) {
            putchar('\t');
            for (k = 0; k < (rmx_size_t)col_len[c]; k++) {
                int32_t g = var->genotypes[col_members[c][k]];
                if (k > 0) {
                    putchar('|');
                }
                if (g == RMX_MISSING_DATA) {
                    putchar('.');
                } else {
                    printf("%d", (int)g);
                }
            }
        }
        putchar('\n');
        ret = 0;
    }
    if (ret < 0) {
        fprintf(stderr, "%s\n", rmx_strerror(ret));
    }
    rmx_vargen_free(&gen);
    rmx_treeseq_free(&ts);
    free(col_ind);
    free(col_len);
    free(col_members);
    return ret < 0;
}
EOF
if ! cc "${cflags[@]}" dress.c -o dress "${link[@]}" || ! cc "${cflags[@]}" expect.c -o expect "${link[@]}"; then
    echo "FAIL: cannot compile the helper programs" >&2
    exit 1
fi

query=(-f '%POS\t%REF\t%ALT[\t%GT]\n')

# The first bytes of a file in hex.
magic() { head -c "$2" "$1" | od -An -tx1 | tr -d ' \n'; }

# check NAME TREES [VCF-OPTIONS...]: writes NAME.vcf.gz, then every other type, with and
# without compressing threads, and compares every genotype read back from each.
check() {
    local name=$1 trees=$2
    shift 2
    local haploid=0
    for o in "$@"; do
        [ "$o" = --haploid ] && haploid=1
    done
    run 0 ./expect "$trees" $haploid && cp out "$name.want"
    [ -s "$name.want" ] || fail "$name: no sites to compare"
    # file, the options that choose its type, the magic it must start with (bgzip blocks
    # start with the gzip magic and the BC extra field; plain VCF with its first line).
    local outputs=("$name.vcf.gz" "" 1f8b0804
                   "$name.1.vcf.gz" "--threads 1" 1f8b0804
                   "$name.3.vcf.gz" "--threads 3" 1f8b0804
                   "$name.vcf" "" 2323666996c65666f726d6174
                   "$name.bcf" "" 1f8b0804
                   "$name.2.bcf" "--threads 2" 1f8b0804
                   "$name.out" "-O u" 1f8b0804
                   "$name.z.out" "-O z --threads 2" 1f8b0804)
    local i
    for ((i = 0; i < ${#outputs[@]}; i += 3)); do
        local file=${outputs[i]}
        # shellcheck disable=SC2206
        local type=(${outputs[i + 1]})
        run 0 "$ramix" vcf "$trees" -o "$file" "${type[@]}" "$@" || continue
        [ "$(magic "$file" 4)" = "${outputs[i + 2]:0:8}" ] || fail "$file: starts $(magic "$file" 4)"
        run 0 "$bcftools" view "$file" || continue
        run 0 "$bcftools" query "${query[@]}" "$file" && cp out "$file.got"
        cmp -s "$file.got" "$name.want" || {
            fail "$file: genotypes read back differ"
            diff "$file.got" "$name.want" | head -10 >&2
        }
    done
    cp "$name.vcf.gz.got" "$name.got"
    # BCF says so once decompressed; uncompressed BCF is stored, so its text shows as is.
    [ "$(gzip -dc "$name.bcf" | head -c 5 | od -An -tx1 | tr -d ' \n')" = 4243460202 ] ||
        fail "$name.bcf is not BCF 2.2"
    grep -qa "BCF" "$name.out" || fail "$name.out (-O u) is compressed"
}

sim=("$ramix" simulate --samples 9 --length 2000 --ne 1000 --recombination-rate 1e-6)
run 0 "${sim[@]}" --mutation-rate 2e-5 --finite-sites --discrete-genome --seed 5 f.trees
run 0 ./dress f.trees d.trees

# Haploid columns, several alleles per site (finite sites on a discrete genome).
check finite f.trees
grep -q ',' finite.want || fail "finite: no site with several ALT alleles to check"
run 0 "$bcftools" query -l finite.vcf.gz
[ "$(tr '\n' ' ' <out)" = "n0 n1 n2 n3 n4 n5 n6 n7 n8 " ] ||
    fail "finite: sample names $(tr '\n' ' ' <out)"
run 0 "$bcftools" view -h finite.vcf.gz && contains out "##contig=<ID=1,length=2000>" "header"
grep -q "ramix_positions" out && fail "a discrete genome's header mentions rounding"

# Individuals as diploid columns, the odd sample haploid, sample 0 missing on the first half.
check individuals d.trees
run 0 "$bcftools" query -l individuals.vcf.gz
[ "$(tr '\n' ' ' <out)" = "ind3 ind2 ind1 ind0 n8 " ] ||
    fail "individuals: sample names $(tr '\n' ' ' <out)"
grep -qP '\t\.\|' individuals.got || fail "individuals: no missing genotype written"
grep -qP '\t[0-9]+\|[0-9]+\t' individuals.got || fail "individuals: no diploid genotype"
check individuals_haploid d.trees --haploid
grep -qP '\t\.(\t|$)' individuals_haploid.got || fail "haploid: no missing genotype"

# A continuous genome: positions rounded, said in the header; colliding sites move unless
# --strict-positions refuses them.
run 0 "${sim[@]}" --mutation-rate 2e-5 --seed 6 c.trees
run 1 "$ramix" vcf c.trees -o c.vcf.gz --strict-positions && contains err "after rounding" "collision"
[ -e c.vcf.gz ] && fail "a refused vcf left c.vcf.gz behind"
check continuous c.trees
run 0 "$ramix" vcf c.trees -o c.vcf
moved=$(sed -n 's/^ramix vcf: \([0-9]*\) sites moved.*/\1/p' err)
[ -n "$moved" ] && [ "$moved" -gt 0 ] || fail "continuous: moved sites not counted on stderr"
contains c.vcf "##ramix_moved_sites=$moved " "moved sites header"
contains c.vcf "##ramix_positions=" "rounding header"
sort -c -n -u -k1,1 continuous.want || fail "continuous: positions not strictly increasing"

# Individuals made by the simulator: diploid (and triploid) columns, many blocks of output so
# that the compressing threads take turns.
run 0 "$ramix" simulate --samples 300 --ploidy 2 --length 1e6 --ne 1e4 --recombination-rate 1e-8 \
    --mutation-rate 4e-8 --seed 7 p.trees
check ploidy2 p.trees
run 0 "$bcftools" query -l ploidy2.vcf.gz
[ "$(head -2 out | tr '\n' ' ')" = "ind0 ind1 " ] && [ "$(wc -l <out)" -eq 150 ] ||
    fail "ploidy 2: sample names $(head -3 out | tr '\n' ' ')..."
[ "$(stat -c %s ploidy2.vcf)" -gt 4000000 ] || fail "ploidy 2: too little output to span batches"
run 0 "$ramix" simulate --samples 9 --ploidy 3 --length 2000 --ne 1000 --mutation-rate 2e-5 \
    --seed 8 p3.trees
check ploidy3 p3.trees
grep -qP '\t[01]\|[01]\|[01]\t' ploidy3.got || fail "ploidy 3: no triploid genotype"
run 2 "$ramix" simulate --samples 9 --ploidy 2 p.trees && contains err "--ploidy" "odd ploidy"

# Plain text on stdout; options and errors.
run 0 "$ramix" vcf f.trees --contig chr7 && contains out "#CHROM" "stdout"
grep -qP '^chr7\t' out || fail "--contig not used"
run 1 "$ramix" vcf f.trees --contig 'a b' && contains err "invalid contig name" "bad contig"
run 1 "$ramix" vcf missing.trees
run 2 "$ramix" vcf
run 0 "$ramix" vcf --help && contains out "usage: ramix vcf" "vcf --help"
run 1 "$ramix" vcf f.trees -o /nonexistent-dir/x.vcf.gz && contains err "cannot open" "bad output"
run 2 "$ramix" vcf f.trees -O x && contains err "-O takes" "bad -O"
run 2 "$ramix" vcf f.trees --threads -1

# A C program writes through the library's C interface: BCF by name, then a refusal.
cat >caller.c <<'EOF'
#include <stdio.h>
#include <string.h>
#include <vcf/vcf.h>
int main(int argc, char **argv) {
    rmx_treeseq_t ts;
    rmx_vcf_options_t options;
    rmx_vcf_report_t report;
    int ret = rmx_treeseq_load(&ts, argv[1], 0);
    (void)argc;
    rmx_vcf_options_init(&options);
    options.threads = 2;
    if (ret == 0) {
        ret = rmx_vcf_write(&ts, argv[2], &options, &report);
    }
    if (ret == 0) {
        options.contig_id = "not valid";
        ret = rmx_vcf_write(&ts, argv[2], &options, &report) == RMX_ERR_BAD_PARAM_VALUE &&
                      strstr(report.message, "contig") != NULL
                  ? 0
                  : -1;
    }
    printf("%d %s\n", ret, report.message);
    rmx_treeseq_free(&ts);
    return ret != 0;
}
EOF
if cc "${cflags[@]}" -pedantic caller.c -o caller -L"$build" -lramix_vcf -lhts -ldeflate -lpthread \
    -lstdc++ "${link[@]}"; then
    run 0 ./caller f.trees caller.bcf && run 0 "$bcftools" query "${query[@]}" caller.bcf &&
        cmp -s out finite.want || fail "the C caller's BCF differs"
else
    fail "cannot compile a C caller of vcf/vcf.h"
fi

if [ "$failures" -gt 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
fi
echo "vcf: all checks passed"
