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
constexpr uint32_t OpenFailed = 110; // a caller named something that is not a regular file (a FIFO, a device, a folder)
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
constexpr uint32_t PrintCancelled = 63;
constexpr uint32_t InvalidName = 123;
constexpr uint32_t InvalidLevel = 124;
constexpr uint32_t BadPathname = 161;
constexpr uint32_t MoreData = 234;
constexpr uint32_t NotOwner = 288;
constexpr uint32_t TooManyPosts = 298;
constexpr uint32_t InvalidAddress = 487;
constexpr uint32_t BadDb = 1009;
constexpr uint32_t CantWrite = 1013;
constexpr uint32_t KeyDeleted = 1018;
constexpr uint32_t MappedAlignment = 1132;
constexpr uint32_t NoAssociation = 1155; // the shell: no application for the verb on this file type
constexpr uint32_t InvalidUserBuffer = 1784;
constexpr uint32_t InvalidPrinterName = 1801;
constexpr uint32_t PrinterAlreadyExists = 1802;
// The service control manager's codes.
constexpr uint32_t FailedServiceControllerConnect = 1063;
constexpr uint32_t ServiceDoesNotExist = 1060;
constexpr uint32_t ServiceAlreadyRunning = 1056;
constexpr uint32_t ServiceNotActive = 1062;
constexpr uint32_t ServiceExists = 1073;
constexpr uint32_t ServiceRequestTimeout = 1053;
constexpr uint32_t ServiceMarkedForDelete = 1072;
// Accounts: the group a service admits.
constexpr uint32_t InvalidAccountName = 1315;
constexpr uint32_t NoSuchUser = 1317;
constexpr uint32_t NoSuchGroup = 1319;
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

// The same text as UTF-8, empty when the code has no text (what FormatMessage leaves empty). Every
// code the platform layer, the cipher and the COM layer set has one; an HRESULT wrapping a Win32
// code (0x8007xxxx) has the Win32 code's text.
std::string systemMessage(uint32_t code);
