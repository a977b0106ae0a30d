/*
 * Maps calls from automation clients onto a CPdf engine. pdfInterface builds the IPdf table once:
 * each member's name, dispatch id, kind, parameter names and types, and result type. invoke
 * receives a member from that table and its arguments in the declared order, and switches on the
 * member's id. The error message, the encryption-flag helpers and the process-wide time-out are
 * answered before any lock. Every other call runs under the engine's call lock, so calls on one
 * object do not overlap. createPdfObject makes the objects, and pdfOf reaches the engine behind
 * one.
 */
#include "server/pdfclass.h"

#include "server/classobject.h"
#include "server/converter.h"

namespace ravenhost {
namespace {

// Each value is the id a member is declared with in pdfInterface and also the id switched on in
// invoke, so the two must agree; ProcessTimeoutMS is one id shared by the get and the put.
enum Dispid : DISPID {
    Open = 1,
    SaveAs = 2,
    Append = 3,
    DeletePage = 4,
    GetNumPages = 5,
    SetStationery = 6,
    GetErrorMessage = 7,
    ApplyNup = 8,
    MakeEncryptFlags40 = 9,
    MakeEncryptFlags128 = 10,
    SaveWithSecurity = 11,
    SetDocInfo = 12,
    ArePdfsMaybeEqual = 13,
    AddPage = 14,
    ExportKeysByThumbprint = 15,
    CreateSelfSignedCertificate = 16,
    ConvertThenAppend = 17,
    AddSignature3 = 18,
    AddSignatureFromServer = 19,
    AddImage = 20,
    ProcessTimeoutMS = 21,
    AddSignature4 = 22,
    AttachFiles = 23,
    AttachZugferdInvoice = 24,
    AttachZugferdInformation = 25,
};

// addSignature3's arguments in their order (addSignature4 has one more after them).
LocalSignatureArgs localSignatureArgs(const std::vector<Variant>& a)
{
    // The indexes follow the order in localSignatureParams, a[0] to a[14]; asBool's value is
    // compared with zero, so any nonzero value means visible.
    LocalSignatureArgs args;
    args.visible = a[0].asBool() != 0;
    args.storeName = a[1].asBstr();
    args.thumbprint = a[2].asBstr();
    args.keyBlob = a[3].asBstr();
    args.location = a[4].asBstr();
    args.reason = a[5].asBstr();
    args.imageFile = a[6].asBstr();
    args.sigTextFlags = a[7].asLong();
    args.pageNum = a[8].asLong();
    args.x = a[9].asLong();
    args.y = a[10].asLong();
    args.width = a[11].asLong();
    args.height = a[12].asLong();
    args.timestampUrl = a[13].asBstr();
    args.certifiedAccessPermission = a[14].asLong();
    return args;
}

ServerSignatureArgs serverSignatureArgs(const std::vector<Variant>& a)
{
    // Reads a[0] to a[15] in the order addSignatureFromServer declares its sixteen parameters;
    // reordering either side shifts every later argument.
    ServerSignatureArgs args;
    args.serverUrls = a[0].asBstr();
    args.serverCertThumbprint = a[1].asBstr();
    args.location = a[2].asBstr();
    args.reason = a[3].asBstr();
    args.imageFile = a[4].asBstr();
    args.imageAsBackground = a[5].asLong();
    args.sigTextFlags = a[6].asLong();
    args.textOffsetX = a[7].asLong();
    args.textOffsetY = a[8].asLong();
    args.pageNum = a[9].asLong();
    args.position = a[10].asBstr();
    args.x = a[11].asLong();
    args.y = a[12].asLong();
    args.width = a[13].asLong();
    args.height = a[14].asLong();
    args.certifiedAccessPermission = a[15].asLong();
    return args;
}

// Owns its CPdf by value, so the engine lives and dies with the automation object.
class PdfObject : public DispatchObject {
public:
    const InterfaceDesc& interfaceDesc() const noexcept override { return pdfInterface(); }

