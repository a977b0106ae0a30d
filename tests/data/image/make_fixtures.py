#!/usr/bin/env python3
"""Writes the picture fixtures of the image tests, each beside the pixels it holds.

Every picture here is made from a list of RGB pixels by hand (BMP and GIF) or by cjpeg (JPEG); the
same pixels go to NAME.ppm, which the tests compare the loader's bitmap with. Run it in this folder;
cjpeg (libjpeg-turbo-progs) must be on PATH. The output is deterministic.
"""
import struct
import subprocess

PALETTE16 = [(0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128), (0, 128, 128),
             (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0), (0, 0, 255),
             (255, 0, 255), (0, 255, 255), (255, 255, 255)]


def ppm(name, width, height, pixels):
    with open(name + '.ppm', 'wb') as f:
        f.write(b'P6\n%d %d\n255\n' % (width, height))
        for p in pixels:
            f.write(bytes(p))


def pad4(row):
    return row + b'\0' * (-len(row) % 4)


def bmp(name, width, height, bits, rows, colors=(), compression=0, top_down=False, masks=None, core=False):
    """rows: the stored rows (already in file order, unpadded for BI_RGB, whole data for RLE)."""
    if compression in (1, 2):
        data = rows
    else:
        data = b''.join(pad4(r) for r in rows)
    if core:
        header = struct.pack('<IHHHH', 12, width, height, 1, bits)
        table = b''.join(bytes((b, g, r)) for (r, g, b) in colors)
    else:
        header = struct.pack('<IiiHHIIiiII', 40, width, -height if top_down else height, 1, bits, compression,
                             len(data), 2835, 2835, len(colors), 0)
        table = b''.join(bytes((b, g, r, 0)) for (r, g, b) in colors)
        if masks:
            table = struct.pack('<III', *masks) + table
    offset = 14 + len(header) + len(table)
    with open(name + '.bmp', 'wb') as f:
        f.write(b'BM' + struct.pack('<IHHI', offset + len(data), 0, 0, offset) + header + table + data)


def pack_indices(indices, bits):
    out = bytearray()
    per = 8 // bits
    for i in range(0, len(indices), per):
        b = 0
        for k in range(per):
            v = indices[i + k] if i + k < len(indices) else 0
            b |= v << (8 - bits * (k + 1))
        out.append(b)
    return bytes(out)


def indexed(name, width, height, bits, index_of, palette, **kw):
    grid = [[index_of(x, y) for x in range(width)] for y in range(height)]
    stored = grid if kw.get('top_down') else grid[::-1]
    bmp(name, width, height, bits, [pack_indices(r, bits) for r in stored], palette, **kw)
    ppm(name, width, height, [palette[grid[y][x]] for y in range(height) for x in range(width)])


def rgb_pixel(x, y):
    return ((x * 53 + y * 7) % 256, (y * 71 + 20) % 256, (x * y * 13 + 90) % 256)


def truecolor(name, width, height, bits, top_down=False):
    grid = [[rgb_pixel(x, y) for x in range(width)] for y in range(height)]
    stored = grid if top_down else grid[::-1]
    rows = []
    for r in stored:
        if bits == 24:
            rows.append(b''.join(bytes((b, g, rr)) for (rr, g, b) in r))
        else:
            rows.append(b''.join(bytes((b, g, rr, 0x7F)) for (rr, g, b) in r))
    bmp(name, width, height, bits, rows, top_down=top_down)
    ppm(name, width, height, [p for r in grid for p in r])


def expand5(v):
    return (v << 3) | (v >> 2)


