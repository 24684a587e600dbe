#!/usr/bin/env bash
# The `ramix` command-line tool end to end: every subcommand on small simulated files, exit
# statuses, the messages users see for unreadable input, simulation determinism, and the C
# example of the README compiled against the installed-style library.
#
#   tests/cli.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
build=$(cd "${1:?build dir}" && pwd)
src=$(cd "${2:?source dir}" && pwd)
ramix=$build/ramix
work=$(mktemp -d "${TMPDIR:-/tmp}/ramix-cli.XXXXXX")
trap 'rm -rf "$work"' EXIT
cd "$work"

source "$src/tests/support/checks.sh"

# info_value FILE KEY: the value column of one line of `ramix info` output.
info_value() { sed -n "s/^$2  *//p" "$1"; }

if [ ! -x "$ramix" ]; then
    echo "FAIL: $ramix is not built" >&2
    exit 1
fi

# ------------------------------------------------------------------ version and help
run 0 "$ramix" --version && contains out "ramix " "--version"
run 0 "$ramix" --help && contains out "simplify" "--help"
run 2 "$ramix"
run 2 "$ramix" frobnicate && contains err "unknown command 'frobnicate'" "frobnicate"
for cmd in simulate info tables check sort simplify trees vcf stats newick ld; do
    run 0 "$ramix" "$cmd" --help && contains out "usage: ramix $cmd" "$cmd --help"
    run 2 "$ramix" "$cmd" --no-such-option && contains err "unknown option" "$cmd --no-such-option"
done
# `ramix help CMD` is CMD's help, as `ramix CMD --help` is.
for cmd in simulate simplify; do
    run 0 "$ramix" help "$cmd" && contains out "usage: ramix $cmd" "help $cmd"
    "$ramix" "$cmd" --help >expected_help
    cmp -s out expected_help || fail "'ramix help $cmd' differs from 'ramix $cmd --help'"
done
run 0 "$ramix" help && contains out "ramix help COMMAND" "help"
run 2 "$ramix" help frobnicate && contains err "unknown command 'frobnicate'" "help frobnicate"
run 2 "$ramix" help sort simplify
run 0 "$ramix" simplify --help && contains out "given twice it is refused" "simplify --help"
# Help and version that cannot be written are failures, as any other output is.
if [ -c /dev/full ] && [ -w /dev/full ]; then
    for words in "--help" "-h" "help" "--version" "help ld" "stats --help" "ld -h"; do
        # shellcheck disable=SC2086
        "$ramix" $words >/dev/full 2>err
        [ $? = 1 ] && grep -q "No space left on device" err || fail "ramix $words >/dev/full"
    done
fi
run 2 "$ramix" info
run 2 "$ramix" info a b
run 2 "$ramix" sort only-one

# ------------------------------------------------------------------ simulate
sim=("$ramix" simulate --samples 12 --length 50000 --ne 1000 --recombination-rate 1e-7
     --mutation-rate 1e-7)
run 0 "${sim[@]}" --seed 7 a.trees
run 0 "${sim[@]}" --seed 7 b.trees
run 0 "${sim[@]}" --seed 8 c.trees
run 0 "${sim[@]}" --seed 7 --finite-sites f.trees
run 0 "${sim[@]}" --seed 7 --finite-sites g.trees
for f in a b c f g; do
    [ -s $f.trees ] || fail "simulate wrote no $f.trees"
done
run 2 "$ramix" simulate --samples many x.trees && contains err "--samples" "simulate --samples many"
run 2 "$ramix" simulate --samples 1 x.trees
run 2 "$ramix" simulate --length -5 x.trees
run 2 "$ramix" simulate --mutation-rate -1 x.trees
# One number parser for every flag: plain, exponent and k/M/G forms mean the same.
run 0 "$ramix" simulate --samples 1.2e1 --length 50k --ne 1e3 --recombination-rate 1e-7 \
    --mutation-rate 0.0000001 --seed 7 a2.trees