    HRESULT invoke(const MemberDesc& member, const std::vector<Variant>& a, Variant& result, ErrorInfo&) override
    {
        // The message and the process-wide values need no hold on this object (and must not wait
        // for its calls).
        switch (member.id) {
        // An empty optional from the engine becomes a default BSTR result rather than an error.
        case GetErrorMessage: result = Variant(pdf.getErrorMessage().value_or(BSTR())); return S_OK;
        case MakeEncryptFlags40:
            result = Variant(makeEncryptFlags40(a[0].asLong(), a[1].asLong(), a[2].asLong(), a[3].asLong()));
            return S_OK;
        case MakeEncryptFlags128:
            result = Variant(makeEncryptFlags128(a[0].asLong(), a[1].asLong(), a[2].asLong(), a[3].asLong(),
                                                 a[4].asLong(), a[5].asLong(), a[6].asLong(), a[7].asLong()));
            return S_OK;
        // The member's kind tells the put from the get: a put stores a[0] and leaves result
        // untouched, and a get fills result.
        case ProcessTimeoutMS:
            if (member.kind == MemberKind::PropertyPut)
                setProcessTimeoutMS(a[0].asLong());
            else
                result = Variant(processTimeoutMS());
            return S_OK;
        default: break;
        }

        // Held until invoke returns, so each engine call below runs with no other locked call on
        // this object in progress; s and n read argument i as text or as a long.
        std::lock_guard hold(pdf.callLock());
        auto s = [&](size_t i) -> const BSTR& { return a[i].asBstr(); };
        auto n = [&](size_t i) { return a[i].asLong(); };
        switch (member.id) {
        case Open: result = Variant(pdf.open(s(0))); return S_OK;
        case SaveAs: result = Variant(pdf.saveAs(s(0))); return S_OK;
        case Append: result = Variant(pdf.append(s(0))); return S_OK;
        case DeletePage: result = Variant(pdf.deletePage(n(0))); return S_OK;
        case GetNumPages: result = Variant(pdf.getNumPages()); return S_OK;
        case SetStationery: result = Variant(pdf.setStationery(s(0), n(1), n(2), n(3))); return S_OK;
        case ApplyNup: result = Variant(pdf.applyNup(s(0), n(1), n(2), n(3))); return S_OK;
        case SaveWithSecurity: result = Variant(pdf.saveWithSecurity(s(0), s(1), s(2), n(3), n(4))); return S_OK;
        case SetDocInfo: result = Variant(pdf.setDocInfo(s(0), s(1))); return S_OK;
        case ArePdfsMaybeEqual: result = Variant(pdf.arePdfsMaybeEqual(s(0), s(1))); return S_OK;
        // Wrapped as VarBool because the table declares addPage's result as Bool, where the other
        // members return Long.
        case AddPage: result = Variant(VarBool{pdf.addPage(n(0), n(1))}); return S_OK;
        // The only member whose HRESULT comes from the engine: convertThenAppend sets hr through
        // its out parameter, and invoke returns it along with the value already stored in result;
        // a[1] is the converter object (conv, declared Dispatch).
        case ConvertThenAppend: {
            HRESULT hr = S_OK;
            result = Variant(pdf.convertThenAppend(s(0), a[1].asObject(), hr));
            return hr;
        }
        case AddImage: result = Variant(pdf.addImage()); return S_OK;
        case ExportKeysByThumbprint:
            result = Variant(pdf.exportKeysByThumbprint(s(0)).value_or(BSTR()));
            return S_OK;
        case CreateSelfSignedCertificate:
            result = Variant(pdf.createSelfSignedCertificate(s(0), s(1), s(2), s(3), s(4), s(5), s(6))
                                 .value_or(BSTR()));
            return S_OK;
        case AddSignature3: result = Variant(pdf.addSignature3(localSignatureArgs(a))); return S_OK;
        // n(15) is embedRevocationData, the sixteenth argument, which addSignature4 adds after the
        // fifteen it shares with addSignature3.
        case AddSignature4: result = Variant(pdf.addSignature4(localSignatureArgs(a), n(15))); return S_OK;
        case AddSignatureFromServer:
            result = Variant(pdf.addSignatureFromServer(serverSignatureArgs(a)));
            return S_OK;
        case AttachFiles: result = Variant(pdf.attachFiles(s(0), s(1), s(2), s(3))); return S_OK;
        case AttachZugferdInvoice:
            result = Variant(pdf.attachZugferdInvoice(s(0), s(1), s(2), s(3), s(4), s(5), s(6), s(7), s(8)));
            return S_OK;
        case AttachZugferdInformation:
            result = Variant(pdf.attachZugferdInformation(s(0), s(1), s(2), s(3), s(4), s(5), s(6), s(7), s(8),
                                                          s(9), s(10), n(11)));
            return S_OK;
        // Reached for any id neither switch handles, including the ids the first switch already
        // answered, which never get this far.
        default: return DISP_E_MEMBERNOTFOUND;
        }
    }

