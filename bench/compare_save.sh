#!/usr/bin/env bash
# Times a full save by pdfops against the peers' rewrites of the same file, on the inputs of
# bench/make_inputs.sh, and measures the peak memory of each:
#   bench/compare_save.sh BUILD_DIR [INPUT_DIR] [RUNS]     (defaults: /tmp/rq-bench, 7 runs)
# Each command reads IN and writes a whole new file:
#   pdfops save IN OUT     open, renumber, write (to a temporary file that is flushed to disk with
#                          fsync and renamed over OUT: a save never leaves a short file)
#   mutool clean IN OUT    rewrite (objects loaded as needed; no fsync)
#   qpdf IN OUT            rewrite (keeps object streams where the input has them; no fsync)
# Every command runs once to warm up, then RUNS times. Reported are the medians of the wall-clock
# time, of the CPU time (user + system, which leaves out the wait for the disk) and of the peak
# resident memory, all taken by python3 from each child's own resource usage. Prints a Markdown
# table.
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

# "wall-ms cpu-ms peak-MB" (medians) of RUNS runs of a command given as arguments; "failed" when
# the command fails.
measure() {
  python3 - "$runs" "$@" <<'PY'
import os, statistics, subprocess, sys, time
runs, cmd = int(sys.argv[1]), sys.argv[2:]
def once():
    start = time.perf_counter()
    child = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        raise SystemExit("failed")
    return wall * 1000, (usage.ru_utime + usage.ru_stime) * 1000, usage.ru_maxrss / 1024
once()
results = [once() for _ in range(runs)]
wall, cpu, peak = (statistics.median(r[i] for r in results) for i in range(3))
print("%.0f %.0f %.1f" % (wall, cpu, peak))
PY
}

mb() { awk -v b="$(stat -c %s "$1")" 'BEGIN { printf "%.1f", b / 1048576 }'; }

echo "runs: $runs, $(nproc) CPUs; each cell: wall ms / CPU ms / peak MB (medians)"
echo
echo "| input | size MB | pdfops save | mutool clean | qpdf | pdfops out MB |"
echo "|---|---:|---:|---:|---:|---:|"
cell() { local r; r=$(measure "$@" 2>&1) || r=failed; [ "$r" = failed ] && echo failed || echo "$r" | awk '{ print $1 " / " $2 " / " $3 }'; }
for f in "${inputs[@]}"; do
  src="$in/$f"
  ours=$(cell "$pdfops" save "$src" "$scratch/ours.pdf")
  mutool=n/a; command -v mutool >/dev/null && mutool=$(cell mutool clean "$src" "$scratch/mutool.pdf")
  qpdf=n/a; command -v qpdf >/dev/null && qpdf=$(cell qpdf "$src" "$scratch/qpdf.pdf")
  out_size=n/a
  [ -f "$scratch/ours.pdf" ] && out_size=$(mb "$scratch/ours.pdf")
  echo "| $f | $(mb "$src") | $ours | $mutool | $qpdf | $out_size |"
  rm -f "$scratch"/*.pdf
done
