// The print spooler: the machine's printer table, each user's default printer, the printer-driver
// folder, device capabilities and print jobs. Printers live in the machine registry under
// "System\CurrentControlSet\Control\Print\Printers\<name>"; a user's default printer in the value
// "Device" of "Software\Microsoft\Windows NT\CurrentVersion\Windows" of that user's hive, as
// "<name>,winspool,<port>". A printer has no device of its own: printing a job runs the program of
// its driver with the job's bytes.
#pragma once

#include "platform/wintypes.h"

#include <cstddef>
#include <string>

constexpr LONG ERROR_INVALID_LEVEL = 124;
constexpr LONG ERROR_INVALID_PRINTER_NAME = 1801;
constexpr LONG ERROR_PRINTER_ALREADY_EXISTS = 1802;
constexpr LONG ERROR_PRINT_CANCELLED = 63;

// EnumPrintersW flags.
constexpr DWORD PRINTER_ENUM_DEFAULT = 0x00000001;
constexpr DWORD PRINTER_ENUM_LOCAL = 0x00000002;
constexpr DWORD PRINTER_ENUM_CONNECTIONS = 0x00000004;

constexpr DWORD PRINTER_ATTRIBUTE_DEFAULT = 0x00000004;
constexpr DWORD PRINTER_ATTRIBUTE_LOCAL = 0x00000040;

// The level-2 record of EnumPrintersW. The strings point into the caller's buffer, behind the
// records; the fields this layer has no value for are null or 0.
struct PRINTER_INFO_2W {
    WCHAR* pServerName;
    WCHAR* pPrinterName;
    WCHAR* pShareName;
    WCHAR* pPortName;
    WCHAR* pDriverName;
    WCHAR* pComment;
    WCHAR* pLocation;
    void* pDevMode;
    WCHAR* pSepFile;
    WCHAR* pPrintProcessor;
    WCHAR* pDatatype;
    WCHAR* pParameters;
    void* pSecurityDescriptor;
    DWORD Attributes;
    DWORD Priority;
    DWORD DefaultPriority;
    DWORD StartTime;
    DWORD UntilTime;
    DWORD Status;
    DWORD cJobs;
    DWORD AveragePPM;
};

// What installing a printer takes. The name must be 1 to 220 characters without "\" or ","; the
// paper size is in millimetres; `driverProgram` is the file (UTF-8) that renders its jobs:
// it is started as  driverProgram <printer name> <port> <document name> <spool file>
// with UTF-8 arguments, reads the job's bytes from the spool file and ends with 0 when it has
// finished with the job.
struct PrinterDefinition {
    std::u16string name;
    std::u16string driverName;
    std::u16string port;
    int paperWidthMm = 210;
    int paperHeightMm = 297;
    std::string driverProgram;
};

// Installs a printer (ERROR_PRINTER_ALREADY_EXISTS when one of that name, case ignored, exists).
// The first printer a user sees added while that user has no default printer becomes the default.
BOOL addPrinter(const PrinterDefinition& printer);
// Removes a printer; when it was the caller's default, the caller has no default printer afterwards.
BOOL deletePrinter(const WCHAR* name);

// On a thread acting for another account (base/caller.h), whose printer table and driver folder lie
// in that account's own state: adds the printers of the machine (read with the server's rights)
// that the account's state lacks, and the driver folder's files it lacks (the first one added
// becomes its default printer if it has none). What the account has already stays as it is. Does
// nothing on a thread acting as the process. False with the last error set when something could
// not be added.
bool shareMachinePrintersWithCaller();

// Flags PRINTER_ENUM_LOCAL and PRINTER_ENUM_CONNECTIONS list every printer (in alphabetical order,
// case ignored), PRINTER_ENUM_DEFAULT the caller's default alone. `name` must be null or empty.
// Only level 2. With a buffer too small (or null): FALSE, ERROR_INSUFFICIENT_BUFFER and *needed.
BOOL EnumPrintersW(DWORD flags, const WCHAR* name, DWORD level, BYTE* buffer, DWORD bufferSize, DWORD* needed,
                   DWORD* returned);

// The caller's default printer. *size counts characters with the NUL, in and out; too small a buffer
// fails with ERROR_INSUFFICIENT_BUFFER and *size = the size needed. No default: ERROR_FILE_NOT_FOUND.
BOOL GetDefaultPrinterW(WCHAR* buffer, DWORD* size);
// Makes an installed printer the caller's default; a null, empty or unknown name fails with
// ERROR_INVALID_PRINTER_NAME and changes nothing.
BOOL SetDefaultPrinterW(const WCHAR* printerName);

// The printer-driver folder "<root>/spool/drivers/w32x86" (created when missing), without a final
// "/". `server` and `environment` must be null; level 1 only. Sizes in bytes, as on Windows.
BOOL GetPrinterDriverDirectoryW(const WCHAR* server, const WCHAR* environment, DWORD level, BYTE* buffer,
                                DWORD bufferSize, DWORD* needed);
// The folder that the driver folder's version level names ("3" for the drivers of this system), created
// when missing: "<driver folder>/3". Empty when it cannot be made.
std::u16string printerDriverVersionFolder(std::u16string_view version);

// Device contexts of printers, for their capabilities only.
struct DeviceContextObject;
using HDC = DeviceContextObject*;
constexpr int HORZSIZE = 4; // paper width in mm
constexpr int VERTSIZE = 6; // paper height in mm

// A context for the printer named `device` (`driver` and `port` are ignored, `devMode` must be null);
// null with ERROR_INVALID_PRINTER_NAME when no such printer is installed.
HDC CreateDCW(const WCHAR* driver, const WCHAR* device, const WCHAR* port, const void* devMode);
// HORZSIZE and VERTSIZE give the printer's paper size in mm; other indexes give 0.
int GetDeviceCaps(HDC dc, int index);
BOOL DeleteDC(HDC dc);

// Prints one document: its bytes go to a spool file and the printer's driver program runs with it.
// Returns when the driver program has ended. FALSE with ERROR_INVALID_PRINTER_NAME for an unknown
// printer, the process error when the program cannot start, ERROR_PRINT_CANCELLED when it ends with
// another code than 0 (its code in *exitCode when given).
BOOL printDocument(const WCHAR* printerName, const WCHAR* documentName, const void* data, size_t size,
                   DWORD* exitCode = nullptr);

// Removes the spool files of jobs whose process has gone (killed before it could remove its own): a
// spool file carries the pid of the process that printed it, "<pid>-<n>.spl". Only files of the user
// this thread's file access runs as, in this machine's spool folder.
void removeAbandonedSpoolFiles();
