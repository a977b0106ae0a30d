/*
 * Holds signature sizes, one per signer key or time-stamp server list, in a process-wide map
 * guarded by one mutex. Each public call takes the lock and first lets loadLocked parse the stored
 * "key;size;" text from the registry. Saves rewrite the whole text from the map, sorted by key.
 * Deleting the registry values and clearing memory are separate calls.
 */
#include "pdflib/sign/sizecache.h"

#include "base/text.h"
#include "pdflib/sign/certificate.h"
#include "platform/registry/regkey.h"

#include <charconv>
#include <map>
#include <mutex>
#include <vector>

namespace {

constexpr const char16_t* kKey = u"Software\\Ravenquill\\";

struct SizeCache {
    std::mutex guard;
    std::u16string text;
    std::map<std::u16string, int> sizes; // ordinal order of the UTF-16 keys
};

SizeCache& cache()
{
    static SizeCache c;
    return c;
}

// Runs under the caller's lock. An empty registry value leaves the text empty, so the next call
// reads the registry again. "a;10;b;7;" gives a=10 and b=7. A trailing unpaired field is skipped,
// digits that do not parse give 0, and a repeated key keeps its last size.
void loadLocked(SizeCache& c)
{
    if (!c.text.empty())
        return;
    const RegKey key(kKey, KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE);
    c.text = key.readString(u"certSizeCache");
    std::vector<std::u16string> fields;
    splitString(c.text, u';', fields, true);
    for (size_t i = 0; i + 1 < fields.size(); i += 2) {
        const std::string digits = toNarrow(fields[i + 1]);
        int size = 0;
        std::from_chars(digits.data(), digits.data() + digits.size(), size);
        c.sizes[fields[i]] = size;
    }
}

} // namespace

void loadCertSizeCache()
{
    SizeCache& c = cache();
    std::lock_guard lock(c.guard);
    loadLocked(c);
}

int cachedSignatureSize(const std::u16string& key)
{
    SizeCache& c = cache();
    std::lock_guard lock(c.guard);
    loadLocked(c);
    const auto it = c.sizes.find(key);
    return it == c.sizes.end() ? -1 : it->second;
}

void saveCertSizeCache(const std::u16string& key, int size)
{
    SizeCache& c = cache();
    std::lock_guard lock(c.guard);
    loadLocked(c);
    const auto it = c.sizes.find(key);
    // Sizes only grow: saving 5000 over a cached 6000 changes nothing and writes nothing.
    if (it != c.sizes.end() && it->second >= size)
        return;
    c.sizes[key] = size;
    std::u16string text;
    for (const auto& [k, v] : c.sizes)
        text += k + u";" + toWide(std::to_string(v)) + u";";
    c.text = text;
    const RegKey reg(kKey, KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE);
    // When the key cannot be opened, the map and text keep the new size for this process only. The
    // written length counts the terminating zero.
    if (reg.isOpen())
        RegSetValueExW(reg.key(), u"certSizeCache", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(char16_t)));
}

std::u16string signatureSizeKey(const Certificate& certificate, bool embedRevocation)
{
    return certificate.getThumbprint() + (embedRevocation ? u"-1" : u"-0");
}

void recordSignatureSize(const Certificate& certificate, bool embedRevocation, int size)
{
    saveCertSizeCache(signatureSizeKey(certificate, embedRevocation), size);
}

void recordTimestampSize(const std::string& urlList, int size)
{
    saveCertSizeCache(toWide(urlList), size);
}

void deleteCertSizeRegistryValues()
{
    const RegKey reg(kKey, KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE);
    if (!reg.isOpen())
        return;
    RegDeleteValueW(reg.key(), u"certSizeTS");
    RegDeleteValueW(reg.key(), u"certSizeCache");
}

void clearCertSizeCacheMemory()
{
    SizeCache& c = cache();
    std::lock_guard lock(c.guard);
    c.text.clear();
    c.sizes.clear();
}