"$ramix" tables a.trees nodes >nodes_plain.txt
"$ramix" tables a2.trees nodes >nodes_forms.txt
cmp -s nodes_plain.txt nodes_forms.txt || fail "simulate: 1.2e1 / 50k / 1e3 differ from 12 / 50000 / 1000"
run 0 "$ramix" simulate --samples 2 --length 10 --seed 18446744073709551615 x.trees && rm -f x.trees
for bad in "--samples 12.5" "--samples 0x10" "--samples 1e" "--length inf" "--length nan" \
    "--samples 12k5" "--seed -1" "--length 5kb"; do
    # shellcheck disable=SC2086
    run 2 "$ramix" simulate $bad x.trees && contains err "${bad%% *}" "simulate $bad"
done
[ -e x.trees ] && fail "a refused simulate left x.trees behind"

# The same seed gives the same genealogy; only the file UUID and the provenance timestamp
# may differ, so the text of every other table is compared.
tables_text() {
    for t in nodes edges sites mutations individuals populations migrations; do
        "$ramix" tables "$1" "$t" || echo "tables $1 $t failed"
    done
}
tables_text a.trees >a.txt
tables_text b.trees >b.txt
tables_text c.trees >c.txt
tables_text f.trees >f.txt
tables_text g.trees >g.txt
cmp -s a.txt b.txt || fail "simulate --seed 7 twice gave different tables"
cmp -s a.txt c.txt && fail "simulate --seed 7 and --seed 8 gave identical tables"
cmp -s f.txt g.txt || fail "simulate --finite-sites --seed 7 twice gave different tables"
cmp -s a.txt f.txt && fail "finite and infinite sites gave identical tables"
cmp -s a.trees b.trees && fail "two files share a UUID"

# ------------------------------------------------------------------ info
run 0 "$ramix" info a.trees
contains out "counted with --trees" "info without --trees"
run 0 "$ramix" info --trees a.trees
cp out info.txt
for key in "file size" "file uuid" "sequence length" "time units" trees samples nodes edges \
    sites mutations individuals populations migrations provenances "time range" \
    "discrete genome" "discrete time" indexes "reference sequence"; do
    contains info.txt "$key " "info"
done
[ "$(info_value info.txt samples)" = 12 ] || fail "info: samples is not 12"
[ "$(info_value info.txt 'sequence length')" = 50000 ] || fail "info: sequence length"
[ "$(info_value info.txt indexes)" = present ] || fail "info: indexes not present"
[ "$(info_value info.txt 'reference sequence')" = absent ] || fail "info: reference sequence"
uuid=$(info_value info.txt 'file uuid')
[[ $uuid =~ ^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$ ]] ||
    fail "info: file uuid '$uuid'"
size=$(stat -c %s a.trees)
info_value info.txt 'file size' | grep -q "$size" || fail "info: file size lacks $size"
num_trees=$(info_value info.txt trees)
num_nodes=$(info_value info.txt nodes)
num_mutations=$(info_value info.txt mutations)
[ "$num_trees" -gt 1 ] || fail "info: a recombining simulation gave $num_trees trees"
[ "$num_mutations" -gt 0 ] || fail "info: no mutations were simulated"
[ "$(info_value info.txt 'discrete genome')" = no ] || fail "info: continuous genome"
run 0 "${sim[@]}" --seed 7 --discrete-genome --finite-sites d.trees
run 0 "$ramix" info --trees d.trees
cp out info_d.txt
[ "$(info_value info_d.txt 'discrete genome')" = yes ] || fail "simulate --discrete-genome"
[ "$(info_value info_d.txt 'time units')" = generations ] || fail "simulate: time units"
# A Demes model: deme names in the population table, samples per deme (one of them ancient),
# individuals by ploidy, a recombination map, and a refused model naming its place.
cat > model.yaml <<'YAML'
time_units: years
generation_time: 25
demes:
  - {name: anc, epochs: [{start_size: 1000, end_time: 25000}]}
  - {name: north, ancestors: [anc], epochs: [{start_size: 500}]}
  - {name: south, ancestors: [anc], epochs: [{start_size: 200, end_size: 2000}]}
migrations:
  - {demes: [north, south], rate: 1e-3}
