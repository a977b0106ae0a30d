// One hive: a SQLite database of keys (a tree by parent id) and their values.
//
// Every operation runs inside Hive::transact. A write transaction starts with BEGIN IMMEDIATE, which
// takes the database's single write lock before anything is read, so what it reads (does this key
// exist?) stays true until its commit, in this process and in all others. WAL lets readers go on
// while one writer works; the busy time-out makes writers queue instead of failing.
#pragma once

#include "platform/registry/sqlitedb.h"
#include "platform/wintypes.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace registry {

constexpr int64_t RootKeyId = 1;

struct Value {
    std::u16string name;
    DWORD type = 0;
    std::vector<BYTE> data;
};

class Hive {
public:
    // Opens the database file (creating it and its tables when `create`). Null when it cannot be
    // opened; `error` then holds the Win32 code.
    static std::shared_ptr<Hive> open(const std::string& path, bool create, LONG& error);
    ~Hive();
    Hive(const Hive&) = delete;
    Hive& operator=(const Hive&) = delete;

    // True when this user may not write the file: every change is then ERROR_ACCESS_DENIED.
    bool readOnly() const noexcept { return readOnly_; }

    // Runs `body` in one transaction, committed when it returns ERROR_SUCCESS and rolled back
    // otherwise. A busy database (a checkpoint or recovery in another process outlasting the busy
    // time-out) retries the whole transaction. SqlError leaves here only for other failures.
    LONG transact(bool write, const std::function<LONG()>& body);

    // The operations below run inside transact.
    bool keyExists(int64_t id);
    std::optional<int64_t> findKey(int64_t base, const std::vector<std::u16string>& names);
    // Creates the missing keys of the path; `created` tells whether its last key was new.
    int64_t createKey(int64_t base, const std::vector<std::u16string>& names, bool& created);
    bool hasSubkeys(int64_t id);
    // The key, its subkeys and all their values.
    void deleteKey(int64_t id);
    // Its subkeys and values; the key stays.
    void clearKey(int64_t id);
    std::optional<std::u16string> subkeyAt(int64_t id, DWORD index);

    std::optional<Value> queryValue(int64_t key, std::u16string_view name);
    void setValue(int64_t key, std::u16string_view name, DWORD type, const BYTE* data, size_t size);
    bool deleteValue(int64_t key, std::u16string_view name);
    std::optional<Value> valueAt(int64_t key, DWORD index);

private:
    // The order of one key's subkeys or values (their row ids), read once and reused by the calls
    // that walk the key by index while the database stays as it was: one read of the order per
    // walk instead of one sort per index.
    struct Listing {
        int64_t key = 0;
        bool values = false;
        int64_t dataVersion = 0;
        uint64_t writes = 0;
        std::vector<int64_t> rows;
    };
    explicit Hive(sqlite3* db) : db_(db) {}
    void prepare();
    const std::vector<int64_t>& listing(int64_t key, bool values);

    sqlite3* db_;
    bool readOnly_ = false;
    std::mutex mutex_; // one transaction at a time on this connection
    uint64_t writes_ = 0; // write transactions on this connection, committed or not
    std::vector<Listing> listings_; // the few keys being walked now, the latest last
};

// The Win32 code for a SQLite failure.
LONG win32FromSqlite(int code) noexcept;

} // namespace registry
