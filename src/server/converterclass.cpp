/*
 * Exposes a Cconverter to automation clients. converterInterface lists the Iconverter members with
 * their dispids, parameter types and result types, and ConverterObject::invoke switches on a
 * called member's dispid to run the matching Cconverter member with its arguments converted by
 * asBstr, asLong or asBool. Each object owns one Cconverter, so its own page setup, open job and
 * error text belong to that object alone. converterOf hands that engine to other classes that
 * convert.
 */
#include "server/converterclass.h"

#include "server/classobject.h"

namespace ravenhost {
namespace {

// The table and the switch in invoke must agree on these ids. A property's get and put share one
// id and are told apart only by the member kind.
enum Dispid : DISPID {
    Convert = 1,
    PrintJobStart = 2,
    PrintJobEnd = 3,
    GetErrorMessage = 4,
    PageOrientation = 5,
    Header = 6,
    Footer = 7,
    MarginLeft = 8,
    MarginBottom = 9,
    MarginTop = 10,
    MarginRight = 11,
    PrinterName = 12,
    PageWidth = 13,
    PageHeight = 14,
    DoPostProcessing = 15,
    ScriptEnabled = 16,
    MakePageSetupCurrent = 17,
};

class ConverterObject : public DispatchObject {
public:
    const InterfaceDesc& interfaceDesc() const noexcept override { return converterInterface(); }

    // Reads args by position without checking the count, so it relies on args holding the
    // parameters the table lists for that member, in that order.
    HRESULT invoke(const MemberDesc& member, const std::vector<Variant>& args, Variant& result, ErrorInfo&) override
    {
        const bool put = member.kind == MemberKind::PropertyPut;
        // A text property: get reads the process's current page setup, put writes this object's own.
        auto text = [&](BSTR (Cconverter::*get)() const, void (Cconverter::*set)(std::u16string_view)) {
            if (put)
                (converter.*set)(args[0].asBstr());
            else
                result = Variant((converter.*get)());
        };
        // The same get/put split for long values. For doPostProcessing it reads and writes the
        // object's own field, not the process's current page setup.
        auto number = [&](int32_t (Cconverter::*get)() const, void (Cconverter::*set)(int32_t)) {
            if (put)
                (converter.*set)(args[0].asLong());
            else
                result = Variant((converter.*get)());
        };
        // Every known id returns S_OK, even when convert or a print-job call fails. Failure shows
        // only as a result of 0, with the reason in getErrorMessage.
        switch (member.id) {
        case Convert:
            result = Variant(converter.convert(args[0].asBstr(), args[1].asBstr(), args[2].asLong()));
            return S_OK;
        case PrintJobStart: result = Variant(converter.printJobStart(args[0].asBstr(), args[1].asLong())); return S_OK;
        case PrintJobEnd: result = Variant(converter.printJobEnd(args[0].asLong(), args[1].asLong())); return S_OK;
        case GetErrorMessage: result = Variant(converter.getErrorMessage()); return S_OK;
        case PageOrientation: text(&Cconverter::pageOrientation, &Cconverter::setPageOrientation); return S_OK;
        case Header: text(&Cconverter::header, &Cconverter::setHeader); return S_OK;
        case Footer: text(&Cconverter::footer, &Cconverter::setFooter); return S_OK;
        case MarginLeft: number(&Cconverter::marginLeft, &Cconverter::setMarginLeft); return S_OK;
        case MarginBottom: number(&Cconverter::marginBottom, &Cconverter::setMarginBottom); return S_OK;
        case MarginTop: number(&Cconverter::marginTop, &Cconverter::setMarginTop); return S_OK;
        case MarginRight: number(&Cconverter::marginRight, &Cconverter::setMarginRight); return S_OK;
        case PrinterName: text(&Cconverter::printerName, &Cconverter::setPrinterName); return S_OK;
        case PageWidth: result = Variant(converter.pageWidth()); return S_OK;
        case PageHeight: result = Variant(converter.pageHeight()); return S_OK;
        case DoPostProcessing: number(&Cconverter::doPostProcessing, &Cconverter::setDoPostProcessing); return S_OK;
        // Get wraps the -1 or 0 that scriptEnabled returns. Put passes the client's boolean, and
        // only -1 turns scripts on.
        case ScriptEnabled:
            if (put)
                converter.setScriptEnabled(args[0].asBool());
            else
                result = Variant(VarBool{converter.scriptEnabled()});
            return S_OK;
        // Publishes this object's page setup as the process's current one. For example, after
        // setHeader("A") a header read still returns the old text; only after this call does it
        // return "A".
        case MakePageSetupCurrent: converter.makePageSetupCurrent(); return S_OK;
        // Unknown ids are refused rather than ignored.
        default: return DISP_E_MEMBERNOTFOUND;
        }
    }

