/*
 * Opens keys of the interactive user's registry hive: through RegOpenCurrentUser, or under the
 * test switch through HKEY_USERS and the user's SID, or through HKEY_CURRENT_USER. The keys are
 * wrapped in a move-only holder that closes them. Finding the SID may need the domain controller's
 * name, which is shared between processes through a small named shared-memory block. A state byte
 * claimed by compare-exchange decides which caller does the look-up, while the others poll for its
 * result. A per-process mutex guards this process's mapping handles and timings; the shared byte
 * is touched only with atomic operations.
 */
#include "printjob/userhive.h"

#include "base/text.h"
#include "base/winerror.h"
#include "platform/process/users.h"
#include "platform/sync/sync.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

namespace {

// Test switch read by openUserRegistryKey; atomic because any thread may set or read it.
std::atomic<bool> withoutOpenCurrentUser{false};

// The domain-controller block shared by the processes of one logon:
// byte 0 state (0 untouched, then kLooking, then kReady), byte 1 reserved, bytes 2..521 the name
// (UTF-16, at most 259 units and a NUL).
constexpr DWORD kBlockSize = 522;
constexpr size_t kNameOffset = 2;
constexpr size_t kNameMax = 259;
// State byte values; a newly created pagefile-backed mapping is zero-filled, so a fresh block
// starts untouched.
constexpr unsigned char kLooking = 'w';
constexpr unsigned char kReady = 'r';

struct DomainControllerBlock {
    std::mutex lock; // guards the fields below and `name`
    bool opened = false;
    HANDLE mapping = nullptr;
    unsigned char* view = nullptr;
    bool created = false;
    // Poll interval and wait limit, both replaced by resetDomainControllerBlock.
    DWORD pollMs = 876;
    DWORD waitLimitMs = 60000;
    std::u16string name; // the latest result of this process (at most 259 units)
};

DomainControllerBlock& block()
{
    static DomainControllerBlock instance;
    return instance;
}

std::u16string blockName()
{
    // From major version 5 on, the block lives in the session's "Local\" namespace.
    return osMajorVersion() >= 5 ? u"Local\\DomainControllerData" : u"DomainControllerData";
}

// Opens an existing block or creates a new (zeroed) one and maps it. Called with the lock held.
bool openBlock(DomainControllerBlock& b)
{
    if (b.opened)
        return true;
    const std::u16string name = blockName();
    bool created = false;
    // An existing block is opened first; a new one is created only when that fails.
    HANDLE mapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
    if (!mapping) {
        SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
        mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0, kBlockSize, name.c_str());
        if (!mapping)
            return false;
        // ERROR_ALREADY_EXISTS means another process created the block between the two calls, so
        // this one did not.
        created = getLastError() != static_cast<uint32_t>(ERROR_ALREADY_EXISTS);
    }
    void* view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0);
    if (!view) {
        CloseHandle(mapping);
        return false;
    }
    b.mapping = mapping;
    b.view = static_cast<unsigned char*>(view);
    b.created = created;
    b.opened = true;
    return true;
}

unsigned char loadState(const unsigned char* view)
{
    // Acquire pairs with the release in storeState: a reader that sees the ready state also sees
    // the name bytes written before it.
    return __atomic_load_n(view, __ATOMIC_ACQUIRE);
}

void storeState(unsigned char* view, unsigned char state)
{
    __atomic_store_n(view, state, __ATOMIC_RELEASE);
}

std::u16string storedName(const unsigned char* view)
{
    // One unit more than is copied, so the name always ends in NUL.
    char16_t name[kNameMax + 1] = {};
    std::memcpy(name, view + kNameOffset, kNameMax * sizeof(char16_t));
    return std::u16string(name);
}

// The look-up itself, by the process that found the block untouched.
void lookUp(unsigned char* view)
{
    // Clears the name area first, so a failed look-up leaves an empty name rather than an older
    // one.
    std::memset(view + kNameOffset, 0, (kNameMax + 1) * sizeof(char16_t));
    std::u16string name;
    if (::getDomainControllerName(name) == NERR_Success) {
        name.resize(std::min(name.size(), kNameMax));
        std::memcpy(view + kNameOffset, name.data(), name.size() * sizeof(char16_t));
    }
    // Ready is published after a failure too, so waiters take the empty result instead of waiting
    // out the limit.
    storeState(view, kReady);
}

// The number of sub-authorities of a SID text "S-1-<authority>-<sub>...", or -1 when it is none.
int subAuthorityCount(std::u16string_view sid)
{
    if (sid.size() < 4 || sid.substr(0, 4) != u"S-1-")
        return -1;
    int dashes = 0;
    // Counts the dashes after "S-1-": "S-1-5-21-1-2-3-1001" gives 5. Any character other than a
    // digit or "-" gives -1.
    for (char16_t c : sid.substr(4)) {
        if (c == u'-')
            ++dashes;
        else if (c < u'0' || c > u'9')
            return -1;
    }
    return dashes;
}

bool domainControllerLookupDisabled()
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Software\\Ravenquill", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    DWORD size = 0;
    // Only whether the value exists matters; its type and data are not read.
    const bool exists = RegQueryValueExW(key, u"DisableDomainControllerLookup", nullptr, nullptr, nullptr, &size)
                        == ERROR_SUCCESS;
    RegCloseKey(key);
    return exists;
}

} // namespace

