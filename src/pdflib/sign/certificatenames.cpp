// The texts taken from a certificate: display name, distinguished name, expiry, OCSP and time-stamp
// server URLs.
#include "base/diag.h"
#include "base/ex.h"
#include "base/text.h"
#include "base/winerror.h"
#include "pdflib/sign/asnnode.h"
#include "pdflib/sign/certificate.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>

namespace {
constexpr const char* kStem = "certificate";

std::string entryText(const X509_NAME_ENTRY* entry)
{
    unsigned char* utf8 = nullptr;
    // ASN1_STRING_to_UTF8 allocates the converted text and returns its length, negative on
    // failure; a failed or empty conversion gives "".
    const int size = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
    std::string text = size > 0 ? std::string(reinterpret_cast<char*>(utf8), static_cast<size_t>(size)) : std::string();
    OPENSSL_free(utf8);
    return text;
}

// The first value of an attribute in the subject, "" when absent.
std::string firstOf(const X509_NAME* name, int nid)
{
    // Searching from -1 starts at the first entry, so the earliest matching attribute wins.
    const int at = X509_NAME_get_index_by_NID(name, nid, -1);
    return at < 0 ? std::string() : entryText(X509_NAME_get_entry(name, at));
}

// The keys Windows writes in X.500 name texts; any other attribute as "OID.<dotted>".
std::string keyOf(const ASN1_OBJECT* object)
{
    switch (OBJ_obj2nid(object)) {
    case NID_commonName: return "CN";
    case NID_organizationalUnitName: return "OU";
    case NID_organizationName: return "O";
    case NID_localityName: return "L";
    case NID_stateOrProvinceName: return "S";
    case NID_countryName: return "C";
    case NID_pkcs9_emailAddress: return "E";
    case NID_streetAddress: return "STREET";
    case NID_title: return "T";
    case NID_givenName: return "G";
    case NID_initials: return "I";
    case NID_surname: return "SN";
    case NID_domainComponent: return "DC";
    case NID_serialNumber: return "SERIALNUMBER";
    case NID_postalCode: return "PostalCode";
    default: break;
    }
    char dotted[128];
    // The flag 1 forces the dotted numeric form even for known objects; a longer text is cut to
    // fit the buffer.
    OBJ_obj2txt(dotted, sizeof dotted, object, 1);
    return std::string("OID.") + dotted;
}

void requireContext(const X509* context, const char* what)
{
    if (!context)
        throw Ex(kStem, 424, std::string("Must select certificate before calling ") + what);
}

// The DER value of an extension of the certificate, or null.
const ASN1_OCTET_STRING* extensionValue(X509* cert, const char* oid)
{
    // The flag 1 accepts only dotted numbers; the object is freed at once, since only the
    // extension's position is needed.
    ASN1_OBJECT* object = OBJ_txt2obj(oid, 1);
    const int at = object ? X509_get_ext_by_OBJ(cert, object, -1) : -1;
    ASN1_OBJECT_free(object);
    // The value points into the certificate, so it stays valid only as long as the certificate
    // does.
    return at < 0 ? nullptr : X509_EXTENSION_get_data(X509_get_ext(cert, at));
}

std::string contentOf(const AsnNode* node)
{
    // The content bytes are copied as they are, without checking the item's type.
    return std::string(reinterpret_cast<const char*>(node->contentStart()), node->contentLength());
}
} // namespace

std::u16string Certificate::getName() const
{
    requireContext(context_, "getName()");
    const X509_NAME* subject = X509_get_subject_name(context_);
    // The simple display name: the common name, else the unit, the organisation, the e-mail address.
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
        const std::string value = firstOf(subject, nid);
        if (!value.empty())
            return toWide(value);
    }
    // When none of those is present, the first entry of the subject is used, whatever attribute it
    // holds.
    if (X509_NAME_entry_count(subject) > 0)
        return toWide(entryText(X509_NAME_get_entry(subject, 0)));
    throw Ex::fromSystemError(kStem, 436, "getName() not available from certificate", 0x80092004);
}

