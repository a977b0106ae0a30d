#!/usr/bin/python3
"""Makes the stream-filter fixtures: encoded stream data (<name>.bin), the plain bytes it must decode
to (<name>.out) and cases.txt, one line per case: name, a TAB, the stream dictionary.

Encoders are independent of the engine: zlib from Python, LZW, PNG and TIFF predictors written here,
ASCII85 from Python's base64 module, TIFF predictor data from libtiff's tiffcp and JPEG from
cjpeg/djpeg. Every case except the JPEG ones and those marked "no peer" is decoded again by qpdf from
a throw-away PDF, so a fault in the encoders here cannot make a wrong expectation.

Run from anywhere: /usr/bin/python3 tests/data/filters/make_fixtures.py
Needs: qpdf, tiffcp (libtiff-tools), cjpeg and djpeg (libjpeg-turbo-progs).
"""
import base64
import os
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


class BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.bits = 0

    def write(self, code, width):
        self.acc = (self.acc << width) | code
        self.bits += width
        while self.bits >= 8:
            self.bits -= 8
            self.out.append((self.acc >> self.bits) & 0xFF)
        self.acc &= (1 << self.bits) - 1

    def finish(self):
        if self.bits:
            self.out.append((self.acc << (8 - self.bits)) & 0xFF)
        return bytes(self.out)


def lzw_encode(data, early=1):
    """LZW as ISO 32000 describes it; the code width follows the decoder's table, which lags the
    encoder's by one entry."""
    bw = BitWriter()
    state = {"width": 9, "next": 258, "first": True}

    def emit(code):
        bw.write(code, state["width"])
        if code == 256:
            state.update(width=9, next=258, first=True)
        elif code == 257:
            pass
        elif state["first"]:
            state["first"] = False
        else:
            state["next"] += 1
            if state["width"] < 12 and state["next"] + early >= (1 << state["width"]):
                state["width"] += 1

    literals = {bytes([i]): i for i in range(256)}
    table = dict(literals)
    next_code = 258
    emit(256)
    w = b""
    for b in data:
        c = bytes([b])
        if w + c in table:
            w += c
            continue
        emit(table[w])
        table[w + c] = next_code
        next_code += 1
        w = c
        if next_code >= 4095:
            emit(256)
            table = dict(literals)
            next_code = 258
    if w:
        emit(table[w])
    emit(257)
    return bw.finish()


def paeth(a, b, c):
    p = a + b - c
    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
    if pa <= pb and pa <= pc:
        return a
    return b if pb <= pc else c


