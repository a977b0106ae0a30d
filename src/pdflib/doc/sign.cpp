// The facade's signing: addSignature prepares the pending signature, and the signed save writes the
// document into memory, has the pending signature computed and patched into those bytes, and only
// then writes the file.
#include "base/diag.h"
#include "base/ex.h"
#include "base/files.h"
#include "base/text.h"
#include "pdflib/doc/pdf.h"
#include "pdflib/read/pdfmem.h"
#include "pdflib/sign/digsig.h"
#include "pdflib/sign/signature.h"
#include "pdflib/sign/signaturerequest.h"
#include "pdflib/write/pdfwriter.h"

namespace {
constexpr const char* kSrc = "pdf";
}

bool Pdf::addSignature(std::unique_ptr<SignatureRequest> request, std::unique_ptr<Signature> signature,
                       Certificate* certificate, Key* key, bool ownsKeys)
{
    try {
        // Signing fills in a form field: the permission bit for that (40-bit and 128-bit handlers).
        checkPermission(32, 256);
        if (pendingSignature_)
            throw Ex(kSrc, __LINE__, "Digital signature already present");
        if (!signature)
            throw Ex(kSrc, __LINE__, "no signature given");
        // Recorded now: from here on the pending placeholder makes the document look signed too.
        const bool signedBefore = document_->isSigned();
        pendingSignature_ =
            DigSig::prepare(*document_, std::move(request), std::move(signature), certificate, key, ownsKeys);
        wasSignedBefore_ = signedBefore;
        return true;
    } catch (const std::exception& e) {
        return failWith(e);
    }
}

bool Pdf::saveSigned(const std::u16string& path, PdfCrypt* security, bool incremental)
{
    PdfMem& doc = *document_;
    // A signing save that fails keeps the pending signature, placeholders and all: the caller may
    // retry (the time-stamp server was down, say), and that save signs again or fails again. Were it
    // dropped, the retry would write the document unsigned and report success.
    const auto failed = [this] { pendingSignature_->unfinish(); };
    try {
        MemBuffer output;
        PdfWriter writer(doc);
        if (incremental && !writeUpdateBase(output, writer))
            throw Ex(kSrc, __LINE__, "unable to write PDF output (out of memory)");
        if (!writer.save(output, security, incremental)) {
            failed();
            return false;
        }
        const int relative = doc.signature > 0 ? writer.objectOffset(doc.signature) : 0;
        if (relative <= 0)
            throw Ex(kSrc, __LINE__, "expected digsig obj");
        const int offset = relative + writer.offsetBase();
        if (deferSignedOutput_) {
            signedOutput_ = std::move(output);
            signatureOffset_ = offset;
            deferSignedOutput_ = false;
            return true;
        }
        pendingSignature_->finish(output, offset);

        AtomicFile file;
        if (!file.open(path) || !file.writeBytes(output.data(), output.size()) || !file.commit()) {
            failed();
            return failFile(path, file.refusedLink());
        }
        fileName_ = path;
        // The signed file is what later updates follow. The document's values still borrow from the
        // loaded bytes, which stay.
        pendingSignature_->keepWrittenValues();
        for (int n = 1; n < doc.objects.count(); ++n)
            if (PdfObject* o = doc.objects.get(n))
                o->modified = false;
        signedBaseHeader_ = writer.offsetBase();
        signedBase_ = std::move(output);
        sourcePath_ = path;
        sourceLastObject_ = doc.objects.count() - 1;
        sourceXrefOffset_ = writer.xrefOffset;
        return true;
    } catch (...) {
        failed();
        throw;
    }
}
