#!/usr/bin/env bash
# Times a full save by pdfops against the peers' rewrites of the same file, on the inputs of
# bench/make_inputs.sh, and measures the peak memory of each:
#   bench/compare_save.sh BUILD_DIR [INPUT_DIR] [RUNS]     (defaults: /tmp/rq-bench, 7 runs)
# Each command reads IN and writes a whole new file:
#   pdfops save IN OUT     open, renumber, write (to a temporary file that is flushed to disk with
#                          fsync and renamed over OUT: a save never leaves a short file)
#   mutool clean IN OUT    rewrite (objects loaded as needed; no fsync)
#   qpdf IN OUT            rewrite (keeps object streams where the input has them; no fsync)
# The three commands take turns, once to warm up and then RUNS times. Reported are the medians of the
# wall-clock time, of the CPU time (user + system, which leaves out the wait for the disk) and of the
# peak resident memory (measure.py). Prints a Markdown table.
set -euo pipefail
build="${1:?usage: bench/compare_save.sh BUILD_DIR [INPUT_DIR] [RUNS]}"
in="${2:-/tmp/rq-bench}"
runs="${3:-7}"
pdfops="$build/bench/pdfops"
[ -x "$pdfops" ] || { echo "no $pdfops: ninja -C $build pdfops" >&2; exit 1; }
inputs=(text3000.pdf objects100k.pdf objects100k_objstm.pdf)
for f in "${inputs[@]}"; do
  [ -f "$in/$f" ] || { echo "no $in/$f: run bench/make_inputs.sh $in" >&2; exit 1; }
done
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# One table row's cells: for each command (separated by ":::"), "wall / CPU / peak" medians (measure.py).
measure() {
  python3 "$(dirname "$0")/measure.py" "$runs" "$@"
}

mb() { awk -v b="$(stat -c %s "$1")" 'BEGIN { printf "%.1f", b / 1048576 }'; }

echo "runs: $runs, $(nproc) CPUs; each cell: wall ms / CPU ms / peak MB (medians)"
echo
echo "| input | size MB | pdfops save | mutool clean | qpdf | pdfops out MB |"
echo "|---|---:|---:|---:|---:|---:|"
for f in "${inputs[@]}"; do
  src="$in/$f"
  cells=$(measure "$pdfops" save "$src" "$scratch/ours.pdf" ::: mutool clean "$src" "$scratch/mutool.pdf" ::: \
    qpdf "$src" "$scratch/qpdf.pdf")
  out_size=n/a
  [ -f "$scratch/ours.pdf" ] && out_size=$(mb "$scratch/ours.pdf")
  echo "| $f | $(mb "$src") | $cells | $out_size |"
  rm -f "$scratch"/*.pdf
done
