// A key of the current user's hive (HKEY_CURRENT_USER\<subKey>), created when missing; the engine
// and the subsystems keep their settings under "Software\Ravenquill\" through it. Every failure
// degrades to the default text or to false: a missing registry never stops the program.
#pragma once

#include "platform/registry/registry.h"

#include <string>

// A string value (REG_SZ or REG_EXPAND_SZ) of an open key, without its terminating NULs. False when
// the value is missing, holds another type or cannot be read; `text` is then left alone.
bool readStringValue(HKEY key, const char16_t* name, std::u16string& text);

class RegKey {
public:
    RegKey(const char16_t* subKey, REGSAM access) noexcept;
    ~RegKey() { close(); }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    RegKey(RegKey&& other) noexcept;
    RegKey& operator=(RegKey&& other) noexcept;

    void close() noexcept;

    // The default (when given, and not `buffer` itself) is copied into the buffer first, then the
    // value is read over it. `length` counts characters. True when the value was read or does not
    // exist (the buffer then holds the default); false when the key is not open or the read failed
    // (a value longer than the buffer included).
    bool queryValue(const char16_t* name, char16_t* buffer, DWORD length, const char16_t* defaultText) noexcept;

    // The value as text (without its terminating NULs), or the default when the key is not open or
    // the value is missing, not a string or unreadable.
    std::u16string readString(const char16_t* name, const std::u16string& defaultText = u"") const;

    HKEY key() const noexcept { return key_; }
    bool isOpen() const noexcept { return key_ != nullptr; }
    // REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY; 0 when the key could not be opened.
    DWORD disposition() const noexcept { return disposition_; }

private:
    DWORD disposition_ = 0;
    HKEY key_ = nullptr;
};
