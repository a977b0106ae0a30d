/*
 * Keeps a per-thread last error code, maps errno values to Windows codes, and looks up the system
 * message text for a code. setLastError and getLastError write and read the thread_local
 * lastError. lastErrorText passes that value to systemErrorText, which takes the text from
 * systemMessage and converts it to UTF-16. systemMessage searches the errorTexts table and falls
 * back once for an HRESULT that wraps a Win32 code.
 */
#include "base/winerror.h"

#include "base/text.h"

#include <cerrno>

namespace {

// thread_local gives each thread its own code, starting at 0 (Success), so a code set on one
// thread is never seen by another.
thread_local uint32_t lastError = 0;

// One entry of the lookup table; text points at a string literal, which systemMessage copies into
// the string it returns.
struct ErrorText {
    uint32_t code;
    const char* text;
};

// The table is searched linearly in order, so the first entry with a given code wins and a second
// entry with the same code would never be reached. An explicit entry for an 0x8007xxxx HRESULT
// takes precedence over the fallback in systemMessage.
constexpr ErrorText errorTexts[] = {
    {winerr::Success, "The operation completed successfully."},
    {winerr::InvalidFunction, "Incorrect function."},
    {winerr::FileNotFound, "The system cannot find the file specified."},
    {winerr::PathNotFound, "The system cannot find the path specified."},
    {winerr::AccessDenied, "Access is denied."},
    {winerr::InvalidHandle, "The handle is invalid."},
    {winerr::NotEnoughMemory, "Not enough memory resources are available to process this command."},
    {winerr::SharingViolation, "The process cannot access the file because it is being used by another process."},
    {winerr::NotSupported, "The request is not supported."},
    {winerr::FileExists, "The file exists."},
    {winerr::InvalidParameter, "The parameter is incorrect."},
    {winerr::InsufficientBuffer, "The data area passed to a system call is too small."},
    {winerr::AlreadyExists, "Cannot create a file when that file already exists."},
    {winerr::WaitTimeout, "The wait operation timed out."},
    {winerr::NoMoreItems, "No more data is available."},
    {winerr::Timeout, "This operation returned because the timeout period expired."},
    {winerr::DiskFull, "There is not enough space on the disk."},
    {winerr::OpenFailed, "The system cannot open the device or file specified."},
    {winerr::HandleDiskFull, "The disk is full."},
    {winerr::FilenameTooLong, "The filename or extension is too long."},
    {winerr::DirNotEmpty, "The directory is not empty."},
    {winerr::WriteFault, "The system cannot write to the specified device."},
    {winerr::ReadFault, "The system cannot read from the specified device."},
    {winerr::NotSameDevice, "The system cannot move the file to a different disk drive."},
    {winerr::CantResolveFilename, "The name of the file cannot be resolved by the system."},
    {winerr::NoneMapped, "No mapping between account names and security IDs was done."},
    {winerr::RpcServerUnavailable, "The RPC server is unavailable."},
    {winerr::DcNotFound, "Could not find domain controller for this domain."},
    {winerr::PrintCancelled, "Your file waiting to be printed was deleted."},
    {winerr::InvalidName, "The filename, directory name, or volume label syntax is incorrect."},
    {winerr::InvalidLevel, "The system call level is not correct."},
    {winerr::BadPathname, "The specified path is invalid."},
    {winerr::MoreData, "More data is available."},
    {winerr::NotOwner, "Attempt to release mutex not owned by caller."},
    {winerr::TooManyPosts, "Too many posts were made to a semaphore."},
    {winerr::InvalidAddress, "Attempt to access invalid address."},
    {winerr::BadDb, "The configuration registry database is corrupt."},
    {winerr::CantWrite, "The configuration registry key could not be written."},
    {winerr::KeyDeleted, "Illegal operation attempted on a registry key that has been marked for deletion."},
    {winerr::MappedAlignment, "The base address or the file offset specified does not have the proper alignment."},
    {winerr::NoAssociation, "No application is associated with the specified file for this operation."},
    {winerr::InvalidUserBuffer, "The supplied user buffer is not valid for the requested operation."},
    {winerr::InvalidPrinterName, "The printer name is invalid."},
    {winerr::PrinterAlreadyExists, "The printer already exists."},
    // The cryptography provider's codes, which the AES cipher reports.
    {0x80090003u, "Bad Key."},
    {0x80090005u, "Bad Data."},
    {0x80090020u, "An internal error occurred."},
    {0x80090027u, "The parameter is incorrect."},
    {0x80090028u, "The buffer supplied to a function was too small."},
    {0x8009002Bu, "The supplied buffers overlap incorrectly."},
    // The Internet functions' codes, which the HTTP client of the signing code reports.
    {12002u, "The operation timed out"},
    {12004u, "An internal error occurred in the Internet functions"},
    {12005u, "The URL is invalid"},
    {12006u, "The URL does not use a recognized protocol"},
    {12007u, "The server name or address could not be resolved"},
    {12029u, "A connection with the server could not be established"},
    {12030u, "The connection with the server was terminated abnormally"},
    {12031u, "The connection with the server was reset"},
    {12044u, "The server is requesting client authentication"},
    {12152u, "The server returned an invalid or unrecognized response"},
    {12157u, "An error occurred in the secure channel support"},
    // The COM and automation codes of the dispatch layer (HRESULTs).
    {0x80004001u, "Not implemented"},
    {0x80004002u, "No such interface supported"},
    {0x80004003u, "Invalid pointer"},
    {0x80004004u, "Operation aborted"},
    {0x80004005u, "Unspecified error"},
    {0x8000FFFFu, "Catastrophic failure"},
    {0x8007000Eu, "Not enough memory resources are available to complete this operation."},
    {0x80020001u, "Unknown interface."},
    {0x80020003u, "Member not found."},
    {0x80020004u, "Parameter not found."},
    {0x80020005u, "Type mismatch."},
    {0x80020006u, "Unknown name."},
    {0x80020007u, "No named arguments."},
    {0x80020008u, "Bad variable type."},
    {0x80020009u, "Exception occurred."},
    {0x8002000Au, "Out of present range."},
    {0x8002000Eu, "Invalid number of parameters."},
    {0x8002000Fu, "Parameter not optional."},
    {0x80040154u, "Class not registered"},
    {0x800401F3u, "Invalid class string"},
    {0x80080005u, "Server execution failed"},
    {0x80010108u, "The object invoked has disconnected from its clients."},
    // The service control manager's codes.
    {winerr::FailedServiceControllerConnect, "The service process could not connect to the service controller."},
    {winerr::ServiceDoesNotExist, "The specified service does not exist as an installed service."},
    {winerr::ServiceAlreadyRunning, "An instance of the service is already running."},
    {winerr::ServiceNotActive, "The service has not been started."},
    {winerr::ServiceExists, "The specified service already exists."},
    {winerr::ServiceRequestTimeout, "The service did not respond to the start or control request in a timely fashion."},
    {winerr::ServiceMarkedForDelete, "The specified service has been marked for deletion."},
    {winerr::InvalidAccountName, "The name provided is not a properly formed account name."},
    {winerr::NoSuchUser, "The specified account does not exist."},
    {winerr::NoSuchGroup, "The specified group does not exist."},
};

} // namespace

