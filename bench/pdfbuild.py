# Writes a PDF file with a classic cross-reference table from {object number: object body}: the one
# writer of bench/make_inputs.sh's python-made inputs.
def write_classic_pdf(path, objs):
    data = bytearray(b"%PDF-1.7\n%\xe2\xe3\xcf\xd3\n")
    offsets = {}
    for n in sorted(objs):
        offsets[n] = len(data)
        data += b"%d 0 obj\n%s\nendobj\n" % (n, objs[n])
    size = max(objs) + 1
    xref = len(data)
    if sorted(objs) == list(range(1, size)):
        data += b"xref\n0 %d\n0000000000 65535 f \n" % size
        data += b"".join(b"%010d 00000 n \n" % offsets[n] for n in range(1, size))
    else:
        data += b"xref\n0 1\n0000000000 65535 f \n"
        data += b"".join(b"%d 1\n%010d 00000 n \n" % (n, offsets[n]) for n in sorted(objs))
    data += b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (size, xref)
    with open(path, "wb") as f:
        f.write(data)
