#!/usr/bin/python3
"""Makes the CCITT fax fixtures: two bitmaps (<image>.pbm, the reference every decode must give),
the fax data they were encoded to (<case>.bin) and cases.txt, one line per case: the case, the
image, a TAB between each, then the stream dictionary the data is decoded with.

The encoders are independent of the engine: ghostscript's CCITTFaxEncode filter (it takes the very
parameters of /DecodeParms) and libtiff's tiffcp (the strip of a Group 3 or Group 4 TIFF). Every
case is decoded again by ghostscript's CCITTFaxDecode filter and, as an image in a PDF page, all
but one by mutool (MuPDF) too; each must give the image back, so a fault in an encoder cannot make a
wrong expectation.

Mixed one- and two-dimensional data (K > 0) tells each row's coding by the tag bit after its
end-of-line code. Without end-of-line codes there is no tag bit: ghostscript codes the first row and
every K-th after it one-dimensionally, the others two-dimensionally. Neither MuPDF nor poppler
decodes such data (the first row only), so "g3_2d_k2_no_eol" is checked by ghostscript alone.

A PBM holds black as 1 and pads each row to a byte with 0 (white): with /BlackIs1 true a decode
gives its raster as it stands, with /BlackIs1 false (the default) every bit inverted.

Run from anywhere: /usr/bin/python3 tests/data/filters/ccitt/make_fixtures.py
Needs: gs (ghostscript), ppm2tiff and tiffcp (libtiff-tools), mutool (mupdf-tools).
"""
import os
import random
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def pack(rows, width):
    out = bytearray()
    for row in rows:
        for start in range(0, width, 8):
            byte = 0
            for i, black in enumerate(row[start:start + 8]):
                if black:
                    byte |= 0x80 >> i
            out.append(byte)
    return bytes(out)


def shapes():
    """61 x 40: a disc, a diagonal, a bar, a checkerboard and noise, so that every mode of
    two-dimensional coding shows up (vertical offsets, pass, horizontal); an all-white and an
    all-black row; the width is not a multiple of 8."""
    w, h = 61, 40
    rnd = random.Random(7)
    rows = []
    for y in range(h):
        row = []
        for x in range(w):
            black = (x - 20) ** 2 + (y - 18) ** 2 <= 110
            black |= abs(x - y - 15) <= 1
            black |= 50 <= x <= 53 and 5 <= y <= 30
            black |= 30 <= x < 46 and 28 <= y < 38 and (x // 2 + y // 2) % 2 == 0
            black |= rnd.random() < 0.03
            row.append(black)
        rows.append(row)
    rows[0] = [False] * w
    rows[39] = [True] * w
    return w, h, rows


def runs():
    """2650 x 22: runs of every length that has its own code, in both colours: the terminating
    lengths 0 to 63, every make-up length from 64 to 1728 and the extended ones to 2560 (each with
    a different remainder), and runs longer than 2560 that need two make-up codes."""
    w = 2650
    rnd = random.Random(11)
    lengths = {c: list(range(1, 64)) + [64 * k + rnd.randrange(64) for k in range(1, 41)] + [64 * k for k in (1, 27, 40)]
               for c in (0, 1)}
    for c in (0, 1):
        rnd.shuffle(lengths[c])
    rows = []
    while lengths[0] or lengths[1]:
        row, colour = [], 0
        while len(row) < w:
            queue = lengths[colour]
            room = w - len(row)
            if queue and queue[-1] <= room:
                run = queue.pop()
            elif not queue and lengths[colour ^ 1]:
                run = min(room, 3)  # this colour is done: a short run until the other one is
            else:
                run = room
            row += [bool(colour)] * run
            colour ^= 1
        rows.append(row)
    rows.append([False] * w)
    rows.append([True] * w)  # a white run of 0, then black to the end
    rows.append([False] * 2600 + [True] * 50)
    return w, len(rows), rows


def write_pbm(name, w, h, rows):
    raster = pack(rows, w)
    with open(os.path.join(HERE, name + ".pbm"), "wb") as f:
        f.write(b"P4\n%d %d\n" % (w, h) + raster)
    return raster


def invert(raster):
    return bytes(b ^ 0xFF for b in raster)


def ps_dict(parms):
    return "<< " + " ".join("/%s %s" % kv for kv in parms.items()) + " >>"


def gs_filter(kind, parms, data):
    """Runs data through ghostscript's CCITTFax<kind> filter with the given parameters."""
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "in")
        with open(src, "wb") as f:
            f.write(data)
        if kind == "Encode":
            program = ("/o (%%stdout) (w) file %s /CCITTFaxEncode filter def "
                       "/i (%s) (r) file def { i 65536 string readstring exch o exch writestring not { exit } if } loop "
                       "o closefile" % (ps_dict(parms), src))
        else:
            program = ("/o (%%stdout) (w) file def /i (%s) (r) file %s /CCITTFaxDecode filter def "
                       "{ i 65536 string readstring exch o exch writestring not { exit } if } loop "
                       "o flushfile" % (src, ps_dict(parms)))
        return subprocess.run(["gs", "-q", "-dNOSAFER", "-dBATCH", "-dNODISPLAY", "-c", program],
                              check=True, capture_output=True).stdout


