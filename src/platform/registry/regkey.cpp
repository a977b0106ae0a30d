/*
 * Wraps a current-user registry key as a movable, non-copyable RAII handle that closes itself on
 * destruction. Every read falls back to a caller's default rather than failing. readStringValue
 * sizes its buffer with one query and then reads, retrying while the value grows. readString
 * builds on readStringValue.
 */
#include "platform/registry/regkey.h"

#include <utility>
#include <vector>

RegKey::RegKey(const char16_t* subKey, REGSAM access) noexcept
{
    // Failure leaves the object closed, with disposition 0, so isOpen() and disposition() reflect
    // it.
    if (RegCreateKeyExW(HKEY_CURRENT_USER, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &key_,
                        &disposition_) != ERROR_SUCCESS) {
        key_ = nullptr;
        disposition_ = 0;
    }
}

RegKey::RegKey(RegKey&& other) noexcept
    : disposition_(std::exchange(other.disposition_, 0)), key_(std::exchange(other.key_, nullptr))
{
}

RegKey& RegKey::operator=(RegKey&& other) noexcept
{
    // Self-move must not close the handle it would then keep.
    if (this != &other) {
        close();
        disposition_ = std::exchange(other.disposition_, 0);
        key_ = std::exchange(other.key_, nullptr);
    }
    return *this;
}

void RegKey::close() noexcept
{
    if (key_) {
        RegCloseKey(key_);
        key_ = nullptr;
    }
}

bool RegKey::queryValue(const char16_t* name, char16_t* buffer, DWORD length, const char16_t* defaultText) noexcept
{
    if (!buffer || length == 0)
        return false;
    // The default is copied before the open check, so a closed key still leaves the default in the
    // buffer. The copy is truncated to length-1 characters to keep room for the NUL.
    if (defaultText && defaultText != buffer) {
        DWORD i = 0;
        for (; i + 1 < length && defaultText[i]; ++i)
            buffer[i] = defaultText[i];
        buffer[i] = 0;
    }
    if (!key_)
        return false;
    // RegQueryValueExW counts bytes; a char16_t is two bytes, so a length of 10 allows 20 bytes.
    DWORD bytes = length * 2;
    LONG rc = RegQueryValueExW(key_, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &bytes);
    if (rc == ERROR_SUCCESS) {
        // Data stored without its NUL still reads as a terminated string when there is room.
        if (bytes / 2 < length)
            buffer[bytes / 2] = 0;
        return true;
    }
    // A missing value counts as success because the buffer already holds the default.
    return rc == ERROR_FILE_NOT_FOUND;
}

bool readStringValue(HKEY key, const char16_t* name, std::u16string& text)
{
    DWORD type = 0;
    DWORD bytes = 0;
    if (!key || RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS
        || (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    // The extra character leaves room for a terminator. An odd byte count loses its last byte to
    // the division.
    std::vector<char16_t> buffer(bytes / 2 + 1);
    // The value may change between the two calls: ask again while it grows.
    for (;;) {
        bytes = DWORD(buffer.size() * 2);
        const LONG rc =
            RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &bytes);
        if (rc == ERROR_MORE_DATA) {
            buffer.resize(bytes / 2 + 1);
            continue;
        }
        if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
            return false;
        break;
    }
    // For example, u"ab\0" read as 6 bytes gives three characters; the loop below strips the NUL,
    // leaving "ab".
    std::u16string out(buffer.data(), bytes / 2);
    while (!out.empty() && out.back() == 0)
        out.pop_back();
    text = std::move(out);
    return true;
}

std::u16string RegKey::readString(const char16_t* name, const std::u16string& defaultText) const
{
    std::u16string text;
    return readStringValue(key_, name, text) ? text : defaultText;
}
