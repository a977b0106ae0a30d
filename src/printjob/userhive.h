// The per-user registry hive: every per-user value of both programs lives below the key that
// openUserRegistryKey gives. Also the user's security identifier and the domain controller's name,
// looked up once per logon and shared between processes through the block "DomainControllerData".
#pragma once

#include "platform/registry/registry.h"

#include <string>

// An opened per-user key. It closes its keys when it goes.
class UserRegistryKey {
public:
    UserRegistryKey() = default;
    UserRegistryKey(HKEY key, HKEY root, DWORD disposition) : key_(key), root_(root), disposition_(disposition) {}
    ~UserRegistryKey() { reset(); }
    UserRegistryKey(UserRegistryKey&& other) noexcept;
    UserRegistryKey& operator=(UserRegistryKey&& other) noexcept;
    UserRegistryKey(const UserRegistryKey&) = delete;
    UserRegistryKey& operator=(const UserRegistryKey&) = delete;

    // The opened key; null when the open failed.
    HKEY key() const { return key_; }
    explicit operator bool() const { return key_ != nullptr; }
    // The root the key was opened below (the hive's key, or HKEY_CURRENT_USER); null on failure.
    HKEY root() const { return root_; }
    // REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY (0 on failure).
    DWORD disposition() const { return disposition_; }

private:
    void reset() noexcept;

    HKEY key_ = nullptr;
    HKEY root_ = nullptr;
    DWORD disposition_ = 0;
};

// Opens (or creates) `subKey` below the interactive user's hive with `access`; a null subKey gives
// the hive itself (disposition REG_OPENED_EXISTING_KEY).
UserRegistryKey openUserRegistryKey(REGSAM access, const char16_t* subKey);

// The user's security identifier in its textual form ("S-1-..."), looked up through the domain
// controller when there is one; empty on failure.
std::u16string getUserSidString();

// The domain controller's name ("\\name"), empty when there is none. Looked up by the first process of
// the machine that asks; the others wait up to 60 s for that look-up and then share its result.
std::u16string getDomainControllerName();

// Test switches. Without RegOpenCurrentUser the hive is found through the user's SID, unless the
// machine value Software\Ravenquill\DisableDomainControllerLookup exists (then HKEY_CURRENT_USER).
void setUserHiveWithoutOpenCurrentUser(bool without);
// Closes this process's view of the domain-controller block, so the next look-up opens it again
// (under the RAVENQUILL_ROOT then in force). Also sets the poll interval and the wait limit.
void resetDomainControllerBlock(DWORD pollMs = 876, DWORD waitLimitMs = 60000);
