// The /Encrypt dictionary: reading it into a handler, and writing the one a handler stands for.
#include "base/ex.h"
#include "pdflib/model/pdfstring.h"
#include "pdflib/security/standardcrypt.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <utility>

namespace {

constexpr const char* kSrc = "pdfcrypt";

const Tok* entry(const Tok& dict, std::string_view key, const StandardPdfCrypt::Resolver& resolve)
{
    const Tok* value = dict.get(key);
    return value && resolve ? resolve(value) : value;
}

int intEntry(const Tok& dict, std::string_view key, const StandardPdfCrypt::Resolver& resolve)
{
    const Tok* value = entry(dict, key, resolve);
    return value && value->kind == TokNumber ? value->intValue : 0;
}

// /P is a signed 32-bit field, but some writers put its unsigned value (4294967292 for -4): read
// the whole number and keep its low 32 bits.
int permissionsOf(const Tok* value)
{
    if (!value || value->kind != TokNumber)
        return 0;
    std::string_view text = value->textView();
    if (text.empty())
        return value->intValue;
    if (text.front() == '+')
        text.remove_prefix(1);
    long long v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return static_cast<int>(static_cast<uint32_t>(static_cast<unsigned long long>(v)));
}

// The bytes of a string value of exactly 32 bytes; false for anything else.
bool readKeyEntry(const Tok* value, unsigned char out[32])
{
    if (!value || value->kind != TokString)
        return false;
    const std::string bytes = PdfString::decode(value->textView());
    if (bytes.size() != 32)
        return false;
    std::memcpy(out, bytes.data(), 32);
    return true;
}

TokPtr hexStringTok(std::string_view bytes)
{
    auto t = std::make_unique<Tok>(TokString);
    t->setText(bytesToHexString(bytes));
    return t;
}

// Dictionary pairs in the order they are to be written (the value writer writes the last added
// pair first).
class DictBuilder {
public:
    void add(std::string_view key, TokPtr value) { pairs_.emplace_back(std::string(key), std::move(value)); }
    TokPtr build()
    {
        auto dict = std::make_unique<Tok>(TokDict);
        for (auto it = pairs_.rbegin(); it != pairs_.rend(); ++it)
            dict->add(it->first, std::move(it->second));
        pairs_.clear();
        return dict;
    }

private:
    std::vector<std::pair<std::string, TokPtr>> pairs_;
};

} // namespace

std::unique_ptr<StandardPdfCrypt> StandardPdfCrypt::readEncryptDict(const Tok* encryptDict, std::string_view firstId,
                                                                    const Resolver& resolve)
{
    const Tok* dict = encryptDict && resolve ? resolve(encryptDict) : encryptDict;
    if (!dict || dict->kind != TokDict)
        throw Ex(kSrc, 876, "expected encryption dictionary object");
    const Tok* filter = entry(*dict, "/Filter", resolve);
    if (!filter || !filter->isName("/Standard"))
        throw Ex(kSrc, 881, "Encrypted with an unsupported security handler");

    std::unique_ptr<StandardPdfCrypt> h(new StandardPdfCrypt());
    h->version_ = intEntry(*dict, "/V", resolve);
    h->revision_ = intEntry(*dict, "/R", resolve);
    const Tok* lengthTok = entry(*dict, "/Length", resolve);
    int length = lengthTok && lengthTok->kind == TokNumber ? lengthTok->intValue : -1;
    // A /Length that is missing (a misspelt key), no whole number of bytes, or out of every range
    // says nothing: the revision's own length holds (40 bits for revision 2, 128 above), as other
    // readers take it.
    if (length % 8 != 0 || length < 40 || length > 256)
        length = h->revision_ == 2 ? 40 : 128;
    if (length != 40 && length != 128 && length != 256)
        throw Ex(kSrc, 892, "Encrypted with unsuported algo");
    h->keyLength_ = length / 8;
    if (const Tok* em = entry(*dict, "/EncryptMetadata", resolve); em && em->kind == TokBoolean)
        h->encryptMetadata_ = em->intValue != 0;

    if (h->version_ == 4 || h->version_ == 5) {
        const Tok* cf = entry(*dict, "/CF", resolve);
        if (!cf || cf->kind != TokDict)
            throw Ex(kSrc, __LINE__, "Expected encryption /CF dictionary");
        auto identity = std::make_unique<CryptFilter>();
        identity->name = "/Identity";
        h->cryptFilters_.push_back(std::move(identity));
        // The parser keeps a dictionary's pairs last to first: walk them back into file order.
        for (int i = cf->count() - 1; i >= 0; --i)
            h->readCryptFilter(*cf, i, resolve);
        auto pick = [&](std::string_view key, bool identityWhenAbsent) -> const CryptFilter* {
            const Tok* name = entry(*dict, key, resolve);
            if (!name || name->kind != TokName)
                return identityWhenAbsent ? h->cryptFilters_.front().get() : nullptr;
            return h->findCryptFilter(name->textView());
        };
        h->streamFilter_ = pick("/StmF", true);
        h->stringFilter_ = pick("/StrF", true);
        h->embeddedFileFilter_ = pick("/EFF", false);
        // Without a top-level /Length the key is as long as the filters say, else 128 bits (40 bits,
        // the default of older revisions, would cut the key of every crypt filter file).
        if (!lengthTok) {
            int bytes = h->streamFilter_ ? h->streamFilter_->keyBytes() : 0;
            if (bytes == 0 && h->stringFilter_)
                bytes = h->stringFilter_->keyBytes();
            h->keyLength_ = bytes > 0 ? std::min(bytes, 32) : 16;
        }
    }

    if (h->version_ != 1 && h->version_ != 2 && h->version_ != 4 && h->version_ != 5)
        throw Ex(kSrc, 932, "Encrypted with an unsupported algorithm");
    h->permissions_ = permissionsOf(entry(*dict, "/P", resolve));
    // Revisions 5 and 6 (AES-256) have 48-byte entries and end here.
    if (!readKeyEntry(entry(*dict, "/O", resolve), h->ownerEntry_) ||
        !readKeyEntry(entry(*dict, "/U", resolve), h->userEntry_))
        throw Ex(kSrc, 946, "Expected keys in encrypted document");
    if (h->revision_ < 2 || h->revision_ > 4)
        throw Ex(kSrc, 477, "Unsupported security handler revision");
    h->documentId_.assign(firstId);
    // The key length is known before any password: a handler that no password opened yet still
    // keys objects with as many bytes as its dictionary says (and refuses what it cannot key).
    h->fileKeyLength_ = h->revision_ == 2 ? 5 : std::clamp(h->keyLength_, 1, static_cast<int>(sizeof h->fileKey_));
    return h;
}

