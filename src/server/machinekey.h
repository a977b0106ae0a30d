// Ravenhost's machine-wide values under HKEY_LOCAL_MACHINE\Software\Ravenquill\: the web-service port
// a registration run leaves for later runs ("SDKPort") and the web service's log path ("logPath").
// When the key cannot be opened, every read and write is skipped silently.
#pragma once

#include "platform/registry/registry.h"

#include <optional>
#include <string>

namespace ravenhost {

inline constexpr const char16_t* kMachineKeyPath = u"Software\\Ravenquill\\";
inline constexpr const char16_t* kPortValue = u"SDKPort";
inline constexpr const char16_t* kLogPathValue = u"logPath";

class MachineKey {
public:
    // Opens the key, creating it when `create` is set (a run that only reads leaves no trace).
    MachineKey(REGSAM access, bool create) noexcept;
    ~MachineKey();
    MachineKey(const MachineKey&) = delete;
    MachineKey& operator=(const MachineKey&) = delete;

    bool isOpen() const noexcept { return key_ != nullptr; }
    void deleteValue(const char16_t* name) noexcept;
    void writeDword(const char16_t* name, DWORD value) noexcept;
    void writeString(const char16_t* name, const std::u16string& text) noexcept;
    // The value's own code: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND for a missing value, or the failure;
    // `value` is left alone unless the read succeeds.
    LONG readDword(const char16_t* name, DWORD& value) const noexcept;

private:
    HKEY key_ = nullptr;
};

} // namespace ravenhost
