#!/usr/bin/env bash
# Times our reader against the peers on each benchmark input:
#   bench/compare.sh BUILD_DIR [INPUT_DIR]     (INPUT_DIR defaults to /tmp/rq-bench)
# readerbench prints its own median; the peers are timed loading and rewriting the same file (they
# have no load-only command), with hyperfine when it is installed and with `time` otherwise.
set -euo pipefail
build="${1:?usage: bench/compare.sh BUILD_DIR [INPUT_DIR]}"
in="${2:-/tmp/rq-bench}"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT

for f in "$in"/*.pdf; do
  echo "== $(basename "$f")"
  "$build/bench/readerbench" "$f" 5
  peers=("mutool clean '$f' '$scratch/mutool.pdf'" "qpdf '$f' '$scratch/qpdf.pdf'" "qpdf --check '$f'")
  if command -v hyperfine >/dev/null; then
    hyperfine --warmup 1 --runs 5 --ignore-failure "${peers[@]}"
  else
    for p in "${peers[@]}"; do
      echo "-- $p"
      ( TIMEFORMAT='   %R s'; time bash -c "$p" >/dev/null 2>&1 || true )
    done
  fi
done
