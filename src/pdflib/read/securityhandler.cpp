// The security handler of an encrypted document: the standard handler, built from the /Encrypt
// object and the first string of the trailer's /ID; and the one kind of object it must not touch,
// cross-reference streams.
#include "base/ex.h"
#include "pdflib/model/tokvector.h"
#include "pdflib/read/pdfmem.h"
#include "pdflib/security/standardcrypt.h"

#include <optional>

void PdfMem::createSecurityHandler()
{
    // The /Encrypt object is read before there is a handler: its strings are never encrypted.
    const PdfObject* object = nullptr;
    try {
        object = getObject(encrypt);
    } catch (const Ex&) {
        // Missing or broken: the handler refuses the document below.
    }
    auto resolve = [this](const Tok* value) -> const Tok* {
        if (!value || value->kind != TokRef)
            return value;
        try {
            const PdfObject* o = getObject(value->intValue);
            return o ? o->value.get() : nullptr;
        } catch (const Ex&) {
            return nullptr;
        }
    };
    security = StandardPdfCrypt::readEncryptDict(object ? object->value.get() : nullptr,
                                                 hasId ? std::string_view(id0) : std::string_view(), resolve);
}

namespace {

bool isXRefStreamDict(const Tok* value)
{
    const Tok* type = value && value->kind == TokDict ? value->get("/Type") : nullptr;
    return type && type->isName("/XRef");
}

} // namespace

std::unique_ptr<TokVector> PdfMem::parseObjectBody(int n, TokPtr& value, TokPtr& streamKeyword)
{
    PdfCrypt* handler = parser_.securityHandler();
    if (!handler)
        return parser_.parseObject(value, n, streamKeyword);

    // Parsed with the handler first; a cross-reference stream shows itself only once its dictionary
    // is read, and decrypting its strings may fail (an AES string too short for its IV) or turn
    // them into garbage: it is read again in clear.
    const int start = input_->position();
    std::optional<Ex> failure;
    try {
        std::unique_ptr<TokVector> references = parser_.parseObject(value, n, streamKeyword);
        if (!isXRefStreamDict(value.get()))
            return references;
    } catch (const Ex& e) {
        failure = e;
    }
    parser_.stack().clear();
    input_->setPosition(start);
    TokPtr clearValue, clearKeyword;
    std::unique_ptr<TokVector> clearReferences;
    parser_.setSecurityHandler(nullptr);
    try {
        clearReferences = parser_.parseObject(clearValue, n, clearKeyword);
    } catch (const Ex&) {
        parser_.stack().clear();
        parser_.setSecurityHandler(handler);
        if (failure)
            throw *failure;
        throw;
    }
    parser_.setSecurityHandler(handler);
    if (failure && !isXRefStreamDict(clearValue.get()))
        throw *failure;
    value = std::move(clearValue);
    streamKeyword = std::move(clearKeyword);
    return clearReferences;
}
