// Users: the account name, its security identifier, and the domain-controller look-up. Linux users
// map to the SID "S-1-22-1-<uid>" (the form Samba gives Unix users).
#pragma once

#include "platform/wintypes.h"

#include <string>
#include <sys/types.h>

constexpr LONG ERROR_NONE_MAPPED = 1332;
constexpr LONG RPC_S_SERVER_UNAVAILABLE = 1722;
constexpr DWORD NERR_Success = 0;
constexpr DWORD NERR_DCNotFound = 2453;

// The user this process runs as (real uid), or the caller a thread acts for (base/caller.h), from
// the password database. Empty with the last error
// set when the uid has no entry.
std::u16string userName();

// GetUserNameW: `*size` is the buffer's size in characters and receives the characters written
// including the NUL; too small a buffer fails with ERROR_INSUFFICIENT_BUFFER and `*size` = the size
// needed.
BOOL GetUserNameW(WCHAR* buffer, DWORD* size);

std::u16string sidStringForUid(uid_t uid);
// The SID of the user this process runs as.
std::u16string userSidString();

// NetGetDCName: there is no domain here, so NERR_DCNotFound and an empty name, unless the test
// configuration names a controller in RAVENQUILL_TEST_DOMAIN_CONTROLLER; then NERR_Success and that
// name in the "\\name" form.
DWORD getDomainControllerName(std::u16string& name);

// LookupAccountNameW: the SID text and domain (the host name) of a local account. `systemName` may
// be null or empty (this machine), this host's name, or the configured domain controller; any other
// system gives RPC_S_SERVER_UNAVAILABLE. An unknown account gives ERROR_NONE_MAPPED.
BOOL LookupAccountNameW(const WCHAR* systemName, const WCHAR* accountName, std::u16string& sid, std::u16string& domain);