YAML
printf 'start end rate\n' >/dev/null
printf '0 20000 1e-8\n20000 30000 0\n30000 50000 5e-8\n' > map.bed
run 0 "$ramix" simulate --demography model.yaml --samples north:6 --samples south:4@2500 \
    --ploidy 2 --recombination-map map.bed --seed 3 dm.trees
run 0 "$ramix" tables dm.trees populations
contains out '{"name":"north","description":""}' "simulate --demography: deme names"
run 0 "$ramix" info dm.trees
[ "$(info_value out 'sequence length')" = 50000 ] || fail "simulate: length from the map"
[ "$(info_value out individuals)" = 5 ] || fail "simulate --ploidy 2: individuals"
[ "$(info_value out samples)" = 10 ] || fail "simulate --samples per deme"
run 0 "$ramix" tables dm.trees nodes
awk '$1 ~ /^[0-9]+$/ && $1 < 10 && $2 == 1 { print $3 + 0, $4 }' out | sort | uniq -c > pops.txt
grep -q '6 0 1' pops.txt && grep -q '4 100 2' pops.txt ||
    fail "simulate: sample times or demes ($(cat pops.txt))"
run 0 "$ramix" trees dm.trees
awk 'NR > 1 && $2 > 20000 && $2 < 30000' out | grep -q . && fail "simulate --recombination-map: a breakpoint where the rate is 0"
printf 'time_units: generations\ndemes:\n  - name: A\n    epochs: []\n' > bad.yaml
run 1 "$ramix" simulate --demography bad.yaml --samples A:2 x.trees &&
    contains err "bad.yaml:4:13: demes[0].epochs: a deme needs at least one epoch" "bad model"
run 2 "$ramix" simulate --demography model.yaml --samples west:2 x.trees &&
    contains err "no deme 'west'" "unknown deme"
run 2 "$ramix" simulate --demography model.yaml x.trees
run 1 "$ramix" simulate --demography model.yaml --samples anc:2 x.trees &&
    contains err "deme 'anc' does not exist at time 0" "sampling a deme before it ends"
[ -e x.trees ] && fail "a refused simulate --demography left x.trees behind"
# Whole-number breakpoints are counted apart from the sorted ends of a continuous genome.
run 0 "$ramix" trees d.trees
[ "$(($(wc -l <out) - 1))" = "$(info_value info_d.txt trees)" ] || fail "info: trees of d.trees"

# ------------------------------------------------------------------ tables
run 0 "$ramix" tables a.trees nodes && contains out "id	is_sample	time" "tables nodes"
# The header, then one line per node: nothing before the header for read.delim to trip on.
[ "$(($(wc -l <out) - 1))" = "$num_nodes" ] || fail "tables nodes: line count"
[ "$(head -c 3 out)" = "id	" ] || fail "tables nodes: the header is not the first line"
[ "$(grep -c '^[0-9]*	1	' out)" = 12 ] || fail "tables nodes: 12 sample rows expected"
run 0 "$ramix" tables a.trees mutations edges
grep -q '^id	site	node' out && grep -q '^id	left	right' out || fail "tables mutations edges"
run 0 "$ramix" tables a.trees
for t in individuals nodes edges migrations sites mutations populations provenances; do
    contains out "== $t ==" "tables (all)"
done
run 2 "$ramix" tables a.trees nodez && contains err "unknown table 'nodez'" "tables nodez"

# ------------------------------------------------------------------ stats, ld, newick
# Windows of a length tile the genome from 0, the last one shorter.
run 0 "$ramix" stats a.trees diversity --window-size 20k
[ "$(cut -f1,2 out | tr '\t\n' ' ')" = "start end 0 20000 20000 40000 40000 50000 " ] ||
    fail "stats --window-size 20k: $(cut -f1,2 out | tr '\t\n' ' ')"
run 0 "$ramix" ld a.trees && [ "$(head -1 out)" = "site_a	pos_a	site_b	pos_b	r2" ] || fail "ld header"
run 2 "$ramix" newick a.trees --position 6e6 &&
    contains err "ramix newick: position 6e6 is beyond the sequence length 50000 of a.trees" "newick beyond"
run 1 "$ramix" stats a.trees afs --sets 3-40000000 &&
    contains err "ramix stats: --sets: node 40000000 is not in a.trees" "stats sets beyond the nodes"