void StandardPdfCrypt::readCryptFilter(const Tok& cf, int index, const Resolver& resolve)
{
    const Tok* key = cf.key(index);
    if (!key || key->kind != TokName)
        throw Ex(kSrc, 1078, "Expected encryption filter name string");
    const Tok* value = cf.item(index);
    if (value && resolve)
        value = resolve(value);
    if (!value || value->kind != TokDict)
        throw Ex(kSrc, 1082, "Expected named encryption filter dictionary");

    auto filter = std::make_unique<CryptFilter>();
    filter->name = key->toStdString();
    const Tok* cfm = entry(*value, "/CFM", resolve);
    if (cfm && cfm->kind == TokName) {
        if (cfm->equals("/V2"))
            filter->method = CryptFilter::Rc4;
        else if (cfm->equals("/AESV2") || cfm->equals("/AESV3"))
            filter->method = CryptFilter::Aes;
        else
            throw Ex(kSrc, 1093, "Unsupported named encryption filter /CFM value");
    }
    const Tok* event = entry(*value, "/AuthEvent", resolve);
    if (event && event->kind == TokName) {
        if (event->equals("/EFOpen"))
            filter->authEvent = CryptFilter::EFOpen;
        else if (!event->equals("/DocOpen"))
            throw Ex(kSrc, 1102, "Expected named encryption filter /AuthEvent");
    }
    filter->length = intEntry(*value, "/Length", resolve);
    cryptFilters_.push_back(std::move(filter));
}

const CryptFilter* StandardPdfCrypt::findCryptFilter(std::string_view name) const noexcept
{
    for (const auto& f : cryptFilters_)
        if (f->name == name)
            return f.get();
    return nullptr;
}

const char* StandardPdfCrypt::getEmbeddedFileFilterName() const noexcept
{
    if (version_ < 4 || !embeddedFileFilter_ || embeddedFileFilter_->method == CryptFilter::None)
        return nullptr;
    return embeddedFileFilter_->name.c_str();
}

TokPtr StandardPdfCrypt::writeEncryptDict()
{
    DictBuilder d;
    d.add("/Filter", Tok::newName("/Standard"));
    d.add("/V", Tok::newInteger(version_));
    d.add("/R", Tok::newInteger(revision_));
    // A version 1 dictionary without /Length means 40 bits: a longer key read from one (a damaged
    // /Length taken as the revision's own) must be written out, or the saved file no longer opens.
    if (version_ > 1 || keyLength_ != 5)
        d.add("/Length", Tok::newInteger(keyLength_ * 8));
    if (version_ > 3) {
        auto cf = std::make_unique<Tok>(TokDict);
        // Pairs go in last to first, so that they are written in filter order.
        for (auto it = cryptFilters_.rbegin(); it != cryptFilters_.rend(); ++it) {
            const CryptFilter& f = **it;
            if (f.name == "/Identity")
                continue;
            DictBuilder one;
            // A filter read without /Length is written without it: a /Length 0 would make readers
            // key it with nothing and refuse every password.
            if (f.length != 0)
                one.add("/Length", Tok::newInteger(f.length));
            if (f.authEvent == CryptFilter::EFOpen || f.authEvent == CryptFilter::DocOpen)
                one.add("/AuthEvent", Tok::newName(f.authEvent == CryptFilter::EFOpen ? "/EFOpen" : "/DocOpen"));
            if (f.method != CryptFilter::None)
                one.add("/CFM", Tok::newName(f.method == CryptFilter::Aes ? "/AESV2" : "/V2"));
            cf->add(f.name, one.build());
        }
        d.add("/CF", std::move(cf));
        if (stringFilter_)
            d.add("/StrF", Tok::newName(stringFilter_->name));
        if (streamFilter_)
            d.add("/StmF", Tok::newName(streamFilter_->name));
        if (embeddedFileFilter_)
            d.add("/EFF", Tok::newName(embeddedFileFilter_->name));
    }
    if (!encryptMetadata_)
        d.add("/EncryptMetadata", Tok::newBoolean(false));
    d.add("/O", hexStringTok(ownerEntry()));
    d.add("/U", hexStringTok(userEntry()));
    d.add("/P", Tok::newInteger(permissions_));
    return d.build();
}
