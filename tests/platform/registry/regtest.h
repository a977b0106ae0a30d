// A private machine for each registry test: RAVENQUILL_ROOT points at a fresh temporary folder, and
// small helpers to set and read values.
#pragma once

#include "platform/registry/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

class RegistryRoot : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "rqreg.XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        setenv("RAVENQUILL_ROOT", root_.c_str(), 1);
        setRegistryMaxValueSize(REG_DEFAULT_MAX_VALUE_SIZE);
    }
    void TearDown() override
    {
        setRegistryMaxValueSize(REG_DEFAULT_MAX_VALUE_SIZE);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }

    std::string root_;
};

inline std::vector<BYTE> bytesOf(std::u16string_view text)
{
    auto p = reinterpret_cast<const BYTE*>(text.data());
    return {p, p + text.size() * 2};
}

// REG_SZ data the Windows way: the text and its NUL.
inline std::vector<BYTE> szBytes(std::u16string text)
{
    return bytesOf(std::u16string_view(text.c_str(), text.size() + 1));
}

inline LONG setValue(HKEY key, const char16_t* name, DWORD type, const std::vector<BYTE>& data)
{
    return RegSetValueExW(key, name, 0, type, data.data(), DWORD(data.size()));
}

// The value's type and bytes; empty bytes and type REG_NONE when the query fails (rc says why).
struct Queried {
    LONG rc;
    DWORD type;
    std::vector<BYTE> data;
};

inline Queried queryValue(HKEY key, const char16_t* name)
{
    Queried q{ERROR_SUCCESS, REG_NONE, {}};
    DWORD size = 0;
    q.rc = RegQueryValueExW(key, name, nullptr, &q.type, nullptr, &size);
    if (q.rc != ERROR_SUCCESS)
        return q;
    q.data.resize(size);
    q.rc = RegQueryValueExW(key, name, nullptr, &q.type, q.data.data(), &size);
    q.data.resize(size);
    return q;
}

// Creates (or opens) a key and closes it again, returning the disposition (0 on failure).
inline DWORD touchKey(HKEY root, const char16_t* path)
{
    HKEY key = nullptr;
    DWORD disposition = 0;
    if (RegCreateKeyExW(root, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition) != ERROR_SUCCESS)
        return 0;
    RegCloseKey(key);
    return disposition;
}
