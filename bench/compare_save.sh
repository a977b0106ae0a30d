#!/usr/bin/env bash
# Times a full save by pdfops against the peers' rewrites of the same file, on the inputs of
# bench/make_inputs.sh, and measures the peak memory of each:
#   bench/compare_save.sh BUILD_DIR [INPUT_DIR] [RUNS]     (defaults: /tmp/rq-bench, 5 runs)
# Each command reads IN and writes a whole new file:
#   pdfops save IN OUT     open, renumber, write
#   mutool clean IN OUT    rewrite (objects loaded as needed)
#   qpdf IN OUT            rewrite (keeps object streams where the input has them)
# Times are medians of RUNS wall-clock runs after one warm-up, by hyperfine when it is installed and
# by bash's clock otherwise; peak memory is the maximum resident set size reported by GNU time
# (/usr/bin/time, Debian package "time"), from one more run. Prints a Markdown table.
set -euo pipefail
build="${1:?usage: bench/compare_save.sh BUILD_DIR [INPUT_DIR] [RUNS]}"
in="${2:-/tmp/rq-bench}"
runs="${3:-5}"
pdfops="$build/bench/pdfops"
[ -x "$pdfops" ] || { echo "no $pdfops: ninja -C $build pdfops" >&2; exit 1; }
inputs=(text3000.pdf objects100k.pdf objects100k_objstm.pdf)
for f in "${inputs[@]}"; do
  [ -f "$in/$f" ] || { echo "no $in/$f: run bench/make_inputs.sh $in" >&2; exit 1; }
done
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

# The median in milliseconds of RUNS runs of a command (one warm-up run first); "failed" when the
# command fails.
median_ms() {
  local cmd="$1"
  if command -v hyperfine >/dev/null; then
    hyperfine --warmup 1 --runs "$runs" --export-json "$scratch/h.json" --style none "$cmd" >/dev/null 2>&1 ||
      { echo failed; return; }
    python3 -c 'import json,sys; print("%.0f" % (json.load(open(sys.argv[1]))["results"][0]["median"] * 1000))' \
      "$scratch/h.json"
    return
  fi
  bash -c "$cmd" >/dev/null 2>&1 || { echo failed; return; }
  local times=() start end
  for ((i = 0; i < runs; i++)); do
    start=$EPOCHREALTIME
    bash -c "$cmd" >/dev/null 2>&1 || { echo failed; return; }
    end=$EPOCHREALTIME
    times+=("$(awk -v s="$start" -v e="$end" 'BEGIN { printf "%.0f", (e - s) * 1000 }')")
  done
  printf '%s\n' "${times[@]}" | sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

# Peak resident memory of one run, in MB; "n/a" without GNU time.
peak_mb() {
  local cmd="$1"
  [ -x /usr/bin/time ] || { echo n/a; return; }
  /usr/bin/time -v -o "$scratch/time.txt" bash -c "exec $cmd" >/dev/null 2>&1 || { echo failed; return; }
  awk -F': ' '/Maximum resident set size/ { printf "%.1f", $2 / 1024 }' "$scratch/time.txt"
}

mb() { awk -v b="$(stat -c %s "$1")" 'BEGIN { printf "%.1f", b / 1048576 }'; }

echo "runs: $runs, timer: $(command -v hyperfine >/dev/null && echo hyperfine || echo bash), $(nproc) CPUs"
echo
echo "| input | size MB | pdfops save ms | mutool clean ms | qpdf ms | pdfops out MB | peak MB: pdfops | mutool | qpdf |"
echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|"
for f in "${inputs[@]}"; do
  src="$in/$f"
  ours="'$pdfops' save '$src' '$scratch/ours.pdf'"
  mutool="mutool clean '$src' '$scratch/mutool.pdf'"
  qpdf="qpdf '$src' '$scratch/qpdf.pdf'"
  t_ours=$(median_ms "$ours")
  t_mutool=$(command -v mutool >/dev/null && median_ms "$mutool" || echo n/a)
  t_qpdf=$(command -v qpdf >/dev/null && median_ms "$qpdf" || echo n/a)
  m_ours=$(peak_mb "$ours")
  m_mutool=$(command -v mutool >/dev/null && peak_mb "$mutool" || echo n/a)
  m_qpdf=$(command -v qpdf >/dev/null && peak_mb "$qpdf" || echo n/a)
  out_size=n/a
  [ -f "$scratch/ours.pdf" ] && out_size=$(mb "$scratch/ours.pdf")
  echo "| $f | $(mb "$src") | $t_ours | $t_mutool | $t_qpdf | $out_size | $m_ours | $m_mutool | $m_qpdf |"
  rm -f "$scratch"/*.pdf
done