# What escapes a command (memory, here) ends with a message and status 1, not an abort. The
# sanitizers reserve more address space than the limit allows, so only the plain build runs it.
if ! grep -q '^RMX_SANITIZE:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
    run 1 bash -c 'ulimit -v 400000; exec "$0" stats a.trees diversity --windows 1e8' "$ramix" &&
        contains err "ramix stats: out of memory" "stats under a memory limit"
fi

# ------------------------------------------------------------------ trees
run 0 "$ramix" trees a.trees
[ "$(head -1 out)" = "index	left	right	num_roots	num_edges	num_sites" ] || fail "trees header"
# Intervals tile [0, L) in order, indexes count up, and a coalescent run to the end has one
# root per tree.
awk -F'\t' -v L=50000 -v n="$num_trees" '
    NR == 1 { next }
    { if ($1 != NR - 2) bad = "index " $1 " on line " NR
      if ($2 != prev) bad = "gap before tree " $1
      if ($3 <= $2) bad = "empty tree " $1
      if ($4 != 1) bad = "tree " $1 " has " $4 " roots"
      prev = $3; sites += $6 }
    END { if (prev != L) bad = "last tree ends at " prev
          if (NR - 1 != n) bad = (NR - 1) " trees listed, info says " n
          if (bad != "") { print bad; exit 1 } }' prev=0 out >awk.txt ||
    fail "trees: $(cat awk.txt)"

# ------------------------------------------------------------------ check
for level in basic sorted indexed trees full; do
    run 0 "$ramix" check --level "$level" a.trees && contains out "ok (level $level" "check $level"
done
run 0 "$ramix" check a.trees && contains out "$num_trees trees" "check"
run 0 "$ramix" check --level=trees --no-population-refs --individual-order f.trees
run 2 "$ramix" check --level everything a.trees && contains err "unknown level" "check level"

# ------------------------------------------------------------------ unreadable input
echo "just some text, not a tree sequence" >text.trees
head -c 1000 a.trees >truncated.trees
# The same bytes with the middle scrambled: the store's own bookkeeping is damaged.
size=$(stat -c %s a.trees)
{ head -c 64 a.trees; head -c 256 /dev/zero | tr '\0' '\377'; tail -c +321 a.trees; } >scrambled.trees
: >empty.trees
mkdir dir.trees
# The statistic a stats run needs after its file.
after_file() { [ "$1" = stats ] && echo diversity; }
for cmd in info "tables" check trees stats ld newick; do
    run 1 "$ramix" $cmd missing.trees $(after_file $cmd) && contains err "missing.trees: No such file or directory" "$cmd missing"
    run 1 "$ramix" $cmd text.trees $(after_file $cmd) && contains err "ramix $cmd: text.trees: not a .trees file (File not in CVL format)" "$cmd text"
    run 1 "$ramix" $cmd truncated.trees $(after_file $cmd) &&
        contains err "ramix $cmd: truncated.trees: truncated: ends at byte 1000 of $(stat -c %s a.trees)" "$cmd truncated"
    run 1 "$ramix" $cmd empty.trees $(after_file $cmd) && contains err "ramix $cmd: empty.trees: empty file, not a .trees file" "$cmd empty"
    run 1 "$ramix" $cmd /dev/null $(after_file $cmd) && contains err "ramix $cmd: /dev/null: End of file" "$cmd /dev/null"
    for bad in truncated scrambled empty dir; do
        run 1 "$ramix" $cmd $bad.trees $(after_file $cmd) && contains err "ramix $cmd: $bad.trees: " "$cmd $bad"
    done
done
run 1 "$ramix" sort missing.trees out.trees && contains err "No such file or directory" "sort missing"
run 1 "$ramix" simplify text.trees out.trees && contains err "File not in CVL format" "simplify text"
run 1 "$ramix" info empty.trees && contains err "End of file" "info empty"
# info reads pieces of the file where they lie: cut anywhere (header, directory, keys or any
# array), the file is refused with a message; a stream that cannot seek is refused too.
size=$(stat -c %s a.trees)
for len in $(seq 7 53 $((size - 1))); do
    head -c $len a.trees >cut.trees
    "$ramix" info cut.trees >/dev/null 2>err
    status=$?
    if [ $status != 1 ] || ! grep -q "^ramix info: cut.trees: " err; then
        fail "info on a.trees cut to $len bytes: status $status"
        head -5 err >&2
    fi