    CPdf pdf;
};

// Builds a list in which every named parameter is text: texts({"name", "value"}) gives two Bstr
// parameters in that order.
std::vector<ParamDesc> texts(std::initializer_list<const char*> names)
{
    std::vector<ParamDesc> params;
    for (const char* name : names)
        params.push_back({name, VarType::Bstr});
    return params;
}

// addSignature3's parameters; addSignature4 names its first one isVisible (addSignature3's
// spelling is part of its published signature).
std::vector<ParamDesc> localSignatureParams(const char* visibleName)
{
    using T = VarType;
    // The order must match the indexes localSignatureArgs reads, 0 to 14; only the first
    // parameter's name varies.
    return {{visibleName, T::Bool},   {"storeName", T::Bstr},  {"thumbprint", T::Bstr},
            {"keyBlob", T::Bstr},     {"location", T::Bstr},   {"reason", T::Bstr},
            {"imageFile", T::Bstr},   {"sigTextFlags", T::Long}, {"pageNum", T::Long},
            {"x", T::Long},           {"y", T::Long},          {"width", T::Long},
            {"height", T::Long},      {"timestampUrl", T::Bstr}, {"certifiedAccessPermission", T::Long}};
}

} // namespace

const InterfaceDesc& pdfInterface()
{
    using K = MemberKind;
    using T = VarType;
    // A function-local static, built once on the first call and shared by reference with every
    // PdfObject; processTimeoutMS appears twice, as a get with a Long result and as a put with one
    // parameter and no result type.
    static const InterfaceDesc desc{
        "IPdf",
        "{D106C9BB-3024-491E-A256-782F317EF944}",
        {
            {"open", Open, K::Method, {{"fileName", T::Bstr}}, T::Long},
            {"saveAs", SaveAs, K::Method, {{"fileName", T::Bstr}}, T::Long},
            {"append", Append, K::Method, {{"fn", T::Bstr}}, T::Long},
            {"deletePage", DeletePage, K::Method, {{"pageNum", T::Long}}, T::Long},
            {"getNumPages", GetNumPages, K::Method, {}, T::Long},
            {"setStationery", SetStationery, K::Method,
             {{"stationeryFile", T::Bstr}, {"startPage", T::Long}, {"endPage", T::Long}, {"ontop", T::Long}},
             T::Long},
            {"getErrorMessage", GetErrorMessage, K::Method, {}, T::Bstr},
            {"applyNup", ApplyNup, K::Method,
             {{"pageSize", T::Bstr}, {"numPagesOnEachPage", T::Long}, {"margin", T::Long},
              {"borderThickness", T::Long}},
             T::Long},
            {"makeEncryptFlags40", MakeEncryptFlags40, K::Method,
             {{"print", T::Long}, {"change", T::Long}, {"copy", T::Long}, {"addnotes", T::Long}}, T::Long},
            {"makeEncryptFlags128", MakeEncryptFlags128, K::Method,
             {{"print", T::Long}, {"change", T::Long}, {"copyAndExtract", T::Long}, {"addnotes", T::Long},
              {"formFillOrSign", T::Long}, {"extractAccessibility", T::Long}, {"assemble", T::Long},
              {"hiResPrint", T::Long}},
             T::Long},
            {"saveWithSecurity", SaveWithSecurity, K::Method,
             {{"fileName", T::Bstr}, {"userPass", T::Bstr}, {"ownerPass", T::Bstr}, {"flags", T::Long},
              {"keysizeInBits", T::Long}},
             T::Long},
            {"setDocInfo", SetDocInfo, K::Method, texts({"name", "value"}), T::Long},
            {"arePdfsMaybeEqual", ArePdfsMaybeEqual, K::Method, texts({"f1", "f2"}), T::Long},
            {"addPage", AddPage, K::Method, {{"width", T::Long}, {"height", T::Long}}, T::Bool},
            {"exportKeysByThumbprint", ExportKeysByThumbprint, K::Method, texts({"thumbprint"}), T::Bstr},
            {"createSelfSignedCertificate", CreateSelfSignedCertificate, K::Method,
             texts({"commonName", "orgUnit", "orgName", "email", "localeName", "stateName", "countryCode"}),
             T::Bstr},
            {"convertThenAppend", ConvertThenAppend, K::Method, {{"inFile", T::Bstr}, {"conv", T::Dispatch}},
             T::Long},
            {"addSignature3", AddSignature3, K::Method, localSignatureParams("isVisibile"), T::Long},
            {"addSignatureFromServer", AddSignatureFromServer, K::Method,
             {{"serverUrls", T::Bstr}, {"serverCertThumbprint", T::Bstr}, {"location", T::Bstr},
              {"reason", T::Bstr}, {"imageFile", T::Bstr}, {"imageAsBackground", T::Long},
              {"sigTextFlags", T::Long}, {"textOffsetX", T::Long}, {"textOffsetY", T::Long}, {"pageNum", T::Long},
              {"position", T::Bstr}, {"x", T::Long}, {"y", T::Long}, {"width", T::Long}, {"height", T::Long},
              {"certifiedAccessPermission", T::Long}},
             T::Long},
            {"addImage", AddImage, K::Method,
             {{"pageNum", T::Long}, {"pathToImage", T::Bstr}, {"x", T::Long}, {"y", T::Long}, {"width", T::Long},
              {"height", T::Long}, {"colorSpace", T::Bstr}},
             T::Long},
            {"processTimeoutMS", ProcessTimeoutMS, K::PropertyGet, {}, T::Long},
            {"processTimeoutMS", ProcessTimeoutMS, K::PropertyPut, {{"newVal", T::Long}}},
            {"addSignature4", AddSignature4, K::Method,
             [] {
                 // Fifteen shared parameters plus embedRevocationData gives sixteen, the last read
                 // in invoke as n(15).
                 auto p = localSignatureParams("isVisible");
                 p.push_back({"embedRevocationData", VarType::Long});
                 return p;
             }(),
             T::Long},
            {"attachFiles", AttachFiles, K::Method,
             texts({"pdfFileName", "attachFileNames", "outFileName", "ZUGFeRDtype"}), T::Long},
            {"attachZugferdInvoice", AttachZugferdInvoice, K::Method,
             texts({"pdfFileName", "xmlFileName", "outFileName", "xmlDisplayName", "fileDescription",
                    "ZUGFeRDversion", "ZUGFeRDtype", "ZUGFeRDrelationship", "logId"}),
             T::Long},
            {"attachZugferdInformation", AttachZugferdInformation, K::Method,
             [] {
                 // Eleven text parameters, then page as a Long at index 11, which invoke reads as
                 // n(11).
                 auto p = texts({"pdfFileName", "attachFileName", "outFileName", "xmlDisplayName",
                                 "attachDisplayName", "xmlFileDescription", "attachFileDescription",
                                 "ZUGFeRDversion", "ZUGFeRDtype", "ZUGFeRDrelationship", "logId"});
                 p.push_back({"page", VarType::Long});
                 return p;
             }(),
             T::Long},
        },
    };
    return desc;
}

// Each call makes a fresh object with its own engine, so no document state is shared between
// clients' objects.
ObjectRef createPdfObject() { return std::make_shared<PdfObject>(); }

// Passes the pdf member's pointer, so the engine is reached through PdfObject's field.
CPdf* pdfOf(const ObjectRef& object) noexcept { return engineOf(object, &PdfObject::pdf); }

} // namespace ravenhost
