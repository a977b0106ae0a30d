/*
 * Checks that a file's MIME type comes from a registry key for its extension first, then from the
 * system table, and otherwise falls back to "application/unknown". OwnRoot points RAVENQUILL_ROOT
 * at a fresh temporary folder for the test's lifetime and restores the variable when it is
 * destroyed.
 */
#include "base/text.h"
#include "pdflib/doc/mimetypes.h"
#include "platform/registry/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

// A registry of its own for the test.
class OwnRoot {
public:
    OwnRoot()
    {
        char path[] = "/tmp/rq_mime_XXXXXX";
        folder_ = mkdtemp(path);
        if (const char* old = std::getenv("RAVENQUILL_ROOT"))
            saved_ = old;
        setenv("RAVENQUILL_ROOT", folder_.c_str(), 1);
    }
    ~OwnRoot()
    {
        // An empty saved value counts as unset, so a variable that was set to the empty string is
        // removed rather than restored.
        if (saved_.empty())
            unsetenv("RAVENQUILL_ROOT");
        else
            setenv("RAVENQUILL_ROOT", saved_.c_str(), 1);
        std::filesystem::remove_all(folder_);
    }

private:
    std::string folder_;
    std::string saved_;
};

} // namespace

TEST(MimeTypes, RegistryFirstThenSystemTableThenUnknown)
{
    OwnRoot root;
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, u".zzq", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::u16string type = u"application/x-zzq";
    // The size counts the terminating null: (17 + 1) * 2 = 36 bytes.
    ASSERT_EQ(RegSetValueExW(key, u"Content Type", 0, REG_SZ, reinterpret_cast<const BYTE*>(type.c_str()),
                             static_cast<DWORD>((type.size() + 1) * sizeof(char16_t))),
              ERROR_SUCCESS);
    RegCloseKey(key);

    // ".ZZQ" finds the ".zzq" key, so the extension match ignores case.
    EXPECT_EQ(rawMimeTypeForFile(u"invoice.ZZQ"), "application/x-zzq");
    // The same type comes back with "/" written as "#2F".
    EXPECT_EQ(mimeTypeForFile(u"invoice.zzq"), u"application#2Fx-zzq");
    // The xml check runs only when the system table has an entry for it.
    if (!systemMimeType("xml").empty()) {
        EXPECT_EQ(rawMimeTypeForFile(u"factur-x.xml"), systemMimeType("xml"));
    }
    EXPECT_EQ(rawMimeTypeForFile(u"nothing.unknownext"), "application/unknown");
}
