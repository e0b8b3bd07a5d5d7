#!/bin/sh
# One short run of a fuzz target, as CI makes it: every seed once, then a fixed number of inputs
# made from them with a fixed random seed, so that a run does the same each time. New inputs go
# to a scratch corpus that is removed; a finding (crash, sanitizer report, leak, hang) stays in
# the findings folder, as scripts/fuzz keeps it, and fails the run.
#
#   run_seeds.sh <target binary> <seeds folder> <dictionary> <findings folder> <runs>
#
# A seeds folder or dictionary that does not exist is left out.
set -eu
bin=$1 seeds=$2 dict=$3 findings=$4 runs=$5
scratch=$(mktemp -d "${TMPDIR:-/tmp}/fuzz_seeds.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$findings"
set -- -runs="$runs" -seed=1 -timeout=25 -print_final_stats=1 -artifact_prefix="$findings/"
[ -f "$dict" ] && set -- "$@" -dict="$dict"
set -- "$@" "$scratch"
[ -d "$seeds" ] && set -- "$@" "$seeds"
"$bin" "$@"
