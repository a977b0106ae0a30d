#!/usr/bin/env bash
# Makes the benchmark inputs in a scratch folder (default /tmp/rq-bench; never committed), each by a
# producer other than us:
#   text3000.pdf          3,000 pages of text, written by Ghostscript from a PostScript loop
#   objects100k.pdf       100,000 small dictionaries written by python, rewritten by qpdf (classic table)
#   objects100k_objstm.pdf  the same, rewritten by qpdf into object streams
#   nupbomb_shared.pdf, nupbomb_each.pdf  60 pages drawing a small content bomb, written by python
#   merge/part001.pdf .. part100.pdf  ordinary files of 1 to 31 pages of text for merging, some with
#                         outline items or an attachment, written by python
# Needs gs, python3 and qpdf (scripts/setup installs them).
set -euo pipefail
out="${1:-/tmp/rq-bench}"
export PYTHONPATH="$(cd "$(dirname "$0")" && pwd)${PYTHONPATH:+:$PYTHONPATH}"  # bench/pdfbuild.py
mkdir -p "$out"

cat >"$out/text3000.ps" <<'PS'
%!PS
/Helvetica findfont 10 scalefont setfont
/num 12 string def
1 1 3000 {
  /page exch def
  0 1 59 {
    /line exch def
    72 740 line 11 mul sub moveto
    (Page ) show page num cvs show ( line ) show line num cvs show
    (: the quick brown fox jumps over the lazy dog, again and again.) show
  } for
  showpage
} for
PS
gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -sOutputFile="$out/text3000.pdf" "$out/text3000.ps"

python3 - "$out/objects100k_raw.pdf" <<'PY'
import sys
from pdfbuild import write_classic_pdf

# 100,000 small dictionaries, reached from the catalog through 1,000 arrays of 100 references, so
# that a rewriting tool keeps every one of them.
items, buckets = 100_000, 1_000
first_bucket = 5
first_item = first_bucket + buckets
objs = {
    1: b"<< /Type /Catalog /Pages 2 0 R /Items 4 0 R >>",
    2: b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
    3: b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] >>",
    4: b"[" + b" ".join(b"%d 0 R" % (first_bucket + b) for b in range(buckets)) + b"]",
}
per = items // buckets
for b in range(buckets):
    objs[first_bucket + b] = b"[" + b" ".join(b"%d 0 R" % (first_item + b * per + i) for i in range(per)) + b"]"
for i in range(items):
    objs[first_item + i] = b"<< /Kind /Item /Index %d /Name (item %d) /Weight %d.5 >>" % (i, i, i % 97)
write_classic_pdf(sys.argv[1], objs)
PY
qpdf --object-streams=disable "$out/objects100k_raw.pdf" "$out/objects100k.pdf"
qpdf --object-streams=generate "$out/objects100k_raw.pdf" "$out/objects100k_objstm.pdf"

# Content bombs for n-up: 31 MB of "q Q" lines deflated twice into a few hundred bytes, drawn by 60
# pages through one shared stream (nupbomb_shared.pdf) or through a copy each (nupbomb_each.pdf).
python3 - "$out" <<'PY'
import sys, zlib
from pdfbuild import write_classic_pdf

stored = zlib.compress(zlib.compress(b"q Q\n" * (31 * 1024 * 1024 // 4), 9), 9)
for name, shared in (("nupbomb_shared.pdf", True), ("nupbomb_each.pdf", False)):
    pages = 60
    objs = {1: b"<< /Type /Catalog /Pages 2 0 R >>"}
    objs[2] = b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % (3 + k) for k in range(pages)) + \
        b"] /Count %d >>" % pages
    for k in range(pages):
        content = 3 + pages + (0 if shared else k)
        objs[3 + k] = b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents %d 0 R >>" % content
        objs[content] = b"<< /Length %d /Filter [/FlateDecode /FlateDecode] >>\nstream\n%s\nendstream" % (
            len(stored), stored)
    write_classic_pdf(sys.argv[1] + "/" + name, objs)
PY
# Ordinary files to merge: file i has 1 + (11 i mod 31) pages (the first 30 hold 495), every third
# one outline items of its own and every fifth an attachment, so that a merge carries all three along.
mkdir -p "$out/merge"
python3 - "$out/merge" <<'PY'
import sys, zlib
from pdfbuild import write_classic_pdf

for i in range(1, 101):
    pages = 1 + (11 * i) % 31
    objs = {1: None, 2: None, 3: b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}
    kids = []
    n = 4
    for p in range(pages):
        text = b"".join(b"BT /F1 11 Tf 72 %d Td (File %d page %d line %d: the quick brown fox) Tj ET\n" %
                        (740 - 14 * line, i, p + 1, line) for line in range(40))
        data = zlib.compress(text)
        objs[n] = b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] " \
                  b"/Resources << /Font << /F1 3 0 R >> >> /Contents %d 0 R >>" % (n + 1)
        objs[n + 1] = b"<< /Length %d /Filter /FlateDecode >>\nstream\n%s\nendstream" % (len(data), data)
        kids.append(n)
        n += 2
    catalog = b"<< /Type /Catalog /Pages 2 0 R"
    if i % 3 == 0:
        root, first, second = n, n + 1, n + 2
        objs[root] = b"<< /Type /Outlines /First %d 0 R /Last %d 0 R /Count 2 >>" % (first, second)
        objs[first] = b"<< /Title (File %d start) /Parent %d 0 R /Next %d 0 R /Dest [%d 0 R /Fit] >>" % (
            i, root, second, kids[0])
        objs[second] = b"<< /Title (File %d end) /Parent %d 0 R /Prev %d 0 R /Dest [%d 0 R /Fit] >>" % (
            i, root, first, kids[-1])
        catalog += b" /Outlines %d 0 R" % root
        n += 3
    if i % 5 == 0:
        data = b"notes of file %d\n" % i
        objs[n] = b"<< /Type /EmbeddedFile /Length %d >>\nstream\n%s\nendstream" % (len(data), data)
        objs[n + 1] = b"<< /Type /Filespec /F (notes%03d.txt) /UF (notes%03d.txt) /EF << /F %d 0 R >> >>" % (
            i, i, n)
        catalog += b" /Names << /EmbeddedFiles << /Names [(notes%03d.txt) %d 0 R] >> >>" % (i, n + 1)
        n += 2
    objs[1] = catalog + b" >>"
    objs[2] = b"<< /Type /Pages /Kids [%s] /Count %d >>" % (b" ".join(b"%d 0 R" % k for k in kids), pages)
    write_classic_pdf("%s/part%03d.pdf" % (sys.argv[1], i), objs)
PY
rm -f "$out/objects100k_raw.pdf" "$out/text3000.ps"
ls -l "$out"/*.pdf
