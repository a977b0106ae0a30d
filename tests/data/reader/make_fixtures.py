#!/usr/bin/env python3
"""Writes the hand-made reader fixtures into a folder (make_fixtures.sh runs this, then the peers).

Every file is written byte by byte here, so that its cross-reference data can be exactly right or
wrong in a chosen way. Output is deterministic: running it twice gives the same bytes.

  make_fixtures.py OUTDIR base                writes OUTDIR/classic.pdf (the input qpdf rewrites)
  make_fixtures.py OUTDIR hand                writes every hand-made fixture
  make_fixtures.py OUTDIR update-linearized   appends an incremental update to linearized.pdf
  make_fixtures.py OUTDIR damaged             writes the damaged files: clean files made here, then
                                              damaged (the encrypted ones start from qpdf's output)
"""
import json
import os
import re
import subprocess
import sys
import zlib

HEADER = b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n"
FILE_ID = b"[<52617665AE7175696C6C2D72656164> <52617665AE7175696C6C2D72656164>]"


class PdfFile:
    """The bytes of a PDF file being written, with the offset of each object written so far."""

    def __init__(self, prefix=b"", header=HEADER):
        self.data = bytearray(prefix + header)
        self.base = len(prefix)  # offsets are counted from the header
        self.offsets = {}

    def pos(self):
        return len(self.data) - self.base

    def obj(self, num, body, stream=None):
        self.offsets[num] = self.pos()
        self.data += b"%d 0 obj\n" % num + body
        if stream is not None:
            self.data += b"\nstream\n" + stream + b"\nendstream"
        self.data += b"\nendobj\n"

    def objects(self, table):
        for num in sorted(table):
            body, stream = table[num]
            self.obj(num, body, stream)

    def xref_table(self, subsections, trailer):
        """subsections: [(first, [(offset, generation, b'n' or b'f'), ...])]. Returns its offset."""
        at = self.pos()
        self.data += b"xref\n"
        for first, entries in subsections:
            self.data += b"%d %d\n" % (first, len(entries))
            for offset, gen, kind in entries:
                self.data += b"%010d %05d %s \n" % (offset, gen, kind)
        self.data += b"trailer\n" + trailer + b"\n"
        return at

    def in_use(self, nums, shift=lambda n: 0):
        """Classic entries for the objects `nums` at their offsets (each moved by shift(n))."""
        return [(self.offsets[n] + shift(n), 0, b"n") for n in nums]

    def xref_stream(self, num, rows, extra=b"", index=None, widths=(1, 4, 2)):
        """An xref stream object (Flate, no predictor). Rows are (type, field 2, field 3) in /Index
        order; a row given as None is the stream's own (type 1 at its offset)."""
        at = self.pos()
        rows = [(1, at, 0) if r is None else r for r in rows]
        data = b"".join(b"".join(v.to_bytes(w, "big") for v, w in zip(r, widths) if w) for r in rows)
        size = max(first + count for first, count in index) if index else len(rows)
        head = b"<< /Type /XRef /W [%d %d %d] /Size %d" % (*widths, size)
        if index:
            head += b" /Index [" + b" ".join(b"%d %d" % p for p in index) + b"]"
        packed = zlib.compress(data, 9)
        head += b" /Filter /FlateDecode /Length %d " % len(packed) + extra + b">>"
        self.obj(num, head, packed)
        return at

    def startxref(self, offset):
        self.data += b"startxref\n%d\n%%%%EOF\n" % offset

    def save(self, path):
        with open(path, "wb") as f:
            f.write(self.data)


def stream_obj(content, extra=b""):
    return (b"<< /Length %d%s >>" % (len(content), extra), content)


def text(label, y=700):
    return b"BT /F1 24 Tf 72 %d Td (%s) Tj ET\n" % (y, label)


def object_stream(members):
    """An /ObjStm body and data for [(num, body)]: header pairs, then the bodies."""
    header, bodies, offset = [], b"", 0
    for num, body in members:
        header.append(b"%d %d" % (num, offset))
        bodies += body + b"\n"
        offset = len(bodies)
    head = b" ".join(header) + b"\n"
    packed = zlib.compress(head + bodies, 9)
    dictionary = b"<< /Type /ObjStm /N %d /First %d /Filter /FlateDecode /Length %d >>" % (
        len(members), len(head), len(packed))
    return dictionary, packed