// Affects only the calling thread.
void setLastError(uint32_t code) noexcept { lastError = code; }

// Several errno values share one code, so the mapping cannot be reversed; errno 0 maps to Success.
uint32_t win32FromErrno(int error) noexcept
{
    switch (error) {
    case 0: return winerr::Success;
    case ENOENT: return winerr::FileNotFound;
    case ENOTDIR: return winerr::PathNotFound;
    // Permission, read-only and is-a-directory failures all report AccessDenied (5).
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return winerr::AccessDenied;
    case EBADF: return winerr::InvalidHandle;
    case ENOMEM: return winerr::NotEnoughMemory;
    case EBUSY:
    case ETXTBSY: return winerr::SharingViolation;
    case EEXIST: return winerr::FileExists;
    case EINVAL: return winerr::InvalidParameter;
    // A full disk and an exceeded quota both report DiskFull (112), not HandleDiskFull.
    case ENOSPC:
    case EDQUOT: return winerr::DiskFull;
    case ENAMETOOLONG: return winerr::FilenameTooLong;
    case ENOTEMPTY: return winerr::DirNotEmpty;
    case ETIMEDOUT: return winerr::Timeout;
    case ELOOP: return winerr::CantResolveFilename;
    default: return winerr::WriteFault;
    }
}
// The value last set on this thread, or 0 when none has been set.
uint32_t getLastError() noexcept { return lastError; }

// The table is tried first, and the FACILITY_WIN32 rule applies only on a miss. Example:
// 0x80070005 is not in the table, its high half is 0x8007 and its low half is 5, so the function
// recurses once and returns "Access is denied.". The low half must be nonzero, so 0x80070000 does
// not take the text for Success. The recursion is at most one level deep, because a 16-bit code
// never has 0x8007 as its high half.
std::string systemMessage(uint32_t code)
{
    for (const auto& e : errorTexts)
        if (e.code == code)
            return e.text;
    // An HRESULT that wraps a Win32 code (FACILITY_WIN32) has that code's text, as FormatMessage gives.
    if ((code & 0xFFFF0000u) == 0x80070000u && (code & 0xFFFFu) != 0)
        return systemMessage(code & 0xFFFFu);
    // An empty result means there is no text; systemErrorText substitutes its placeholder.
    return {};
}

// Example: a code with no entry, such as 0x80070000, yields "Error string not found" as UTF-16.
std::u16string systemErrorText(uint32_t code)
{
    const std::string text = systemMessage(code);
    return toWide(text.empty() ? "Error string not found" : text);
}

// Reads the calling thread's code at the moment of the call, so any call in between that sets a
// new code changes the text returned.
std::u16string lastErrorText()
{
    return systemErrorText(getLastError());
}