def pdf_with_image(w, h, parms, data):
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 %d %d] /Resources << /XObject << /Im1 4 0 R >> >> "
        b"/Contents 5 0 R >>" % (w, h),
        b"<< /Type /XObject /Subtype /Image /Width %d /Height %d /ColorSpace /DeviceGray /BitsPerComponent 1 "
        b"/Filter /CCITTFaxDecode /DecodeParms %s /Length %d >>\nstream\n" % (w, h, ps_dict(parms).encode(), len(data))
        + data + b"\nendstream",
    ]
    content = b"q %d 0 0 %d 0 0 cm /Im1 Do Q" % (w, h)
    objects.append(b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream")
    pdf, offsets = b"%PDF-1.4\n", []
    for i, o in enumerate(objects):
        offsets.append(len(pdf))
        pdf += b"%d 0 obj\n" % (i + 1) + o + b"\nendobj\n"
    xref = len(pdf)
    pdf += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    pdf += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    pdf += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    return pdf


def mutool_samples(w, h, parms, data):
    """The image's samples as MuPDF renders the page, one pixel per sample: packed rows, 1 for a
    white pixel (sample 1), as a decode gives them."""
    with tempfile.TemporaryDirectory() as tmp:
        pdf, pbm = os.path.join(tmp, "in.pdf"), os.path.join(tmp, "out.pbm")
        with open(pdf, "wb") as f:
            f.write(pdf_with_image(w, h, parms, data))
        subprocess.run(["mutool", "draw", "-q", "-r", "72", "-o", pbm, pdf], check=True, capture_output=True)
        rendered = open(pbm, "rb").read()
        # The page shows sample 0 black, a PBM's 1.
        return invert(rendered[rendered.index(b"\n", rendered.index(b"\n") + 1) + 1:])


def without_padding(raster, w):
    """The raster with the bits past the last column of each row cleared."""
    out, row_bytes, keep = bytearray(raster), (w + 7) // 8, (0xFF00 >> (w - 1) % 8 + 1) & 0xFF
    for last in range(row_bytes - 1, len(out), row_bytes):
        out[last] &= keep
    return bytes(out)


def tiff_strip(path):
    """The bytes of the single strip of a little- or big-endian TIFF."""
    data = open(path, "rb").read()
    e = "<" if data[:2] == b"II" else ">"
    ifd = struct.unpack(e + "I", data[4:8])[0]
    count = struct.unpack(e + "H", data[ifd:ifd + 2])[0]
    tags = {}
    for i in range(count):
        tag, typ, n, value = struct.unpack(e + "HHII", data[ifd + 2 + 12 * i:ifd + 14 + 12 * i])
        if typ == 3 and n == 1:
            value = struct.unpack(e + "H", data[ifd + 10 + 12 * i:ifd + 12 + 12 * i])[0]
        tags[tag] = (n, value)
    assert tags[273][0] == 1 and tags[279][0] == 1, "one strip expected"
    return data[tags[273][1]:tags[273][1] + tags[279][1]]


def tiffcp_encode(image, compression):
    with tempfile.TemporaryDirectory() as tmp:
        plain, fax = os.path.join(tmp, "plain.tif"), os.path.join(tmp, "fax.tif")
        subprocess.run(["ppm2tiff", "-c", "none", os.path.join(HERE, image + ".pbm"), plain], check=True)
        subprocess.run(["tiffcp", "-c", compression, "-r", "100000", plain, fax], check=True)
        return tiff_strip(fax)


def main():
    images = {}
    for name, make in (("shapes", shapes), ("runs", runs)):
        w, h, rows = make()
        images[name] = (w, h, write_pbm(name, w, h, rows))

    # name, image, encoder, parameters. Parameters left out take the defaults of /DecodeParms.
    cases = [
        ("g4", "shapes", "gs", {"K": -1}),
        ("g4_black_is_1", "shapes", "gs", {"K": -1, "BlackIs1": "true"}),
        ("g4_no_end_of_block", "shapes", "gs", {"K": -1, "EndOfBlock": "false"}),
        ("g4_byte_aligned", "shapes", "gs", {"K": -1, "EncodedByteAlign": "true"}),
        ("g4_runs", "runs", "gs", {"K": -1}),
        ("g4_tiffcp", "shapes", "g4", {"K": -1, "BlackIs1": "true"}),
        ("g4_runs_tiffcp", "runs", "g4", {"K": -1, "BlackIs1": "true"}),
        ("g3_eol", "shapes", "gs", {"K": 0, "EndOfLine": "true"}),
        ("g3_eol_black_is_1", "shapes", "gs", {"K": 0, "EndOfLine": "true", "BlackIs1": "true"}),
        ("g3_no_eol", "shapes", "gs", {"K": 0}),
        ("g3_no_eol_runs", "runs", "gs", {"K": 0}),
        ("g3_eol_runs", "runs", "gs", {"K": 0, "EndOfLine": "true"}),
        ("g3_byte_aligned", "shapes", "gs", {"K": 0, "EncodedByteAlign": "true"}),
        ("g3_eol_byte_aligned", "shapes", "gs", {"K": 0, "EndOfLine": "true", "EncodedByteAlign": "true"}),
        ("g3_tiffcp", "shapes", "g3:1d", {"K": 0, "EndOfLine": "true", "BlackIs1": "true"}),
        ("g3_runs_tiffcp", "runs", "g3:1d", {"K": 0, "EndOfLine": "true", "BlackIs1": "true"}),
        ("g3_fill_tiffcp", "shapes", "g3:1d:fill", {"K": 0, "EndOfLine": "true", "EncodedByteAlign": "true",
                                                    "BlackIs1": "true"}),
        ("g3_2d_k4_eol", "shapes", "gs", {"K": 4, "EndOfLine": "true"}),
        ("g3_2d_k2_no_eol", "shapes", "gs", {"K": 2}),
        ("g3_2d_k4_runs", "runs", "gs", {"K": 4, "EndOfLine": "true"}),
        ("g3_2d_byte_aligned", "shapes", "gs", {"K": 3, "EndOfLine": "true", "EncodedByteAlign": "true"}),
        ("g3_2d_tiffcp", "shapes", "g3:2d", {"K": 1000, "EndOfLine": "true", "BlackIs1": "true"}),
        ("g3_2d_runs_tiffcp", "runs", "g3:2d", {"K": 1000, "EndOfLine": "true", "BlackIs1": "true"}),
    ]

    lines = []
    for name, image, encoder, parms in cases:
        w, h, raster = images[image]
        parms = dict(parms, Columns=w, Rows=h)
        black_is_1 = parms.get("BlackIs1") == "true"
        expected = raster if black_is_1 else invert(raster)
        if encoder == "gs":
            data = gs_filter("Encode", parms, expected)
        else:
            data = tiffcp_encode(image, encoder)
        if gs_filter("Decode", parms, data)[:len(expected)] != expected:
            sys.exit("%s: ghostscript does not decode the data to the image" % name)
        if name != "g3_2d_k2_no_eol" and without_padding(mutool_samples(w, h, parms, data), w) != without_padding(expected, w):
            sys.exit("%s: mutool does not render the data as the image" % name)
        with open(os.path.join(HERE, name + ".bin"), "wb") as f:
            f.write(data)
        pdf = " ".join("/%s %s" % kv for kv in parms.items())
        lines.append("%s\t%s\t<< /Filter /CCITTFaxDecode /Width %d /Height %d /DecodeParms << %s >> >>"
                     % (name, image, w, h, pdf))
    with open(os.path.join(HERE, "cases.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