def sixteen(name, width, height, five_six_five=False):
    grid = [[(x * 5 % 32, (x + y * 3) % 32, y * 9 % 32) for x in range(width)] for y in range(height)]
    rows = []
    for r in grid[::-1]:
        if five_six_five:
            rows.append(b''.join(struct.pack('<H', rr << 11 | (g * 2) << 5 | b) for (rr, g, b) in r))
        else:
            rows.append(b''.join(struct.pack('<H', rr << 10 | g << 5 | b) for (rr, g, b) in r))
    if five_six_five:
        bmp(name, width, height, 16, rows, compression=3, masks=(0xF800, 0x7E0, 0x1F))
        # 6-bit green scaled to 8 bits with rounding, as any reader of bit fields does.
        pix = [(expand5(rr), (g * 2 * 255 + 31) // 63, expand5(b)) for r in grid for (rr, g, b) in r]
    else:
        bmp(name, width, height, 16, rows)
        pix = [(expand5(rr), expand5(g), expand5(b)) for r in grid for (rr, g, b) in r]
    ppm(name, width, height, pix)


def rle(name, width, height, bits, palette, encoded, grid):
    bmp(name, width, height, bits, encoded, palette, compression=1 if bits == 8 else 2)
    ppm(name, width, height, [palette[grid[y][x]] for y in range(height) for x in range(width)])


def rle_fixtures():
    pal = PALETTE16
    # RLE8, 7 x 4: bottom row a run; next an absolute run; then a delta that skips to the top row,
    # leaving what it passes over at index 0; end of bitmap.
    w, h = 7, 4
    grid = [[0] * w for _ in range(h)]  # top row first
    grid[3] = [9] * 5 + [10, 10]
    grid[2] = [1, 2, 3, 4, 5, 6, 7]
    grid[0][2] = 12
    grid[0][3] = 12
    data = bytes([5, 9, 2, 10, 0, 0,
                  0, 7, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0,
                  0, 2, 2, 1,
                  2, 12,
                  0, 1])
    rle('rle8', w, h, 8, pal, data, grid)
    # RLE4, 6 x 2: a run of alternating nibbles, then an absolute run of 3 nibbles.
    w, h = 6, 2
    grid = [[0] * w for _ in range(h)]
    grid[1] = [1, 2, 1, 2, 1, 15]
    grid[0] = [3, 4, 5, 0, 0, 0]
    data = bytes([5, 0x12, 1, 0xF0, 0, 0,
                  0, 3, 0x34, 0x50, 0, 0,
                  0, 1])
    rle('rle4', w, h, 4, pal, data, grid)


def lzw_literals(indices, min_size):
    """GIF LZW data that sends every pixel as a literal and clears before the table grows."""
    clear, end = 1 << min_size, (1 << min_size) + 1
    size = min_size + 1
    codes = [clear]
    for i, v in enumerate(indices):
        if i and i % 4 == 0:
            codes.append(clear)
        codes.append(v)
    codes.append(end)
    bits, nbits, out = 0, 0, bytearray()
    for c in codes:
        bits |= c << nbits
        nbits += size
        while nbits >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            nbits -= 8
    if nbits:
        out.append(bits & 0xFF)
    blocks = bytearray([min_size])
    for i in range(0, len(out), 255):
        chunk = out[i:i + 255]
        blocks += bytes([len(chunk)]) + chunk
    return bytes(blocks + b'\0')


def gif(name, width, height, palette, index_of, interlaced=False, screen=None, at=(0, 0), background=0):
    sw, sh = screen or (width, height)
    grid = [[index_of(x, y) for x in range(width)] for y in range(height)]
    order = list(range(height))
    if interlaced:
        order = [y for start, step in ((0, 8), (4, 8), (2, 4), (1, 2)) for y in range(start, height, step)]
    data = [v for y in order for v in grid[y]]
    table = b''.join(bytes(c) for c in palette)
    size_bits = (len(palette) - 1).bit_length() - 1
    head = b'GIF89a' + struct.pack('<HHBBB', sw, sh, 0x80 | size_bits, background, 0) + table
    # A graphic control extension before the frame, as most writers put there.
    ext = b'\x21\xF9\x04\x00\x00\x00\x00\x00'
    desc = b'\x2C' + struct.pack('<HHHHB', at[0], at[1], width, height, 0x40 if interlaced else 0)
    with open(name + '.gif', 'wb') as f:
        f.write(head + ext + desc + lzw_literals(data, max(2, size_bits + 1)) + b'\x3B')
    canvas = [[palette[background]] * sw for _ in range(sh)]
    for y in range(height):
        for x in range(width):
            canvas[at[1] + y][at[0] + x] = palette[grid[y][x]]
    ppm(name, sw, sh, [p for r in canvas for p in r])


def jpeg(name, width, height, pixel, gray=False):
    pix = [pixel(x, y) for y in range(height) for x in range(width)]
    with open(name + '.src.ppm', 'wb') as f:
        if gray:
            f.write(b'P5\n%d %d\n255\n' % (width, height) + bytes(p[0] for p in pix))
        else:
            f.write(b'P6\n%d %d\n255\n' % (width, height) + b''.join(bytes(p) for p in pix))
    subprocess.run(['cjpeg', '-quality', '90', '-outfile', name + '.jpg', name + '.src.ppm'], check=True)
    subprocess.run(['rm', name + '.src.ppm'], check=True)


def main():
    bw = [(0, 0, 0), (255, 255, 255)]
    checker = lambda x, y: (x + y) % 2 if x < 6 else (x // 3) % 2
    indexed('bmp1', 11, 3, 1, checker, bw)
    # The same picture with white first in its table: the loader puts the darker colour first.
    indexed('bmp1_white_first', 11, 3, 1, lambda x, y: 1 - checker(x, y), bw[::-1])
    indexed('bmp4', 5, 3, 4, lambda x, y: (x * 3 + y * 5) % 16, PALETTE16)
    indexed('bmp4_topdown', 5, 3, 4, lambda x, y: (x * 3 + y * 5) % 16, PALETTE16, top_down=True)
    pal8 = [((i * 37) % 256, (i * 91) % 256, (255 - i * 11) % 256) for i in range(20)]
    indexed('bmp8', 6, 4, 8, lambda x, y: (x * 4 + y) % 20, pal8)
    indexed('bmp8_core', 6, 4, 8, lambda x, y: (x * 4 + y) % 20, pal8, core=True)
    truecolor('bmp24', 5, 3, 24)
    truecolor('bmp24_topdown', 5, 3, 24, top_down=True)
    truecolor('bmp32', 4, 3, 32)
    sixteen('bmp16', 5, 3)
    sixteen('bmp16_565', 5, 3, five_six_five=True)
    rle_fixtures()
    pal_gif = [(0, 0, 0), (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 0), (0, 255, 255), (255, 0, 255),
               (255, 255, 255)]
    gif('simple', 7, 5, pal_gif, lambda x, y: (x + 2 * y) % 8)
    gif('interlaced', 3, 11, pal_gif, lambda x, y: (x + y) % 8, interlaced=True)
    gif('offset_frame', 3, 2, pal_gif, lambda x, y: x + 1, screen=(6, 4), at=(2, 1), background=7)
    jpeg('color', 24, 16, lambda x, y: ((x * 10) % 256, (y * 15) % 256, 128))
    jpeg('gray', 16, 16, lambda x, y: ((x + y) * 8 % 256,) * 3, gray=True)


if __name__ == '__main__':
    main()