done
mkfifo fifo.trees
cat a.trees >fifo.trees 2>/dev/null &
run 1 "$ramix" info fifo.trees && contains err "ramix info: fifo.trees: " "info on a FIFO"
wait
# One damaged byte at a time, spread over the whole file: every reader either succeeds or
# fails with status 1 and a message, never crashes.
size=$(stat -c %s a.trees)
for i in $(seq 0 59); do
    offset=$(((i * 7919) % size))
    cp a.trees damaged.trees
    printf '\377' | dd of=damaged.trees bs=1 seek=$offset conv=notrunc 2>/dev/null
    for cmd in info trees check; do
        "$ramix" $cmd damaged.trees >/dev/null 2>err
        status=$?
        if [ $status -gt 1 ] || grep -qE 'Sanitizer|runtime error:' err; then
            fail "$cmd on a file damaged at byte $offset: status $status"
            head -5 err >&2
        elif [ $status = 1 ] && ! grep -q "^ramix $cmd: damaged.trees: " err; then
            fail "$cmd on a file damaged at byte $offset failed without a message"
        fi
    done
done
[ -e out.trees ] && fail "a failed rewrite left out.trees behind"
# A result that cannot be written is a failure, not a silent success.
if [ -c /dev/full ] && [ -w /dev/full ]; then
    for cmd in info tables check trees; do
        "$ramix" $cmd a.trees >/dev/full 2>err
        [ $? = 1 ] && grep -q "No space left on device" err || fail "$cmd >/dev/full"
    done
fi
run 1 "$ramix" simulate --samples 5 --length 1000 --seed 1 no-such-dir/x.trees &&
    contains err "no-such-dir/x.trees: No such file or directory" "simulate into a missing dir"

# ------------------------------------------------------------------ simplify
run 0 "$ramix" simplify --samples 0-3,7 --filter a.trees s.trees
run 0 "$ramix" info --trees s.trees
[ "$(info_value out samples)" = 5 ] || fail "simplify: 5 samples expected"
[ "$(info_value out trees)" -le "$num_trees" ] || fail "simplify: more trees than before"
run 0 "$ramix" check s.trees
run 0 "$ramix" tables s.trees provenances && contains out '"command":"simplify"' "provenance"
contains out '"--samples","0-3,7"' "provenance args"
# Simplifying to all samples with filtering keeps a coalescent simulation as it is.
run 0 "$ramix" simplify a.trees same.trees
tables_text same.trees >same.txt
cmp -s a.txt same.txt || fail "simplify to every sample changed the tables"
# Every option flag reaches the library and gives a valid file; "samples" is the count of
# sample nodes expected in the result.
while read -r samples opts; do
    if run 0 "$ramix" simplify --samples 0-3 $opts a.trees o.trees; then
        run 0 "$ramix" check o.trees || fail "simplify $opts wrote an invalid file"
        run 0 "$ramix" info o.trees
        [ "$(info_value out samples)" = "$samples" ] || fail "simplify $opts: samples"
    fi
done <<'CASES'
4 --keep-unary
4 --keep-unary-in-individuals
4 --keep-input-roots
4 --reduce-to-site-topology
4 --filter-sites --filter-populations --filter-individuals
4 --no-filter-nodes
12 --no-filter-nodes --keep-sample-flags
CASES
run 0 "$ramix" simplify --samples "" a.trees none.trees
run 0 "$ramix" info none.trees && [ "$(info_value out nodes)" = 0 ] || fail "simplify to no samples"
for stat in diversity divergence-matrix; do
    run 1 "$ramix" stats none.trees $stat && contains err "ramix stats: none.trees has no samples" "$stat of no samples"
done
run 1 "$ramix" simplify --keep-unary --keep-unary-in-individuals a.trees x.trees &&
    contains err "RMX_ERR_KEEP_UNARY_MUTUALLY_EXCLUSIVE" "both unary options"
