// Windows-style error codes: the calling thread's last error and the system's text for a code.
#pragma once

#include <cstdint>
#include <string>

namespace winerr {
constexpr uint32_t Success = 0;
constexpr uint32_t FileNotFound = 2;
constexpr uint32_t PathNotFound = 3;
constexpr uint32_t AccessDenied = 5;
constexpr uint32_t InvalidHandle = 6;
constexpr uint32_t NotEnoughMemory = 8;
constexpr uint32_t SharingViolation = 32;
constexpr uint32_t FileExists = 80;
constexpr uint32_t InvalidParameter = 87;
constexpr uint32_t InsufficientBuffer = 122;
constexpr uint32_t AlreadyExists = 183;
constexpr uint32_t WaitTimeout = 258;
constexpr uint32_t NoMoreItems = 259;
constexpr uint32_t InvalidFunction = 1;
constexpr uint32_t NotSupported = 50;
constexpr uint32_t Timeout = 1460;
constexpr uint32_t DiskFull = 112;
constexpr uint32_t HandleDiskFull = 39;
constexpr uint32_t FilenameTooLong = 206;
constexpr uint32_t DirNotEmpty = 145;
constexpr uint32_t WriteFault = 29;
constexpr uint32_t ReadFault = 30;
constexpr uint32_t NotSameDevice = 17;
constexpr uint32_t CantResolveFilename = 1921;
constexpr uint32_t NoneMapped = 1332;
constexpr uint32_t RpcServerUnavailable = 1722;
constexpr uint32_t DcNotFound = 2453;
} // namespace winerr

// The Windows code closest to a POSIX errno value (WriteFault for one without a closer match).
uint32_t win32FromErrno(int error) noexcept;

// Only our platform layer sets it; it stays per thread, as on Windows.
void setLastError(uint32_t code) noexcept;
uint32_t getLastError() noexcept;

// The system text of a code, "Error string not found" when there is none. Returned by value, so it
// stays valid whatever other threads ask meanwhile.
std::u16string systemErrorText(uint32_t code);
std::u16string lastErrorText();

// The same text as UTF-8, empty when the code has no text (what FormatMessage leaves empty).
std::string systemMessage(uint32_t code);
