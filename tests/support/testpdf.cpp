#include "support/testpdf.h"

#include "base/ex.h"
#include "base/membuffer.h"
#include "pdflib/model/tokwriter.h"

#include <vector>

std::string writeTestPdf(const PdfObjects& table, int rootNumber, int infoNumber)
{
    MemBuffer out;
    TokWriter writer(out);
    writer.put("%PDF-1.4\n%\xE2\xE3\xCF\xD3\n");
    const int size = table.count() > 0 ? table.count() : 1;
    std::vector<int> offsets(static_cast<size_t>(size), -1);
    for (int n = 1; n < size; ++n) {
        const PdfObject* o = table.get(n);
        if (!o)
            continue;
        offsets[static_cast<size_t>(n)] = out.size();
        writef(out, "%d 0 obj\n", n);
        o->write(writer);
        writer.put("\nendobj\n");
    }
    const int xref = out.size();
    writef(out, "xref\n0 %d\n0000000000 65535 f \n", size);
    for (int n = 1; n < size; ++n) {
        if (offsets[static_cast<size_t>(n)] < 0)
            writer.put("0000000000 00000 f \n");
        else
            writef(out, "%010d 00000 n \n", offsets[static_cast<size_t>(n)]);
    }
    writef(out, "trailer\n<< /Size %d /Root %d 0 R ", size, rootNumber);
    if (infoNumber > 0)
        writef(out, "/Info %d 0 R ", infoNumber);
    writef(out, ">>\nstartxref\n%d\n%%%%EOF\n", xref);
    if (out.failed())
        throw Ex("testpdf", __LINE__, "out of memory");
    return std::string(out.view());
}