def png_encode(plain, row_bytes, pixel_bytes, types):
    """PNG row filters; types[i] is row i's filter type (cycled)."""
    out = bytearray()
    prev = bytes(row_bytes)
    for r in range(0, len(plain), row_bytes):
        row = plain[r:r + row_bytes]
        t = types[(r // row_bytes) % len(types)]
        out.append(t)
        for i, x in enumerate(row):
            left = row[i - pixel_bytes] if i >= pixel_bytes else 0
            up = prev[i]
            upleft = prev[i - pixel_bytes] if i >= pixel_bytes else 0
            pred = [0, left, up, (left + up) // 2, paeth(left, up, upleft)][t] if t <= 4 else 0
            out.append((x - pred) & 0xFF)
        prev = row
    return bytes(out)


def tiff_encode(plain, columns, colors, bpc):
    """TIFF predictor 2 at any depth: each component minus the same component of the pixel to its left."""
    row_bytes = (columns * colors * bpc + 7) // 8
    out = bytearray()
    mask = (1 << bpc) - 1
    for r in range(0, len(plain), row_bytes):
        row = plain[r:r + row_bytes]
        bits = int.from_bytes(row, "big")
        total = row_bytes * 8
        comps = [(bits >> (total - (j + 1) * bpc)) & mask for j in range(columns * colors)]
        diff = comps[:colors] + [(comps[j] - comps[j - colors]) & mask for j in range(colors, len(comps))]
        value = 0
        for v in diff:
            value = (value << bpc) | v
        value <<= total - len(diff) * bpc
        out += value.to_bytes(row_bytes, "big")
    return bytes(out)


def pattern(n, seed=7):
    """Bytes with runs and gradients, so that predictors and compressors both have work to do."""
    out = bytearray()
    x = seed
    for i in range(n):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        out.append((i * 3 + (x >> 16) % 5) & 0xFF if (i // 17) % 3 else (x >> 8) & 0xFF)
    return bytes(out)


def write_tiff(path, plain, width, height, spp, bps):
    """A big-endian, uncompressed, single-strip TIFF."""
    entries = []
    extra = bytearray()
    header = 8
    n_entries = 10
    ifd_size = 2 + n_entries * 12 + 4
    data_at = header + ifd_size

    def entry(tag, typ, values):
        size = {3: 2, 4: 4}[typ]
        fmt = {3: ">H", 4: ">I"}[typ]
        payload = b"".join(struct.pack(fmt, v) for v in values)
        if len(payload) <= 4:
            entries.append(struct.pack(">HHI", tag, typ, len(values)) + payload.ljust(4, b"\0"))
        else:
            entries.append(struct.pack(">HHII", tag, typ, len(values), data_at + len(extra)))
            extra.extend(payload)
        del size

    strip_at_placeholder = None
    entry(256, 4, [width])
    entry(257, 4, [height])
    entry(258, 3, [bps] * spp)
    entry(259, 3, [1])
    entry(262, 3, [2 if spp == 3 else 1])
    strip_at_placeholder = len(entries)
    entry(273, 4, [0])
    entry(277, 3, [spp])
    entry(278, 4, [height])
    entry(279, 4, [len(plain)])
    entry(284, 3, [1])
    strip_at = data_at + len(extra)
    entries[strip_at_placeholder] = struct.pack(">HHII", 273, 4, 1, strip_at)
    with open(path, "wb") as f:
        f.write(b"MM\0\x2a" + struct.pack(">I", header))
        f.write(struct.pack(">H", n_entries) + b"".join(entries) + b"\0\0\0\0")
        f.write(extra)
        f.write(plain)


def read_strip(path):
    """The one strip of a big-endian TIFF."""
    data = open(path, "rb").read()
    assert data[:2] == b"MM", "tiffcp -B writes big-endian"
    (ifd,) = struct.unpack(">I", data[4:8])
    (n,) = struct.unpack(">H", data[ifd:ifd + 2])
    tags = {}
    for i in range(n):
        tag, typ, count = struct.unpack(">HHI", data[ifd + 2 + 12 * i: ifd + 10 + 12 * i])
        raw = data[ifd + 10 + 12 * i: ifd + 14 + 12 * i]
        tags[tag] = struct.unpack(">H", raw[:2])[0] if typ == 3 else struct.unpack(">I", raw)[0]
        assert count == 1 or tag not in (273, 279), "one strip expected"
    return data[tags[273]: tags[273] + tags[279]]


def tiffcp(plain, width, height, spp, bps, compression, tmp):
    src = os.path.join(tmp, "in.tif")
    dst = os.path.join(tmp, "out.tif")
    write_tiff(src, plain, width, height, spp, bps)
    subprocess.run(["tiffcp", "-B", "-r", str(height), "-c", compression, src, dst], check=True)
    return read_strip(dst)


def jpeg(kind, width, height, options, tmp):
    """cjpeg encodes a generated PPM/PGM; djpeg's samples are the expectation."""
    spp = 3 if kind == "P6" else 1
    pixels = bytearray()
    for y in range(height):
        for x in range(width):
            for c in range(spp):
                pixels.append((x * 7 + y * 3 + c * 60 + ((x // 4 + y // 4) % 2) * 40) & 0xFF)
    src = os.path.join(tmp, "in.pnm")
    with open(src, "wb") as f:
        f.write(b"%s\n%d %d\n255\n" % (kind.encode(), width, height) + bytes(pixels))
    jpg = subprocess.run(["cjpeg"] + options + [src], check=True, capture_output=True).stdout
    pnm = subprocess.run(["djpeg", "-pnm"], input=jpg, check=True, capture_output=True).stdout
    # The header is "P5|P6 <w> <h> 255" with single white-space separators.
    fields = pnm.split(maxsplit=4)
    return jpg, fields[4]


def cases(tmp):
    text = b"BT /F1 12 Tf 72 712 Td (Stream filters round trip) Tj ET\n" * 9
    grid = pattern(6 * 4)  # 6 rows of 4 columns
    rgb = pattern(5 * 3 * 7, seed=11)  # 7 rows of 5 RGB pixels
    g16 = pattern(2 * 6 * 5, seed=3)  # 5 rows of 6 16-bit samples
    long_text = b"".join(b"line %d: %s\n" % (i, pattern(40, seed=i % 13).hex().encode()) for i in range(900))[:20000]

    yield "flate_text", "<< /Filter /FlateDecode >>", zlib.compress(text), text
    yield "flate_short_name", "<< /Filter /Fl >>", zlib.compress(text), text
    yield "flate_png_types_0_to_4", "<< /Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 4 >> >>", \
        zlib.compress(png_encode(grid, 4, 1, [0, 1, 2, 3, 4])), grid
    yield "flate_png_rgb_paeth_average", \
        "<< /Filter /FlateDecode /DecodeParms << /Predictor 15 /Colors 3 /Columns 5 >> >>", \
        zlib.compress(png_encode(rgb, 15, 3, [4, 3, 1, 2, 4, 3, 0])), rgb
    yield "flate_png_16bpc", \
        "<< /Filter /FlateDecode /DecodeParms << /Predictor 10 /BitsPerComponent 16 /Columns 6 >> >>", \
        zlib.compress(png_encode(g16, 12, 2, [1, 4, 3, 2, 4])), g16
    yield "flate_png_type_5_is_none [no peer]", \
        "<< /Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 4 >> >>", \
        zlib.compress(png_encode(grid[:8], 4, 1, [2]) + bytes([5]) + grid[8:12]), grid[:12]
    yield "flate_tiff2_rgb8_tiffcp", \
        "<< /Filter /FlateDecode /DecodeParms << /Predictor 2 /Colors 3 /Columns 5 >> >>", \
        tiffcp(rgb, 5, 7, 3, 8, "zip:2", tmp), rgb
    yield "flate_tiff2_gray16_tiffcp", \
        "<< /Filter /FlateDecode /DecodeParms << /Predictor 2 /BitsPerComponent 16 /Columns 6 >> >>", \
        tiffcp(g16, 6, 5, 1, 16, "zip:2", tmp), g16
    for bpc, colors, columns in ((1, 1, 13), (2, 3, 5), (4, 1, 9)):
        row = (columns * colors * bpc + 7) // 8
        plain = bytearray(pattern(row * 6, seed=bpc))
        # Pad bits past the last component are zero in real rows.
        pad = row * 8 - columns * colors * bpc
        for r in range(6):
            plain[r * row + row - 1] &= (0xFF << pad) & 0xFF
        plain = bytes(plain)
        yield "flate_tiff2_%dbpc_%dcolors" % (bpc, colors), \
            "<< /Filter /FlateDecode /DecodeParms << /Predictor 2 /BitsPerComponent %d /Colors %d /Columns %d >> >>" \
            % (bpc, colors, columns), zlib.compress(tiff_encode(plain, columns, colors, bpc)), plain
    yield "lzw_tiff2_rgb8_tiffcp", \
        "<< /Filter /LZWDecode /DecodeParms << /Predictor 2 /Colors 3 /Columns 5 >> >>", \
        tiffcp(rgb, 5, 7, 3, 8, "lzw:2", tmp), rgb
    yield "lzw_text", "<< /Filter /LZWDecode >>", lzw_encode(text), text
    yield "lzw_code_being_defined", "<< /Filter /LZW >>", lzw_encode(b"a" * 40 + b"abababab"), b"a" * 40 + b"abababab"
    yield "lzw_widths_9_to_12_and_clear", "<< /Filter /LZWDecode >>", lzw_encode(long_text), long_text
    yield "lzw_early_change_0", "<< /Filter /LZWDecode /DecodeParms << /EarlyChange 0 >> >>", \
        lzw_encode(long_text[:9000], early=0), long_text[:9000]
    yield "lzw_png_up", "<< /Filter /LZWDecode /DecodeParms << /Predictor 12 /Columns 4 >> >>", \
        lzw_encode(png_encode(grid, 4, 1, [2])), grid
    zeros = b"ab" + bytes(8) + b"xyz"
    yield "a85_text", "<< /Filter /ASCII85Decode >>", base64.a85encode(text, wrapcol=60) + b"~>", text
    yield "a85_zero_groups_and_partial_end", "<< /Filter /A85 >>", base64.a85encode(zeros) + b"~>", zeros
    yield "ahx_text", "<< /Filter /ASCIIHexDecode >>", text.hex().upper().encode() + b"\n>", text
    yield "ahx_short_name_odd_digits", "<< /Filter /AHx >>", b"48 65 6c 6C\t6f 2>", b"Hello "
    yield "chain_a85_then_flate", "<< /Filter [/ASCII85Decode /FlateDecode] >>", \
        base64.a85encode(zlib.compress(text)) + b"~>", text
    yield "chain_ahx_then_lzw_parms_by_position", \
        "<< /Filter [/AHx /LZWDecode] /DecodeParms [null << /Predictor 12 /Columns 4 >>] >>", \
        lzw_encode(png_encode(grid, 4, 1, [1, 4])).hex().encode() + b">", grid
    yield "chain_flate_then_flate_predictor_on_second", \
        "<< /Filter [/FlateDecode /FlateDecode] /DecodeParms [null << /Predictor 12 /Columns 4 >>] >>", \
        zlib.compress(zlib.compress(png_encode(grid, 4, 1, [3]))), grid
    for name, kind, w, h, opts in (("dct_rgb_baseline", "P6", 37, 23, ["-quality", "80"]),
                                   ("dct_gray", "P5", 19, 11, []),
                                   ("dct_rgb_progressive", "P6", 30, 17, ["-progressive", "-sample", "2x2"])):
        jpg, samples = jpeg(kind, w, h, opts, tmp)
        yield name + " [no peer]", "<< /Filter /DCTDecode >>", jpg, samples


def zeros_deflated(n):
    z = zlib.compressobj(9)
    chunk = bytes(1 << 20)
    out = b"".join(z.compress(chunk) for _ in range(n >> 20))
    return out + z.flush()


def hostile():
    """Inputs that must fail quickly: decompression bombs."""
    yield "bomb_flate_nested.bin", zlib.compress(zeros_deflated(256 << 20), 9)
    yield "bomb_lzw_zeros.bin", lzw_encode(bytes(4 << 20))


def fuzz_seeds(rows):
    """Tiny seeds for the fuzz targets (tests/fuzz/corpus/<decoder>/), from the fixtures. The flate
    seeds start with the harness's four parameter bytes: predictor, columns, colors, bits index."""
    data = {r[0]: r[2] for r in rows}
    yield "flate", "plain_text", bytes([0, 1, 1, 3]) + data["flate_text"]
    yield "flate", "png_types_0_to_4", bytes([12, 4, 1, 3]) + data["flate_png_types_0_to_4"]
    yield "flate", "tiff2_rgb8", bytes([2, 5, 3, 3]) + data["flate_tiff2_rgb8_tiffcp"]
    yield "flate", "tiff2_2bpc", bytes([2, 5, 3, 1]) + data["flate_tiff2_2bpc_3colors"]
    yield "flate", "truncated", bytes([0, 1, 1, 3]) + data["flate_text"][:40]
    yield "lzw", "text", bytes([1]) + data["lzw_text"]
    yield "lzw", "code_being_defined", bytes([1]) + data["lzw_code_being_defined"]
    yield "lzw", "early_change_0", bytes([0]) + data["lzw_early_change_0"][:600]
    yield "lzw", "code_above_next", bytes([1, 0x80, 0x10, 0x65, 0x80])  # clear, "A", then code 300
    yield "ascii85", "text", data["a85_text"][:80] + b"~>"
    yield "ascii85", "zero_groups_and_partial_end", data["a85_zero_groups_and_partial_end"]
    yield "ascii85", "z_inside_group", b"ab z~>"
    yield "asciihex", "text", data["ahx_text"][:60] + b">"
    yield "asciihex", "odd_digits", data["ahx_short_name_odd_digits"]
    yield "asciihex", "no_end", b"414"
    yield "dct", "gray", data["dct_gray"]
    yield "dct", "progressive", data["dct_rgb_progressive"]
    yield "dct", "truncated", data["dct_gray"][: len(data["dct_gray"]) // 2]


def check_with_qpdf(rows, tmp):
    objects = [b"<< /Type /Catalog /Pages 2 0 R >>", b"<< /Type /Pages /Kids [] /Count 0 >>"]
    numbers = {}
    for name, dictionary, data, _ in rows:
        body = dictionary.encode()[:-2] + b"/Length %d >>\nstream\n" % len(data) + data + b"\nendstream"
        objects.append(body)
        numbers[name] = len(objects)
    out = bytearray(b"%PDF-1.5\n")
    offsets = []
    for i, body in enumerate(objects, 1):
        offsets.append(len(out))
        out += b"%d 0 obj\n" % i + body + b"\nendobj\n"
    xref = len(out)
    out += b"xref\n0 %d\n0000000000 65535 f \n" % (len(objects) + 1)
    for o in offsets:
        out += b"%010d 00000 n \n" % o
    out += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objects) + 1, xref)
    path = os.path.join(tmp, "check.pdf")
    open(path, "wb").write(out)
    for name, _, _, plain in rows:
        got = subprocess.run(["qpdf", "--show-object=%d" % numbers[name], "--filtered-stream-data",
                              "--decode-level=all", path], capture_output=True).stdout
        if got != plain:
            sys.exit("qpdf decodes %s differently" % name)


def main():
    with tempfile.TemporaryDirectory() as tmp:
        rows = []
        for label, dictionary, data, plain in cases(tmp):
            name = label.split(" ")[0]
            rows.append((name, dictionary, data, plain, "[no peer]" not in label))
        check_with_qpdf([r[:4] for r in rows if r[4]], tmp)
    with open(os.path.join(HERE, "cases.txt"), "w") as manifest:
        for name, dictionary, data, plain, _ in rows:
            open(os.path.join(HERE, name + ".bin"), "wb").write(data)
            open(os.path.join(HERE, name + ".out"), "wb").write(plain)
            manifest.write("%s\t%s\n" % (name, dictionary))
    for name, data in hostile():
        open(os.path.join(HERE, name), "wb").write(data)
    corpus = os.path.join(HERE, "..", "..", "fuzz", "corpus")
    for decoder, name, data in fuzz_seeds(rows):
        os.makedirs(os.path.join(corpus, decoder), exist_ok=True)
        open(os.path.join(corpus, decoder, name), "wb").write(data)
    print("%d cases written" % len(rows))


if __name__ == "__main__":
    main()