run 1 "$ramix" simplify --samples 1,1 a.trees x.trees &&
    contains err "Duplicate sample value" "duplicate sample"
run 1 "$ramix" simplify --samples 5-99999999999 a.trees x.trees &&
    contains err "Node out of bounds" "sample out of bounds"
run 2 "$ramix" simplify --samples 3-1 a.trees x.trees
# A second list is refused rather than silently replacing the first.
run 2 "$ramix" simplify --samples 0-3 --samples=7 a.trees x.trees &&
    contains err "--samples given twice" "two --samples"
run 2 "$ramix" simplify --samples x a.trees x.trees
[ -e x.trees ] && fail "a failed simplify left x.trees behind"

# ------------------------------------------------------------------ install, C example, sort
# What `make install` puts in place must work on its own: the tool finds its library, and a
# user's C99 program builds against the installed headers and library alone.
prefix=$work/prefix
if run 0 cmake --install "$build" --prefix "$prefix"; then
    run 0 "$prefix/bin/ramix" info a.trees && contains out "samples              12" "installed ramix"
fi
cflags=(-std=c99 -Wall -Wextra -Werror -I"$prefix/include" "${sanitizer_flags[@]}")
link=(-L"$prefix/lib" -lramix -Wl,-rpath,"$prefix/lib")
# The README shows the example in full; it must be the program compiled here.
awk '/^```c$/ { on = 1; next } /^```$/ { on = 0 } on' "$src/README.md" >readme_example.c
cmp -s readme_example.c "$src/examples/iterate_trees.c" ||
    fail "README's C example differs from examples/iterate_trees.c"

if run 0 cc "${cflags[@]}" "$src/examples/iterate_trees.c" -o iterate_trees "${link[@]}"; then
    run 0 ./iterate_trees a.trees && contains out "12 samples, $num_trees trees over [0, 50000)" "example"
    [ "$(grep -c '^tree ' out)" = "$num_trees" ] || fail "example: one line per tree expected"
    run 1 ./iterate_trees missing.trees && contains err "No such file or directory" "example missing"
fi

# A small program reverses the edge table and drops the indexes, giving a file whose tables
# are valid but not in tree order; `ramix sort` must restore the original order.
cat >shuffle.c <<'EOF'
#include <stdio.h>
#include <ramix/tables.h>
int main(int argc, char **argv) {
    rmx_table_collection_t tc, copy;
    int ret = rmx_table_collection_load(&tc, argv[1], 0);
    rmx_size_t n = tc.edges.num_rows;
    rmx_size_t j;
    /* With a third argument only the indexes go. */
    if (ret == 0 && argc < 4) {
        ret = rmx_table_collection_copy(&tc, &copy, 0);
        if (ret == 0) {
            rmx_edge_table_clear(&tc.edges);
            for (j = n; ret >= 0 && j-- > 0;) {
                ret = rmx_edge_table_add_row(&tc.edges, copy.edges.left[j], copy.edges.right[j],
                                             copy.edges.parent[j], copy.edges.child[j], NULL, 0);
            }
        }
        rmx_table_collection_free(&copy);
    }
    if (ret >= 0) {
        rmx_table_collection_drop_index(&tc);
        ret = rmx_table_collection_dump(&tc, argv[2], 0);
    }
    if (ret < 0) {
        fprintf(stderr, "%s\n", rmx_strerror(ret));
    }
    rmx_table_collection_free(&tc);
    return ret < 0;
}
EOF
if run 0 cc "${cflags[@]}" shuffle.c -o shuffle "${link[@]}" && run 0 ./shuffle a.trees r.trees; then
    run 0 "$ramix" check --level basic r.trees
    run 1 "$ramix" check --level sorted r.trees && contains err "RMX_ERR_EDGES_NOT_SORTED" "check unsorted"
    # info describes tables without judging them: that is check's part.
    run 0 "$ramix" info --trees r.trees
    for key in edges trees samples "time range"; do
        [ "$(info_value out "$key")" = "$(info_value info.txt "$key")" ] || fail "info unsorted: $key"
    done
    [ "$(info_value out indexes)" = absent ] || fail "info unsorted: indexes"
    # Whatever a file's tables lack in order or indexes, the message says what mends it.
    run 1 "$ramix" trees r.trees && contains err "'ramix sort IN OUT'" "trees unsorted"
    run 1 "$ramix" simplify r.trees x.trees && contains err "RMX_ERR_EDGES_NOT_SORTED" "simplify unsorted"
    contains err "'ramix sort IN OUT'" "simplify unsorted"
    run 0 ./shuffle a.trees unindexed.trees --keep-order
    run 1 "$ramix" trees unindexed.trees && contains err "RMX_ERR_TABLES_NOT_INDEXED" "unindexed"
    contains err "'ramix sort IN OUT' puts the tables in order and indexes them." "unindexed"
    run 0 "$ramix" sort r.trees sorted.trees
    run 0 "$ramix" check sorted.trees
    tables_text sorted.trees >sorted.txt
    cmp -s a.txt sorted.txt || fail "sort did not restore the simulated order"
    run 0 "$ramix" sort a.trees resorted.trees
    tables_text resorted.trees >resorted.txt
    cmp -s a.txt resorted.txt || fail "sorting sorted tables changed them"