std::u16string Certificate::getDistinguishedName() const
{
    requireContext(context_, "getDistinguishedName()");
    const X509_NAME* subject = X509_get_subject_name(context_);
    const int count = X509_NAME_entry_count(subject);
    if (count == 0)
        throw Ex::fromSystemError(kStem, 436, "getDistinguishedName() not available from certificate", 0x80092004);
    // Most specific first, values unquoted; the members of one multi-valued RDN keep their order.
    std::string text;
    // Entries are walked from the last to the first; neighbouring entries with the same set number
    // form one RDN, found by stepping first back while the set number matches.
    int i = count - 1;
    while (i >= 0) {
        const int set = X509_NAME_ENTRY_set(X509_NAME_get_entry(subject, i));
        int first = i;
        while (first > 0 && X509_NAME_ENTRY_set(X509_NAME_get_entry(subject, first - 1)) == set)
            --first;
        for (int j = first; j <= i; ++j) {
            const X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, j);
            if (!text.empty())
                text += j == first ? ", " : " + ";
            text += keyOf(X509_NAME_ENTRY_get_object(entry)) + "=" + entryText(entry);
        }
        i = first - 1;
    }
    return toWide(text);
}

std::u16string Certificate::getExpiryCStr() const
{
    if (!context_)
        throw Ex(kStem, 509, "Must select certificate before calling getExpiryCStr()");
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm when{};
    // Checking the month range guards the kMonths lookup below.
    if (ASN1_TIME_to_tm(X509_get0_notAfter(context_), &when) != 1 || when.tm_mon < 0 || when.tm_mon > 11)
        throw Ex::fromSystemError(kStem, 512, "FileTimeToSystemTime", winerr::InvalidParameter);
    // The day has no leading zero, the month is the three-letter name from kMonths, and tm_year
    // counts years from 1900.
    return formatWString("%u %s %u", static_cast<unsigned>(when.tm_mday), kMonths[when.tm_mon],
                         static_cast<unsigned>(when.tm_year + 1900));
}

std::string Certificate::getOcspUrl() const
{
    if (!context_)
        return {};
    const ASN1_OCTET_STRING* value = extensionValue(context_, "1.3.6.1.5.5.7.1.1");
    if (!value)
        return {};
    try {
        // The extension's value is parsed as one DER item whose children are access descriptions;
        // only those with exactly two children, a method and a location, are looked at.
        AsnNode access(ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value)));
        for (size_t i = 0; i < access.childCount(); ++i) {
            const AsnNode* description = access.getChild(i);
            if (description->childCount() != 2)
                continue;
            const AsnNode* method = description->getChild(0);
            static const unsigned char kIdAdOcsp[] = {0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x30, 0x01};
            // A method matches when it is an OBJECT IDENTIFIER (tag 6) whose content equals
            // kIdAdOcsp byte for byte; the location's content bytes are returned as the URL.
            if (method->tagNumber() == 6 && method->contentLength() == sizeof kIdAdOcsp &&
                std::equal(kIdAdOcsp, kIdAdOcsp + sizeof kIdAdOcsp, method->contentStart()))
                return contentOf(description->getChild(1));
        }
    } catch (const Ex& e) {
        // A malformed extension is logged and treated as absent instead of being thrown to the
        // caller.
        outputDebugString(e.getMessage());
    }
    return {};
}

std::string Certificate::getTimestampUrl() const
{
    if (!context_)
        return {};
    const ASN1_OCTET_STRING* value = extensionValue(context_, "1.2.840.113583.1.1.9.1");
    if (!value)
        return {};
    try {
        AsnNode server(ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value)));
        // The second child's content is taken as the URL; getChild throws when there are fewer
        // than two children, which ends in the empty result below.
        return contentOf(server.getChild(1));
    } catch (const Ex& e) {
        outputDebugString(e.getMessage());
    }
    return {};
}
