#!/usr/bin/env bash
# Remakes the reader fixtures in this folder. For people, not CI: the outputs are committed and the
# tests never run this. Needs python3 and qpdf.
#
#   tests/data/reader/make_fixtures.sh
#
# classic.pdf and the hand-made files are written by make_fixtures.py; qpdf rewrites classic.pdf
# into objstm.pdf and linearized.pdf, and make_fixtures.py appends an update to the latter.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
cd "$here"

python3 make_fixtures.py . base
python3 make_fixtures.py . hand

# --static-id keeps the output the same from run to run.
qpdf --static-id --object-streams=generate classic.pdf objstm.pdf
qpdf --static-id --linearize classic.pdf linearized.pdf
python3 make_fixtures.py . update-linearized
# Damaged files: clean files made here (the encrypted ones by qpdf), then damaged by the script.
python3 make_fixtures.py . damaged
cp damaged_*.pdf ../../fuzz/corpus/reader/

# The files meant to be valid must pass qpdf's check; the only warning allowed is the one
# inherit.pdf asks for (a /Pages node without /Type).
for f in classic xrefstream objstm linearized linearized_updated incremental two_catalogs hybrid inherit; do
  out="$(qpdf --check "$f.pdf" 2>&1)" || [ $? -eq 3 ]
  if grep "WARNING" <<<"$out" | grep -qv "/Type key should be /Pages"; then
    echo "$f.pdf: qpdf --check complains"; echo "$out"; exit 1
  fi
done
ls -l ./*.pdf
