#!/usr/bin/env bash
# Times merging many files by pdfops against the peers' merges of the same files, on the inputs of
# bench/make_inputs.sh, and measures the peak memory of each:
#   bench/compare_merge.sh BUILD_DIR [INPUT_DIR] [RUNS]    (defaults: /tmp/rq-bench, 5 runs)
#   pdfops merge OUT IN...           one document, each further file appended in turn, one save
#   qpdf --empty --pages IN... -- OUT
#   mutool merge -o OUT IN...
# Scenarios: the first 10, 30 and 100 of merge/part*.pdf, and 30 copies of text3000.pdf. The commands
# take turns (measure.py); each cell is "wall / CPU / peak" medians. Then one more merge by pdfops
# of the 100 files prints its first, middle and last append, which should cost about the same.
set -euo pipefail
build="${1:?usage: bench/compare_merge.sh BUILD_DIR [INPUT_DIR] [RUNS]}"
in="${2:-/tmp/rq-bench}"
runs="${3:-5}"
pdfops="$build/bench/pdfops"
[ -x "$pdfops" ] || { echo "no $pdfops: ninja -C $build pdfops" >&2; exit 1; }
for f in text3000.pdf merge/part100.pdf; do
  [ -f "$in/$f" ] || { echo "no $in/$f: run bench/make_inputs.sh $in" >&2; exit 1; }
done
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

parts() { for i in $(seq 1 "$1"); do printf '%s/merge/part%03d.pdf\n' "$in" "$i"; done; }
pages() { pdfinfo "$1" 2>/dev/null | awk '/^Pages:/ { print $2 }'; }

echo "runs: $runs, $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg); each cell: wall ms / CPU ms / peak MB (medians)"
echo
echo "| scenario | pages | pdfops merge | qpdf --empty --pages | mutool merge |"
echo "|---|---:|---:|---:|---:|"
row() {
  local name="$1"
  shift
  local cells
  cells=$(python3 "$(dirname "$0")/measure.py" "$runs" "$pdfops" merge "$scratch/ours.pdf" "$@" ::: \
    qpdf --empty --pages "$@" -- "$scratch/qpdf.pdf" ::: mutool merge -o "$scratch/mutool.pdf" "$@")
  echo "| $name | $(pages "$scratch/ours.pdf") | $cells |"
  rm -f "$scratch"/*.pdf
}
for n in ${MERGE_SIZES:-10 30 100}; do
  mapfile -t files < <(parts "$n")
  row "$n files" "${files[@]}"
done
copies=()
for _ in $(seq 1 30); do copies+=("$in/text3000.pdf"); done
row "30 x text3000.pdf" "${copies[@]}"

echo
mapfile -t files < <(parts 100)
"$pdfops" merge "$scratch/ours.pdf" "${files[@]}" | sed -n 's/^appends/100 files, appends/p'