fi

# ------------------------------------------------------------------ where results are written
# A failed write never removes what the output path named: a device node of our own (the
# full device, where this may create one), an existing file, a symbolic link.
if mknod fulldev c 1 7 2>/dev/null && [ -c fulldev ] && ! printf x 2>/dev/null >fulldev; then
    for out in fulldev /dev/fd/3; do
        run 1 "$ramix" sort a.trees $out 3>fulldev && contains err "No space left on device" "sort >$out"
        [ -c fulldev ] || fail "a failed sort removed the device node behind $out"
    done
    ln -s fulldev fulllink
    run 1 "$ramix" sort a.trees fulllink
    [ -L fulllink ] && [ -c fulldev ] || fail "a failed sort through a link removed something"
fi
cp a.trees kept.trees
ln -s kept.trees keptlink
# Past the file size limit (its signal ignored) the write fails with the reason.
run 1 bash -c 'trap "" XFSZ; ulimit -f 4; exec "$0" sort a.trees keptlink' "$ramix" &&
    contains err "File too large" "sort past the file size limit"
[ -L keptlink ] && cmp -s a.trees kept.trees || fail "a failed sort changed its output"
run 0 "$ramix" simplify --samples 0-3 a.trees keptlink
[ -L keptlink ] || fail "sort replaced the link it wrote through"
run 0 "$ramix" check kept.trees
mkfifo fifo
cat fifo >from_fifo &
run 0 "$ramix" sort a.trees fifo
wait
[ -p fifo ] || fail "sort into a FIFO removed it"
run 0 "$ramix" check from_fifo
[ "$(ls -A | grep -c '^\.')" = 0 ] || fail "a temporary file was left behind"

# An edge over an empty interval: the summary, which leaves edge coordinates on disk, still
# describes the file; counting trees reads them and fails, as does the check.
cat >empty_edge.c <<'EOF'
#include <stdio.h>
#include <ramix/tables.h>
int main(int argc, char **argv) {
    rmx_table_collection_t tc;
    int ret = rmx_table_collection_load(&tc, argv[1], 0);
    (void)argc;
    if (ret == 0) {
        tc.edges.left[0] = tc.edges.right[0];
        ret = rmx_table_collection_dump(&tc, argv[2], 0);
    }
    if (ret < 0) {
        fprintf(stderr, "%s\n", rmx_strerror(ret));
    }
    rmx_table_collection_free(&tc);
    return ret < 0;
}
EOF
if run 0 cc "${cflags[@]}" empty_edge.c -o empty_edge "${link[@]}" && run 0 ./empty_edge a.trees e.trees; then
    run 0 "$ramix" info e.trees
    [ "$(info_value out edges)" = "$(info_value info.txt edges)" ] || fail "info on a bad edge: edges"
    run 1 "$ramix" info --trees e.trees && contains err "ramix info: e.trees: " "info --trees bad edge"
    run 1 "$ramix" check --level basic e.trees
fi

finish cli
