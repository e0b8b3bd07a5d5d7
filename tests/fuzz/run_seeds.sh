#!/bin/sh
# One short run of a fuzz target, as CI makes it: every seed once, then a fixed number of inputs
# made from them with a fixed random seed, so that a run does the same each time. New inputs go
# to a scratch corpus that is removed; a finding (crash, sanitizer report, leak, hang) stays in
# the findings folder, as scripts/fuzz keeps it, and fails the run. So does a seeds folder that
# does not reach past the target's entry: its inputs must cover more of the code than the empty
# input does (at least 3 coverage counters more, and a twentieth more), else the fuzzer starts
# outside the parser (tests/fuzz/make_seeds.py writes the seeds).
#
#   run_seeds.sh <target binary> <seeds folder> <dictionary> <findings folder> <runs>
#
# A dictionary that does not exist is left out.
set -eu
bin=$1 seeds=$2 dict=$3 findings=$4 runs=$5
scratch=$(mktemp -d "${TMPDIR:-/tmp}/fuzz_seeds.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$findings" "$scratch/corpus" "$scratch/empty"
set -- -runs="$runs" -seed=1 -timeout=25 -print_final_stats=1 -artifact_prefix="$findings/"
[ -f "$dict" ] && set -- "$@" -dict="$dict"
set -- "$@" "$scratch/corpus"
[ -d "$seeds" ] && set -- "$@" "$seeds"
rc=0
"$bin" "$@" >"$scratch/run.log" 2>&1 || rc=$?
cat "$scratch/run.log"
[ $rc = 0 ] || exit $rc

# The coverage once the seeds are loaded (before any input is made from them), and the empty
# input's alone.
inited() { sed -n 's/^#[0-9]*[[:space:]]*INITED cov: \([0-9]*\) .*/\1/p' "$1" | head -n 1; }
"$bin" -runs=0 "$scratch/empty" >"$scratch/empty.log" 2>&1
seeded=$(inited "$scratch/run.log")
empty=$(inited "$scratch/empty.log")
if [ -z "$seeded" ] || [ -z "$empty" ]; then
  echo "run_seeds: no coverage figure in the target's output" >&2
  exit 1
fi
want=$((empty / 20 > 3 ? empty / 20 : 3))
if [ ! -d "$seeds" ] || [ $((seeded - empty)) -lt $want ]; then
  echo "run_seeds: the seeds of $(basename "$bin") reach $seeded coverage counters, the empty input $empty:" \
    "they do not reach past its entry ($want more wanted; $seeds)" >&2
  exit 1
fi
echo "run_seeds: the seeds reach $seeded coverage counters, the empty input $empty"