    Cconverter converter;
};

} // namespace

const InterfaceDesc& converterInterface()
{
    using K = MemberKind;
    using T = VarType;
    // Built once on the first call; every later call returns the same table.
    static const InterfaceDesc desc{
        "Iconverter",
        "{0A7B59AB-7BB2-48EF-97E4-AC54E869F94B}",
        {
            {"convert", Convert, K::Method,
             {{"inFileName", T::Bstr}, {"outFileName", T::Bstr}, {"doPostProcessing", T::Long}}, T::Long},
            {"printJobStart", PrintJobStart, K::Method, {{"outFileName", T::Bstr}, {"setDefaultPrinter", T::Long}},
             T::Long},
            {"printJobEnd", PrintJobEnd, K::Method, {{"restoreDefPrinter", T::Long}, {"postProcess", T::Long}},
             T::Long},
            {"getErrorMessage", GetErrorMessage, K::Method, {}, T::Bstr},
            {"pageOrientation", PageOrientation, K::PropertyGet, {}, T::Bstr},
            {"pageOrientation", PageOrientation, K::PropertyPut, {{"newVal", T::Bstr}}},
            {"header", Header, K::PropertyGet, {}, T::Bstr},
            {"header", Header, K::PropertyPut, {{"newVal", T::Bstr}}},
            {"footer", Footer, K::PropertyGet, {}, T::Bstr},
            {"footer", Footer, K::PropertyPut, {{"newVal", T::Bstr}}},
            {"marginLeft", MarginLeft, K::PropertyGet, {}, T::Long},
            {"marginLeft", MarginLeft, K::PropertyPut, {{"newVal", T::Long}}},
            {"marginBottom", MarginBottom, K::PropertyGet, {}, T::Long},
            {"marginBottom", MarginBottom, K::PropertyPut, {{"newVal", T::Long}}},
            {"marginTop", MarginTop, K::PropertyGet, {}, T::Long},
            {"marginTop", MarginTop, K::PropertyPut, {{"newVal", T::Long}}},
            {"marginRight", MarginRight, K::PropertyGet, {}, T::Long},
            {"marginRight", MarginRight, K::PropertyPut, {{"newVal", T::Long}}},
            {"printerName", PrinterName, K::PropertyGet, {}, T::Bstr},
            {"printerName", PrinterName, K::PropertyPut, {{"newVal", T::Bstr}}},
            {"pageWidth", PageWidth, K::PropertyGet, {}, T::Long},
            {"pageHeight", PageHeight, K::PropertyGet, {}, T::Long},
            {"doPostProcessing", DoPostProcessing, K::PropertyGet, {}, T::Long},
            {"doPostProcessing", DoPostProcessing, K::PropertyPut, {{"newVal", T::Long}}},
            {"scriptEnabled", ScriptEnabled, K::PropertyGet, {}, T::Bool},
            {"scriptEnabled", ScriptEnabled, K::PropertyPut, {{"newVal", T::Bool}}},
            {"makePageSetupCurrent", MakePageSetupCurrent, K::Method, {}},
        },
    };
    return desc;
}

// Each new object starts with a fresh Cconverter, so no page setup or error text is shared between
// objects.
ObjectRef createConverterObject() { return std::make_shared<ConverterObject>(); }

// engineOf is given the member pointer to the converter field, which lets it reach the Cconverter
// inside a ConverterObject.
Cconverter* converterOf(const ObjectRef& object) noexcept { return engineOf(object, &ConverterObject::converter); }

} // namespace ravenhost