UserRegistryKey::UserRegistryKey(UserRegistryKey&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)), root_(std::exchange(other.root_, nullptr)),
      disposition_(std::exchange(other.disposition_, 0))
{
}

UserRegistryKey& UserRegistryKey::operator=(UserRegistryKey&& other) noexcept
{
    if (this != &other) {
        reset();
        key_ = std::exchange(other.key_, nullptr);
        root_ = std::exchange(other.root_, nullptr);
        disposition_ = std::exchange(other.disposition_, 0);
    }
    return *this;
}

void UserRegistryKey::reset() noexcept
{
    if (key_)
        RegCloseKey(key_);
    // With a null subKey the root is stored as both handles, and it is closed only once.
    if (root_ && root_ != key_)
        RegCloseKey(root_);
    key_ = root_ = nullptr;
    disposition_ = 0;
}

UserRegistryKey openUserRegistryKey(REGSAM access, const char16_t* subKey)
{
    HKEY root = nullptr;
    if (!withoutOpenCurrentUser) {
        // KEY_CREATE_SUB_KEY is asked for first so that RegCreateKeyExW below can create keys; if
        // that is refused, the plain access is tried.
        if (RegOpenCurrentUser(access | KEY_CREATE_SUB_KEY, &root) != ERROR_SUCCESS
            && RegOpenCurrentUser(access, &root) != ERROR_SUCCESS)
            root = nullptr;
    } else if (domainControllerLookupDisabled()) {
        root = HKEY_CURRENT_USER;
    } else {
        const std::u16string sid = getUserSidString();
        if (sid.empty() || RegOpenKeyExW(HKEY_USERS, sid.c_str(), 0, access, &root) != ERROR_SUCCESS)
            root = nullptr;
    }
    if (!root)
        return {};
    if (!subKey)
        return UserRegistryKey(root, root, REG_OPENED_EXISTING_KEY);
    HKEY key = nullptr;
    DWORD disposition = 0;
    // Opens the key or creates it, reporting which in disposition; openPrinterKey depends on
    // REG_CREATED_NEW_KEY.
    if (RegCreateKeyExW(root, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &key, &disposition)
        != ERROR_SUCCESS) {
        // The root is closed here because the empty holder returned owns nothing.
        RegCloseKey(root);
        return {};
    }
    return UserRegistryKey(key, root, disposition);
}

std::u16string getUserSidString()
{
    char16_t buffer[260] = {};
    DWORD size = 260;
    std::u16string user;
    if (GetUserNameW(buffer, &size))
        user = buffer;
    else if (const char* name = std::getenv("USERNAME"))
        user = toWide(name);
    if (user.empty())
        return {};
    const std::u16string controller = getDomainControllerName();
    std::u16string sid;
    std::u16string domain;
    // An empty controller name passes null, which looks the account up on the local machine.
    if (!LookupAccountNameW(controller.empty() ? nullptr : controller.c_str(), user.c_str(), sid, domain))
        return {};
    const int subAuthorities = subAuthorityCount(sid);
    if (subAuthorities < 0) {
        setLastError(winerr::InvalidParameter);
        return {};
    }
    // The text buffer of 260 characters must hold the longest text the SID could have.
    if (24 * subAuthorities + 56 > 260) {
        setLastError(winerr::InsufficientBuffer);
        return {};
    }
    return sid;
}

std::u16string getDomainControllerName()
{
    DomainControllerBlock& b = block();
    unsigned char* view = nullptr;
    DWORD pollMs = 0;
    DWORD waitLimitMs = 0;
    {
        // Only the handles and timings are read under the lock; the waiting below happens outside
        // it, so other threads of this process are not blocked.
        std::lock_guard lock(b.lock);
        if (!openBlock(b))
            return {};
        view = b.view;
        pollMs = b.pollMs;
        waitLimitMs = b.waitLimitMs;
    }
    // Another process looking the name up is given up to the wait limit; a block found untouched is
    // claimed, so that of several processes (or threads) finding it so one does the look-up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitLimitMs);
    unsigned char state = loadState(view);
    while (state != kReady) {
        if (state == kLooking) {
            // Past the wait limit the loop ends with the state not ready, and the result is empty.
            if (std::chrono::steady_clock::now() >= deadline)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
            state = loadState(view);
            continue;
        }
        // A failed exchange writes the current state into `expected`, and the loop then examines
        // that state again.
        unsigned char expected = state;
        if (__atomic_compare_exchange_n(view, &expected, kLooking, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            lookUp(view);
            state = loadState(view);
            break;
        }
        state = expected;
    }
    std::u16string name = state == kReady ? storedName(view) : std::u16string();
    std::lock_guard lock(b.lock);
    // Keeps the latest result for this process.
    b.name = name;
    return name;
}

void setUserHiveWithoutOpenCurrentUser(bool without)
{
    withoutOpenCurrentUser = without;
}

void resetDomainControllerBlock(DWORD pollMs, DWORD waitLimitMs)
{
    DomainControllerBlock& b = block();
    std::lock_guard lock(b.lock);
    // Closes this process's handles. When no other process still holds the block it is discarded,
    // the next open creates a zeroed one, and the name is looked up again.
    if (b.opened) {
        UnmapViewOfFile(b.view);
        CloseHandle(b.mapping);
    }
    b.opened = false;
    b.view = nullptr;
    b.mapping = nullptr;
    b.created = false;
    b.pollMs = pollMs;
    b.waitLimitMs = waitLimitMs;
    b.name.clear();
}