# The three-page document most fixtures are made of. Page sizes differ, one page has a crop box and
# a rotation, one a box with reals and a negative origin, so that page geometry can be told apart.
def base_objects(title=b"Reader fixture"):
    c1 = text(b"Page one")
    return {
        1: (b"<< /Type /Catalog /Pages 2 0 R /PageLayout /OneColumn /Misc 12 0 R >>", None),
        2: (b"<< /Type /Pages /Kids [3 0 R 6 0 R 8 0 R] /Count 3\n"
            b"   /Resources << /Font << /F1 10 0 R >> /ProcSet [/PDF /Text] >> >>", None),
        3: (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>", None),
        4: (b"<< /Length 5 0 R >>", c1),
        5: (b"%d" % len(c1), None),
        6: (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 420 595] /CropBox [10 20 400 580]\n"
            b"   /Rotate 90 /StructParents 0 /Contents 7 0 R >>", None),
        7: stream_obj(text(b"Page two, cropped and turned", 500)),
        8: (b"<< /Type /Page /Parent 2 0 R /MediaBox [0.5 -10 792.25 602] /Contents 9 0 R\n"
            b"   /Resources << /Font << /F1 10 0 R >> >> >>", None),
        9: stream_obj(text(b"Page three, landscape", 500)),
        10: (b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>", None),
        11: (b"<< /Title (" + title + b")\n"
             b"   /Author <FEFF0052 00E9 0067 0069 006E 0065 0020 00C5 0073 0074 0072 00F6 006D>\n"
             b"   /Subject (Line one\\nline \\(two\\) \\\\ \\101\\102C\\\n continued)\n"
             b"   /Keywords <00FF10AB7F>\n"
             b"   /Producer (make_fixtures.py) /CreationDate (D:20240102030405Z) >>", None),
        12: (b"<< /Flags [true false null 0 -1 +17 3.25 -.5 4. 0.000001]\n"
             b"   /Name /A#20name#2Fwith#2Bplus /Empty [] /EmptyDict << >> /EmptyString ()\n"
             b"   /Nested [[1 [2 [3]]] << /K [<< /Deep (yes) >>] >>] /Ref 10 0 R /Gone null\n"
             b"   /Strings [<FEFF00410042> <EFBBBF41C3A9> (tab\there) (Rave\256quill) <9F41424344>\n"
             b"             <414243444546AD> () <> (\(nested (parens)\))] >>", None),
    }


def base_trailer(size, extra=b""):
    return b"<< /Size %d /Root 1 0 R /Info 11 0 R /ID %s%s >>" % (size, FILE_ID, extra)


def classic(objs=None, prefix=b""):
    """A whole file with one classic section; returns the PdfFile before startxref is written."""
    objs = objs or base_objects()
    pdf = PdfFile(prefix)
    pdf.objects(objs)
    size = max(objs) + 1
    at = pdf.xref_table([(0, [(0, 65535, b"f")] + pdf.in_use(range(1, size)))], base_trailer(size))
    return pdf, at


def write_classic(out):
    pdf, at = classic(base_objects(b"Reader fixture: classic"))
    pdf.startxref(at)
    pdf.save(os.path.join(out, "classic.pdf"))


def write_xrefstream(out):
    objs = base_objects(b"Reader fixture: xref stream")
    pdf = PdfFile()
    pdf.objects(objs)
    rows = [(0, 0, 65535)] + [(1, pdf.offsets[n], 0) for n in range(1, 13)] + [None]
    at = pdf.xref_stream(13, rows, b"/Root 1 0 R /Info 11 0 R /ID " + FILE_ID + b" ")
    pdf.startxref(at)
    pdf.save(os.path.join(out, "xrefstream.pdf"))


def write_incremental(out):
    """An original and two updates. Update 1 changes objects 3, 4 and 11, frees 12 and adds 13.
    Update 2 adds a new catalog 14 and page tree 15 (two pages, reordered), moves pages 3 and 8
    under it and frees the old catalog 1, so the only catalog left is the one /Root names."""
    pdf, at0 = classic(base_objects(b"Reader fixture: incremental, original"))
    pdf.startxref(at0)

    c1 = text(b"Page one, updated")
    pdf.obj(3, b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R\n"
               b"   /Resources << /Font << /F1 10 0 R /F2 13 0 R >> >> >>")
    pdf.obj(4, *stream_obj(c1))
    pdf.obj(11, b"<< /Title (Reader fixture: incremental, update 1) /Producer (make_fixtures.py) >>")
    pdf.obj(13, b"<< /Type /Font /Subtype /Type1 /BaseFont /Times-Roman >>")
    at1 = pdf.xref_table(
        [(0, [(12, 65535, b"f")]), (3, pdf.in_use([3, 4])),
         (11, [(pdf.offsets[11], 0, b"n"), (0, 1, b"f"), (pdf.offsets[13], 0, b"n")])],
        base_trailer(14, b" /Prev %d" % at0))
    pdf.startxref(at1)

    pdf.obj(14, b"<< /Type /Catalog /Pages 15 0 R >>")
    pdf.obj(15, b"<< /Type /Pages /Kids [8 0 R 3 0 R] /Count 2 /Resources << /Font << /F1 10 0 R >> >> >>")
    pdf.obj(3, b"<< /Type /Page /Parent 15 0 R /MediaBox [0 0 612 792] /Contents 4 0 R\n"
               b"   /Resources << /Font << /F1 10 0 R /F2 13 0 R >> >> >>")
    pdf.obj(8, b"<< /Type /Page /Parent 15 0 R /MediaBox [0.5 -10 792.25 602] /Contents 9 0 R >>")
    at2 = pdf.xref_table(
        [(0, [(1, 65535, b"f"), (12, 1, b"f")]), (3, pdf.in_use([3])), (8, pdf.in_use([8])),
         (14, pdf.in_use([14, 15]))],
        b"<< /Size 16 /Root 14 0 R /Info 11 0 R /ID %s /Prev %d >>" % (FILE_ID, at1))
    pdf.startxref(at2)
    pdf.save(os.path.join(out, "incremental.pdf"))


def write_two_catalogs(out):
    """An update adds catalog 13 (one page) and points /Root at it; catalog 1 stays in use."""
    pdf, at0 = classic(base_objects(b"Reader fixture: two catalogs"))
    pdf.startxref(at0)
    pdf.obj(13, b"<< /Type /Catalog /Pages 14 0 R >>")
    pdf.obj(14, b"<< /Type /Pages /Kids [8 0 R] /Count 1 /Resources << /Font << /F1 10 0 R >> >> >>")
    at1 = pdf.xref_table([(13, pdf.in_use([13, 14]))],
                         b"<< /Size 15 /Root 13 0 R /Info 11 0 R /ID %s /Prev %d >>" % (FILE_ID, at0))
    pdf.startxref(at1)
    pdf.save(os.path.join(out, "two_catalogs.pdf"))


def write_hybrid(out):
    """A classic table for objects 0-11 whose trailer's /XRefStm names an xref stream (object 15)
    for the rest: object stream 12 holding objects 13 (the Misc dictionary) and 14 (the font)."""
    objs = base_objects(b"Reader fixture: hybrid")
    misc, font = objs.pop(12)[0], objs.pop(10)[0]
    objs[1] = (b"<< /Type /Catalog /Pages 2 0 R /Misc 13 0 R >>", None)
    for n in (2, 8):
        objs[n] = (objs[n][0].replace(b"/F1 10 0 R", b"/F1 14 0 R"), None)
    objs[10] = (b"<< /Note (object 10 is a plain object in a hybrid file) >>", None)
    pdf = PdfFile()
    pdf.objects(objs)
    pdf.obj(12, *object_stream([(13, misc), (14, font)]))
    rows = [(1, pdf.offsets[12], 0), (2, 12, 0), (2, 12, 1), None]
    stm = pdf.xref_stream(15, rows, index=[(12, 4)])
    at = pdf.xref_table([(0, [(0, 65535, b"f")] + pdf.in_use(range(1, 12)))],
                        base_trailer(16, b" /XRefStm %d" % stm))
    pdf.startxref(at)
    pdf.save(os.path.join(out, "hybrid.pdf"))


def write_shifted(out):
    """Every offset in the table is wrong: some early (the forward scan finds the object), some late
    (it lands in the object, so the scan back does). Stream 7 lies late and its /Length is 40 too
    large, so its length has to come from "endstream"."""
    objs = base_objects(b"Reader fixture: shifted")
    content = objs[7][1]
    objs[7] = (b"<< /Length %d >>" % (len(content) + 40), content)
    pdf = PdfFile()
    pdf.objects(objs)
    deltas = {1: -3, 2: 5, 3: -9, 4: 4, 5: -2, 6: 7, 7: 6, 8: -5, 9: 3, 10: -7, 11: 8, 12: -4}
    at = pdf.xref_table([(0, [(0, 65535, b"f")] + pdf.in_use(range(1, 13), lambda n: deltas[n]))],
                        base_trailer(13))
    pdf.startxref(at)
    pdf.save(os.path.join(out, "shifted.pdf"))


def write_junk_prefix(out):
    junk = b"".join(b"junk line %03d: this is not PDF at all, the header comes later\n" % i for i in range(5))
    pdf, at = classic(base_objects(b"Reader fixture: junk before the header"), prefix=junk)
    pdf.startxref(at)
    pdf.save(os.path.join(out, "junk_prefix.pdf"))


def write_bad_startxref(out):
    """startxref names an offset inside page one's content, where "72 700 Td" reads like the
    header of an object."""
    pdf, _ = classic(base_objects(b"Reader fixture: bad startxref"))
    inside = pdf.data.index(b"72 700 Td") - pdf.base
    pdf.startxref(inside)
    pdf.save(os.path.join(out, "bad_startxref.pdf"))


def write_offbyone(out):
    """The subsection says "1 13" although its first entry is object 0's "65535 f"."""
    pdf = PdfFile()
    objs = base_objects(b"Reader fixture: off by one")
    pdf.objects(objs)
    at = pdf.xref_table([(1, [(0, 65535, b"f")] + pdf.in_use(range(1, 13)))], base_trailer(13))
    pdf.startxref(at)
    pdf.save(os.path.join(out, "offbyone.pdf"))


def write_inherit(out):
    """Root node 2 (/Kids through a reference to array 3) holds /Resources, /MediaBox and /Rotate;
    node 4 has no /Type and holds /CropBox, its own /Rotate and /Resources. Page 5 inherits from
    both, page 6 overrides, page 7 sits right under the root."""
    pdf = PdfFile()
    pdf.objects({
        1: (b"<< /Type /Catalog /Pages 2 0 R >>", None),
        2: (b"<< /Type /Pages /Kids 3 0 R /Count 3 /Resources << /Font << /F1 9 0 R >> >>\n"
            b"   /MediaBox [0 0 600 800] /Rotate 90 >>", None),
        3: (b"[4 0 R 7 0 R]", None),
        4: (b"<< /Kids [5 0 R 6 0 R] /Count 2 /Parent 2 0 R /CropBox [10 10 510 710] /Rotate 180\n"
            b"   /Resources << /Font << /F1 13 0 R >> >> >>", None),
        5: (b"<< /Type /Page /Parent 4 0 R /Contents 10 0 R >>", None),
        6: (b"<< /Type /Page /Parent 4 0 R /MediaBox [0 0 300 400] /CropBox [5 5 295 395] /Rotate 0\n"
            b"   /Contents 11 0 R >>", None),
        7: (b"<< /Type /Page /Parent 2 0 R /Contents 12 0 R >>", None),
        9: (b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>", None),
        10: stream_obj(text(b"Inherits crop, rotation and fonts from node 4", 600)),
        11: stream_obj(text(b"Own boxes", 300)),
        12: stream_obj(text(b"Under the root", 600)),
        13: (b"<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>", None),
    })
    entries = [(0, 65535, b"f")] + pdf.in_use(range(1, 8)) + [(0, 1, b"f")] + pdf.in_use(range(9, 14))
    at = pdf.xref_table([(0, entries)], b"<< /Size 14 /Root 1 0 R >>")
    pdf.startxref(at)
    pdf.save(os.path.join(out, "inherit.pdf"))


def write_truncated(out):
    pdf, at = classic(base_objects(b"Reader fixture: truncated"))
    pdf.startxref(at)
    cut = pdf.data.index(b"Page three") + 4
    with open(os.path.join(out, "truncated.pdf"), "wb") as f:
        f.write(pdf.data[:cut])


# Hostile files: one page, small, each with one trap for a reader.

def one_page(extra_catalog=b""):
    c = text(b"One page")
    return {
        1: (b"<< /Type /Catalog /Pages 2 0 R" + extra_catalog + b" >>", None),
        2: (b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>", None),
        3: (b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 300] /Contents 4 0 R\n"
            b"   /Resources << /Font << /F1 5 0 R >> >> >>", None),
        4: stream_obj(c),
        5: (b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>", None),
    }


def save_classic(out, name, objs):
    pdf = PdfFile()
    pdf.objects(objs)
    size = max(objs) + 1
    entries = [(0, 65535, b"f")] + [
        (pdf.offsets[n], 0, b"n") if n in pdf.offsets else (0, 1, b"f") for n in range(1, size)]
    at = pdf.xref_table([(0, entries)], b"<< /Size %d /Root 1 0 R >>" % size)
    pdf.startxref(at)
    pdf.save(os.path.join(out, name))


def write_cycle_kids(out):
    objs = one_page()
    objs[2] = (b"<< /Type /Pages /Kids [3 0 R 6 0 R] /Count 2 >>", None)
    objs[6] = (b"<< /Type /Pages /Parent 2 0 R /Kids [6 0 R 2 0 R 7 0 R] /Count 1 >>", None)
    objs[7] = (b"<< /Type /Page /Parent 6 0 R /MediaBox [0 0 200 200] >>", None)
    save_classic(out, "cycle_kids.pdf", objs)


def write_cycle_parent(out):
    objs = one_page()
    objs[2] = (b"<< /Type /Pages /Kids [3 0 R] /Count 1 /Parent 6 0 R >>", None)
    objs[6] = (b"<< /Type /Pages /Kids [] /Count 0 /Parent 2 0 R /Rotate 90 >>", None)
    save_classic(out, "cycle_parent.pdf", objs)


def write_cycle_prev(out):
    """cycle_prev.pdf: the only section's /Prev is its own offset. cycle_prev_loop.pdf: a classic
    section and an xref stream whose /Prev entries name each other."""
    objs = one_page()
    pdf = PdfFile()
    pdf.objects(objs)
    at = pdf.pos()
    pdf.xref_table([(0, [(0, 65535, b"f")] + pdf.in_use(range(1, 6)))],
                   b"<< /Size 6 /Root 1 0 R /Prev %d >>" % at)
    pdf.startxref(at)
    pdf.save(os.path.join(out, "cycle_prev.pdf"))

    pdf = PdfFile()
    pdf.objects(objs)
    # The stream comes first and names the classic section that follows it; /Prev is written with a
    # fixed width, so the stream's size does not depend on it and it is filled in afterwards.
    stm = pdf.xref_stream(6, [(1, pdf.offsets[n], 0) for n in range(1, 6)] + [None],
                          b"/Root 1 0 R /Prev 0000000000 ", index=[(1, 6)])
    pdf.data = pdf.data.replace(b"/Prev 0000000000", b"/Prev %010d" % pdf.pos())
    at = pdf.xref_table([(0, [(0, 65535, b"f")])], b"<< /Size 7 /Root 1 0 R /Prev %d >>" % stm)
    pdf.startxref(at)
    pdf.save(os.path.join(out, "cycle_prev_loop.pdf"))


def write_length_self(out):
    objs = one_page()
    objs[4] = (b"<< /Length 4 0 R >>", objs[4][1])
    save_classic(out, "length_self.pdf", objs)


def xref_stream_file(out, name, objs, compressed, stm_objects):
    """objs are written plainly; stm_objects {num: (dict, data)} too; `compressed` maps object
    numbers to the (container, index) their xref rows claim."""
    pdf = PdfFile()
    pdf.objects(objs)
    pdf.objects(stm_objects)
    top = max(list(objs) + list(stm_objects) + list(compressed)) + 1
    rows = [(0, 0, 65535)]
    for n in range(1, top):
        if n in compressed:
            rows.append((2, *compressed[n]))
        elif n in pdf.offsets:
            rows.append((1, pdf.offsets[n], 0))
        else:
            rows.append((0, 0, 0))
    rows.append(None)
    at = pdf.xref_stream(top, rows, b"/Root 1 0 R ")
    pdf.startxref(at)
    pdf.save(os.path.join(out, name))


def write_objstm_cycle(out):
    """Object 7 lies in stream 6, which lies in 8, which lies in 6 again; 9 claims to lie inside
    itself; streams 10 and 11 are real and extend each other."""
    objs = one_page(b" /Misc [7 0 R 9 0 R 12 0 R]")
    s10d, s10 = object_stream([(12, b"(in ten)")])
    s11d, s11 = object_stream([(13, b"(in eleven)")])
    stms = {
        10: (s10d.replace(b"/Type /ObjStm", b"/Type /ObjStm /Extends 11 0 R"), s10),
        11: (s11d.replace(b"/Type /ObjStm", b"/Type /ObjStm /Extends 10 0 R"), s11),
    }
    # Only the rows say where 6 and 8 are: the chain 7 -> 6 -> 8 -> 6 never reaches a stream.
    compressed = {6: (8, 0), 7: (6, 0), 8: (6, 0), 9: (9, 0), 12: (10, 0), 13: (11, 0)}
    xref_stream_file(out, "objstm_cycle.pdf", objs, compressed, stms)


def write_objstm_self(out):
    """Object stream 6 holds objects 7 and 6: loading it would replace the stream being read."""
    objs = one_page(b" /Misc 7 0 R")
    stm = object_stream([(7, b"<< /Fine true >>"), (6, b"<< /Replaces (the stream itself) >>")])
    xref_stream_file(out, "objstm_self.pdf", objs, {7: (6, 0)}, {6: stm})


def write_huge_numbers(out):
    """The newest section is complete; its /Prev is a section whose subsections start at
    4000000000 (above 32 bits), at 2147483647 with two entries (the second overflows) and at
    8388000 with a count of 2000000000 whose entries stop after three."""
    objs = one_page()
    pdf = PdfFile()
    pdf.objects(objs)
    old = pdf.pos()
    entry = b"%010d 00000 n \n" % pdf.offsets[3]
    pdf.data += (b"xref\n4000000000 5\n" + entry * 5 + b"2147483647 2\n" + entry * 2 +
                 b"8388000 2000000000\n" + entry * 3 + b"trailer\n<< /Size 4000000005 /Root 1 0 R >>\n")
    at = pdf.xref_table([(0, [(0, 65535, b"f")] + pdf.in_use(range(1, 6)))],
                        b"<< /Size 6 /Root 1 0 R /Prev %d >>" % old)
    pdf.startxref(at)
    pdf.save(os.path.join(out, "huge_numbers.pdf"))


def write_huge_index(out):
    """The newest section is an xref stream with /Size 999999999 and an /Index whose pairs name
    huge numbers and counts far beyond its data; its /Prev is a complete classic section."""
    objs = one_page()
    pdf = PdfFile()
    pdf.objects(objs)
    old = pdf.xref_table([(0, [(0, 65535, b"f")] + pdf.in_use(range(1, 6)))], b"<< /Size 6 /Root 1 0 R >>")
    rows = [(1, pdf.offsets[n], 0) for n in range(1, 4)]
    at = pdf.pos()
    data = zlib.compress(b"".join(bytes([1]) + o.to_bytes(4, "big") + b"\0\0" for _, o, _ in rows), 9)
    pdf.obj(6, b"<< /Type /XRef /W [1 4 2] /Size 999999999\n"
               b"   /Index [1 3 2147483000 100000000 999999990 2000000000 -5 10]\n"
               b"   /Root 1 0 R /Prev %d /Filter /FlateDecode /Length %d >>" % (old, len(data)), data)
    pdf.startxref(at)
    pdf.save(os.path.join(out, "huge_index.pdf"))


def write_deep_nesting(out):
    objs = one_page(b" /Misc 6 0 R")
    objs[6] = (b"[" * 10000 + b"]" * 10000, None)
    save_classic(out, "deep_nesting.pdf", objs)


def write_hand(out):
    for write in (write_xrefstream, write_incremental, write_two_catalogs, write_hybrid, write_shifted,
                  write_junk_prefix, write_bad_startxref, write_offbyone, write_inherit, write_truncated,
                  write_cycle_kids, write_cycle_parent, write_cycle_prev, write_length_self,
                  write_objstm_cycle, write_objstm_self, write_huge_numbers, write_huge_index,
                  write_deep_nesting):
        write(out)


# Damaged files. Each starts as a clean file written here (or by qpdf); `damage` then changes a few
# bytes of it, keeping every other byte (and so every offset) where it was unless it says otherwise.

def pages_objects(count, label=b"Page %d of the damaged fixture"):
    """A catalog (1), a page-tree root (2), a font (3) and `count` pages (4, 6, ...) each followed by
    its content stream."""
    kids = [4 + 2 * i for i in range(count)]
    objs = {
        1: (b"<< /Type /Catalog /Pages 2 0 R >>", None),
        2: (b"<< /Type /Pages /Kids [" + b" ".join(b"%d 0 R" % k for k in kids) + b"] /Count %d\n"
            b"   /Resources << /Font << /F1 3 0 R >> >> /MediaBox [0 0 400 300] >>" % count, None),
        3: (b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>", None),
    }
    for i, k in enumerate(kids):
        objs[k] = (b"<< /Type /Page /Parent 2 0 R /Contents %d 0 R >>" % (k + 1), None)
        objs[k + 1] = stream_obj(text(label % (i + 1), 200))
    return objs


def clean_classic(objs, trailer_extra=b""):
    pdf = PdfFile()
    pdf.objects(objs)
    size = max(objs) + 1
    entries = [(0, 65535, b"f")] + [
        (pdf.offsets[n], 0, b"n") if n in pdf.offsets else (0, 1, b"f") for n in range(1, size)]
    at = pdf.xref_table([(0, entries)], b"<< /Size %d /Root 1 0 R%s >>" % (size, trailer_extra))
    pdf.startxref(at)
    return pdf


def damage(data, old, new, count=1):
    """Replaces `old` by `new` (`count` times, all when 0) and checks it was there."""
    assert data.count(old) >= max(count, 1), old
    return data.replace(old, new, count if count else -1)


def same_size(old, new):
    assert len(new) <= len(old), (old, new)
    return new + b" " * (len(old) - len(new))


def write_damaged_prev_loop(out):
    """30 pages; an update rewrites the catalog and the page-tree root. Damage: the update's /Prev
    names the update itself, so the original section (every page) is never reached."""
    objs = pages_objects(30)
    pdf = clean_classic(objs)
    original = int(re.findall(rb"startxref\n(\d+)", bytes(pdf.data))[-1])
    pdf.obj(1, b"<< /Type /Catalog /Pages 2 0 R /PageMode /UseNone >>")
    pdf.obj(2, objs[2][0].replace(b"/MediaBox", b"/Rotate 0 /MediaBox"))
    update = pdf.pos()
    prev = b"/Prev %010d" % original
    pdf.xref_table([(1, pdf.in_use([1, 2]))], b"<< /Size %d /Root 1 0 R %s >>" % (max(objs) + 1, prev))
    pdf.startxref(update)
    pdf.data = damage(pdf.data, prev, b"/Prev %010d" % update)
    pdf.save(os.path.join(out, "damaged_prev_loop.pdf"))


def write_damaged_bad_entry(out):
    """One page. Damage: the table entry of the page (object 4) is not a number, and the content
    stream 5 lost its "endobj"."""
    pdf = clean_classic(pages_objects(1))
    entry = b"%010d 00000 n" % pdf.offsets[4]
    pdf.data = damage(pdf.data, entry, b"00000x" + entry[6:])
    pdf.data = damage(pdf.data, b"endstream\nendobj\n", b"endstream\n      \n")
    pdf.save(os.path.join(out, "damaged_bad_entry.pdf"))


def write_damaged_pages_direct(out):
    """Two pages. Damage: the catalog holds the page-tree root as a direct dictionary (the object 2
    it named is gone from the file and the table)."""
    objs = pages_objects(2)
    tree = objs.pop(2)[0]
    objs[1] = (b"<< /Type /Catalog /Pages " + tree + b" >>", None)
    clean_classic(objs).save(os.path.join(out, "damaged_pages_direct.pdf"))


def write_damaged_root_direct(out):
    """Two pages. Damage: the trailer's /Root is the catalog dictionary itself."""
    objs = pages_objects(2)
    catalog = objs.pop(1)[0]
    objs[1] = (b"<< /Note (the catalog moved into the trailer) >>", None)
    pdf = clean_classic(objs)
    pdf.data = damage(pdf.data, b"/Root 1 0 R", b"/Root " + catalog)
    pdf.save(os.path.join(out, "damaged_root_direct.pdf"))


def write_damaged_no_header(out):
    """Two pages. Damage: the "%PDF-" line is overwritten by a comment, and the table's subsection
    header is broken, so the table cannot be read and there is no header to count offsets from."""
    data = clean_classic(pages_objects(2)).data
    data = damage(data, b"%PDF-1.7\n", b"%-------\n")
    data = damage(data, b"xref\n0 ", b"xref\n? ")
    with open(os.path.join(out, "damaged_no_header.pdf"), "wb") as f:
        f.write(data)


def write_damaged_types(out):
    """Four pages under an intermediate node; pages 1 to 3 and the node sit in an object stream.
    Damage: the node's /Type is /Node, page 2 has no /Type, page 3 /Type /Pg, and the object
    stream's /Type is /ObjectStream."""
    objs = pages_objects(4)
    objs[2] = (b"<< /Type /Pages /Kids [20 0 R 10 0 R] /Count 4\n"
               b"   /Resources << /Font << /F1 3 0 R >> >> /MediaBox [0 0 400 300] >>", None)
    node = b"<< /Type /Node /Parent 2 0 R /Kids [4 0 R 6 0 R 8 0 R] /Count 3 >>"
    kids = {4: objs.pop(4)[0].replace(b"Parent 2", b"Parent 20"),
            6: objs.pop(6)[0].replace(b"/Type /Page /Parent 2", b"/Parent 20"),
            8: objs.pop(8)[0].replace(b"/Type /Page /Parent 2", b"/Type /Pg /Parent 20")}
    stm = object_stream([(20, node)] + sorted(kids.items()))
    stm = (damage(stm[0], b"/Type /ObjStm", b"/Type /ObjectStream"), stm[1])
    pdf = PdfFile(header=b"%PDF-1.5\n%\xe2\xe3\xcf\xd3\n")
    pdf.objects(objs)
    pdf.obj(21, *stm)
    rows = [(0, 0, 65535)]
    compressed = {20: 0, 4: 1, 6: 2, 8: 3}
    for n in range(1, 22):
        if n in compressed:
            rows.append((2, 21, compressed[n]))
        elif n in pdf.offsets:
            rows.append((1, pdf.offsets[n], 0))
        else:
            rows.append((0, 0, 0))
    rows.append(None)
    at = pdf.xref_stream(22, rows, b"/Root 1 0 R ")
    pdf.startxref(at)
    pdf.save(os.path.join(out, "damaged_types.pdf"))


def qpdf_encrypted(out, name, *encrypt):
    """A clean two-page file encrypted by qpdf (empty user password, fixed /ID and IVs)."""
    plain = os.path.join(out, name + ".plain.tmp")
    clean_classic(pages_objects(2), b" /ID " + FILE_ID).save(plain)
    target = os.path.join(out, name)
    subprocess.run(["qpdf", "--allow-weak-crypto", "--static-id", "--static-aes-iv", "--encrypt", "", "owner", *encrypt, "--",
                    plain, target], check=True)
    os.remove(plain)
    with open(target, "rb") as f:
        return bytearray(f.read())


def write_damaged_crypt_filter(out):
    """AES-128 (V 4) without /EncryptMetadata. Damage: the crypt filter /StdCF has no /Length."""
    data = qpdf_encrypted(out, "damaged_crypt_filter.pdf", "128", "--use-aes=y", "--cleartext-metadata")
    data = damage(data, b"/Length 16", same_size(b"/Length 16", b""))
    with open(os.path.join(out, "damaged_crypt_filter.pdf"), "wb") as f:
        f.write(data)


def write_damaged_encrypt_length(out):
    """RC4 128-bit (R 3) and 40-bit (R 2). Damage: /Length 127 and /Length 41."""
    for name, bits, odd, extra in (("damaged_encrypt_length.pdf", b"128", b"127", ["--use-aes=n"]),
                                   ("damaged_encrypt_length40.pdf", b"40", b"41", [])):
        data = qpdf_encrypted(out, name, bits.decode(), *extra)
        data = damage(data, b"/Filter /Standard /Length " + bits, b"/Filter /Standard /Length " + odd)
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


def write_damaged_prev_not_integer(out):
    """Three pages; an update adds a fourth page. Damage: the update's /Prev is a string."""
    objs = pages_objects(3)
    pdf = clean_classic(objs)
    original = int(re.findall(rb"startxref\n(\d+)", bytes(pdf.data))[-1])
    pdf.obj(2, damage(objs[2][0], b"8 0 R] /Count 3", b"8 0 R 12 0 R] /Count 4"))
    pdf.obj(12, b"<< /Type /Page /Parent 2 0 R /Contents 13 0 R >>")
    pdf.obj(13, *stream_obj(text(b"Page 4, added by the update", 200)))
    update = pdf.pos()
    prev = b"/Prev %010d" % original
    pdf.xref_table([(2, pdf.in_use([2])), (12, pdf.in_use([12, 13]))], b"<< /Size 14 /Root 1 0 R %s >>" % prev)
    pdf.startxref(update)
    pdf.data = damage(pdf.data, prev, b"/Prev (%08d)" % original)
    pdf.save(os.path.join(out, "damaged_prev_not_integer.pdf"))


def write_damaged_xref_lost(out):
    """hybrid.pdf (a classic table whose /XRefStm covers an object stream holding the font). Damage:
    its "xref" keyword is gone, so neither the table nor the stream it names is found."""
    write_hybrid(out)
    with open(os.path.join(out, "hybrid.pdf"), "rb") as f:
        data = f.read()
    at = data.rindex(b"xref\n0 ")
    with open(os.path.join(out, "damaged_xref_lost.pdf"), "wb") as f:
        f.write(data[:at] + b"xreq" + data[at + 4:])


def write_damaged(out):
    for write in (write_damaged_prev_loop, write_damaged_bad_entry, write_damaged_pages_direct,
                  write_damaged_root_direct, write_damaged_no_header, write_damaged_types,
                  write_damaged_crypt_filter, write_damaged_encrypt_length, write_damaged_prev_not_integer,
                  write_damaged_xref_lost):
        write(out)

def update_linearized(out):
    """Appends an update to linearized.pdf: page one gets a 500 x 500 media box and the document a
    new title object, so a reader that stopped at the first-page section would show stale values."""
    src = os.path.join(out, "linearized.pdf")
    data = bytearray(open(src, "rb").read())
    def qpdf(*args):
        return subprocess.run(["qpdf", *args, src], check=True, capture_output=True).stdout.strip()

    page = int(json.loads(qpdf("--json", "--json-key=pages"))["pages"][0]["object"].split()[0])
    page_dict = qpdf("--show-object=%d" % page)
    page_dict, replaced = re.subn(rb"/MediaBox \[ [^\]]* \]", b"/MediaBox [ 0 0 500 500 ]", page_dict)
    assert replaced == 1, page_dict
    trailer = qpdf("--show-object=trailer")
    size = int(re.search(rb"/Size (\d+)", trailer).group(1))
    root = re.search(rb"/Root (\d+ \d+ R)", trailer).group(1)
    prev = int(re.findall(rb"startxref\s+(\d+)", bytes(data))[-1])
    pdf = PdfFile()
    pdf.data = data
    pdf.obj(page, page_dict)
    pdf.obj(size, b"<< /Title (Reader fixture: linearized, then updated) /Producer (make_fixtures.py) >>")
    at = pdf.xref_table([(0, [(0, 65535, b"f")]), (page, pdf.in_use([page])), (size, pdf.in_use([size]))],
                        b"<< /Size %d /Root %s /Info %d 0 R /ID %s /Prev %d >>" % (
                            size + 1, root, size, FILE_ID, prev))
    pdf.startxref(at)
    pdf.save(os.path.join(out, "linearized_updated.pdf"))


if __name__ == "__main__":
    out, what = sys.argv[1], sys.argv[2]
    {"base": write_classic, "hand": write_hand, "update-linearized": update_linearized,
     "damaged": write_damaged}[what](out)
