// Encrypted files for the tests, made at test time by qpdf from a reader fixture that the facade
// has saved once (so that it carries an XMP metadata stream as well as strings and streams).
#pragma once

#include "base/text.h"
#include "pdflib/doc/pdf.h"
#include "pdflib/model/pdfcrypt.h"
#include "pdflib/model/pdfobject.h"
#include "pdflib/read/pdfmem.h"
#include "support/peer.h"

#include <string>

// Tries one password as the user password; owner rights as the test says.
class TestPassword : public PasswordCallback {
public:
    explicit TestPassword(std::string password, bool owner = false)
        : password_(std::move(password))
        , owner_(owner)
    {
    }
    bool accept(PdfCrypt& handler) override { return handler.authenticateUserPassword(password_); }
    bool ownerRights(PdfCrypt&) override { return owner_; }

private:
    std::string password_;
    bool owner_;
};

// `source` ("classic", "objstm": a reader fixture) with an XMP metadata stream, saved through the
// facade into `out`.
inline bool makeSource(const std::string& source, const TempFile& out)
{
    Pdf pdf;
    if (!pdf.open(std::string(RQ_TEST_DATA "/reader/") + source + ".pdf", nullptr))
        return false;
    PdfMem& doc = *pdf.document();
    const std::string xmp = "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
                            "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>\n<?xpacket end=\"w\"?>";
    const int n = doc.objects.nextNumber();
    PdfObject* metadata = doc.objects.put(n, StreamDict::fromData(n, xmp.data(), static_cast<int>(xmp.size())));
    metadata->value->addName("/Subtype", "/XML");
    metadata->value->addName("/Type", "/Metadata");
    static_cast<StreamDict*>(metadata)->isMetadata = true;
    PdfObject* catalog = doc.objects.get(doc.catalog);
    doc.objects.setValue(catalog, catalog->value.get(), "/Metadata", Tok::newRef(n));
    return pdf.saveAs(out.path(), nullptr, Pdf::KeepProducerInfo);
}

// qpdf's encryption of `in` into `out`; `encrypt` is what follows "--encrypt" up to (not including)
// "--". Empty on success, else what qpdf said.
inline std::string qpdfEncrypt(const std::string& in, const std::string& out, const std::string& encrypt,
                               const std::string& more = "")
{
    const PeerResult r =
        runPeer("qpdf --allow-weak-crypto " + more + " --encrypt " + encrypt + " -- '" + in + "' '" + out + "' 2>&1");
    return r.exitCode == 0 || r.exitCode == 3 ? "" : r.output;
}
