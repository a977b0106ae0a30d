/*
 * Keeps a registry hive in SQLite: keys form a tree through their parent column with the root
 * always row 1, and values hang off keys; names are stored as given but matched on their folded
 * form, so look-ups ignore case. open makes the connection, and prepare configures it and creates
 * the tables. Every later operation runs inside transact, which serialises callers on the mutex,
 * counts write transactions and retries the whole body while the database is busy. listing caches
 * the ordered row ids that subkeyAt and valueAt index into, and reuses them while neither this
 * connection nor another has changed the database.
 */
#include "platform/registry/hive.h"

#include "base/text.h"
#include "platform/registry/regnames.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace registry {
namespace {

// How long SQLite itself waits on a lock before reporting busy, 30 s; the retry loops below start
// only after that.
constexpr int BusyTimeoutMs = 30000;
// A busy failure is retried this many times, so a statement or transaction is tried at most 21
// times.
constexpr int BusyRetries = 20;
// Keys walked at once (by several threads, or a walk nested in another) that keep their listing.
constexpr size_t MaxListings = 8;

// UNIQUE on the folded name keeps one key or value per case-insensitive name within its parent,
// and the AUTOINCREMENT seq gives values their enumeration order. The last statement adds root key
// 1 only when it is missing, so running the schema again changes nothing.
const char* const Schema = R"(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  fold TEXT NOT NULL,
  UNIQUE(parent, fold));
CREATE TABLE IF NOT EXISTS vals(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  fold TEXT NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  UNIQUE(key, fold));
CREATE INDEX IF NOT EXISTS vals_order ON vals(key, seq);
INSERT OR IGNORE INTO keys(id, parent, name, fold) VALUES(1, NULL, '', '');
)";

bool isBusy(int code) noexcept
{
    // With extended result codes on (see prepare) the low byte holds the primary code, so an
    // extended busy or locked code still counts as busy.
    int primary = code & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

std::string folded(std::u16string_view name)
{
    return toNarrow(foldName(name));
}

Value readValue(const Statement& st)
{
    Value v;
    v.name = toWide(st.text(0));
    v.type = DWORD(st.integer(1));
    auto p = static_cast<const BYTE*>(st.blob(2));
    v.data.assign(p, p + st.blobSize(2));
    return v;
}

// Runs a statement that needs no transaction, retrying while the database is busy.
void executeRetrying(sqlite3* db, const char* sql)
{
    // Attempts 0 to 20 with 10 ms between them; the last busy failure, or any other failure, is
    // rethrown.
    for (int attempt = 0;; ++attempt) {
        try {
            execute(db, sql);
            return;
        } catch (const SqlError& e) {
            if (!isBusy(e.code) || attempt == BusyRetries)
                throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

} // namespace

LONG win32FromSqlite(int code) noexcept
{
    switch (code & 0xFF) {
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return ERROR_ACCESS_DENIED;
    case SQLITE_NOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case SQLITE_CANTOPEN:
        return ERROR_FILE_NOT_FOUND;
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return ERROR_CANTWRITE;
    default:
        return ERROR_BADDB;
    }
}

std::shared_ptr<Hive> Hive::open(const std::string& path, bool create, LONG& error)
{
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A file that cannot be created, for example because its folder is not writable, is
        // reported as access denied rather than not found; the connection SQLite may have
        // allocated is closed either way.
        error = rc == SQLITE_CANTOPEN && create ? ERROR_ACCESS_DENIED : win32FromSqlite(rc);
        sqlite3_close(db);
        return nullptr;
    }
    std::shared_ptr<Hive> hive(new Hive(db));
    try {
        // On failure the shared_ptr's destructor closes the connection.
        hive->prepare();
    } catch (const SqlError& e) {
        error = win32FromSqlite(e.code);
        return nullptr;
    }
    error = ERROR_SUCCESS;
    return hive;
}

void Hive::prepare()
{
    sqlite3_busy_timeout(db_, BusyTimeoutMs);
    sqlite3_extended_result_codes(db_, 1);
    // SQLite opens a file this user may not write read-only instead of failing.
    readOnly_ = sqlite3_db_readonly(db_, "main") == 1;
    // Foreign keys are off for each new connection, and the cascading deletes of deleteKey and
    // clearKey depend on them, so this runs even for a read-only file.
    execute(db_, "PRAGMA foreign_keys=ON");
    if (readOnly_)
        return;
    // Changing the journal mode takes a lock of its own outside any transaction, hence the
    // retrying helper; a read-only connection skips this step and the schema.
    executeRetrying(db_, "PRAGMA journal_mode=WAL");
    execute(db_, "PRAGMA synchronous=NORMAL");
    // Creating the tables inside a write transaction stops two processes making the same new file
    // from both creating them; a failure becomes SqlError, so open returns null.
    LONG rc = transact(true, [this] {
        execute(db_, Schema);
        return ERROR_SUCCESS;
    });
    if (rc != ERROR_SUCCESS)
        throw SqlError{SQLITE_ERROR};
}

Hive::~Hive()
{
    sqlite3_close(db_);
}

LONG Hive::transact(bool write, const std::function<LONG()>& body)
{
    std::lock_guard lock(mutex_);
    // Counted when the transaction ends, however it ends: a listing read inside it is stale after.
    struct CountWrite {
        uint64_t& writes;
        bool write;
        // Runs when the loop is left by a return or by an exception, so writes_ grows once per
        // call, not once per attempt.
        ~CountWrite() { writes += write ? 1 : 0; }
    } countWrite{writes_, write};
    for (int attempt = 0;; ++attempt) {
        try {
            // IMMEDIATE takes the write lock before the body reads anything. When the database is
            // busy the body may run several times, so it must set its outputs afresh on each run;
            // a non-success code rolls back and is returned without a retry.
            execute(db_, write ? "BEGIN IMMEDIATE" : "BEGIN");
            LONG rc = body();
            execute(db_, rc == ERROR_SUCCESS ? "COMMIT" : "ROLLBACK");
            return rc;
        } catch (const SqlError& e) {
            // Autocommit off means a transaction is still open, and it must be rolled back before
            // the next BEGIN on this connection.
            if (!sqlite3_get_autocommit(db_))
                sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            if (!isBusy(e.code) || attempt == BusyRetries)
                throw;
        } catch (...) {
            if (!sqlite3_get_autocommit(db_))
                sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
        // The pause grows by 5 ms per attempt: 5 ms after the first, 100 ms after the twentieth,
        // about 1.05 s in all.
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + 5 * attempt));
    }
}

bool Hive::keyExists(int64_t id)
{
    Statement st(db_, "SELECT 1 FROM keys WHERE id = ?");
    st.bind(1, id);
    return st.step();
}

std::optional<int64_t> Hive::findKey(int64_t base, const std::vector<std::u16string>& names)
{
    Statement st(db_, "SELECT id FROM keys WHERE parent = ? AND fold = ?");
    // Walks one level per name. An empty path returns `base` without checking that it exists, and
    // a missing level ends the walk with nullopt.
    int64_t id = base;
    for (const auto& name : names) {
        st.reset();
        st.bind(1, id).bind(2, folded(name));
        if (!st.step())
            return std::nullopt;
        id = st.integer(0);
    }
    return id;
}

int64_t Hive::createKey(int64_t base, const std::vector<std::u16string>& names, bool& created)
{
    Statement find(db_, "SELECT id FROM keys WHERE parent = ? AND fold = ?");
    Statement insert(db_, "INSERT INTO keys(parent, name, fold) VALUES(?, ?, ?)");
    int64_t id = base;
    // `created` is set again at each level, so it reports only the last name: for A\B with A
    // present and B new it is true, and with both present it is false.
    created = false;
    for (const auto& name : names) {
        std::string fold = folded(name);
        find.reset();
        find.bind(1, id).bind(2, fold);
        if (find.step()) {
            id = find.integer(0);
            created = false;
            continue;
        }
        insert.reset();
        // The name is stored as given for display, while fold carries the case-insensitive match.
        insert.bind(1, id).bind(2, toNarrow(name)).bind(3, fold);
        insert.run();
        // The row id of this insert becomes the parent for the next level.
        id = sqlite3_last_insert_rowid(db_);
        created = true;
    }
    return id;
}

bool Hive::hasSubkeys(int64_t id)
{
    Statement st(db_, "SELECT 1 FROM keys WHERE parent = ? LIMIT 1");
    st.bind(1, id);
    return st.step();
}

void Hive::deleteKey(int64_t id)
{
    // The foreign keys cascade to subkeys and values.
    Statement st(db_, "DELETE FROM keys WHERE id = ?");
    st.bind(1, id).run();
}

void Hive::clearKey(int64_t id)
{
    // Deleting the direct subkeys cascades through the foreign keys to their subkeys and values;
    // the key's own values need the second statement.
    Statement keys(db_, "DELETE FROM keys WHERE parent = ?");
    keys.bind(1, id).run();
    Statement vals(db_, "DELETE FROM vals WHERE key = ?");
    vals.bind(1, id).run();
}

const std::vector<int64_t>& Hive::listing(int64_t key, bool values)
{
    // data_version changes when another connection (another process) commits; writes_ counts this
    // connection's own changes. Both unchanged: the database is as it was when the listing was read.
    Statement version(db_, "PRAGMA data_version");
    version.step();
    const int64_t dataVersion = version.integer(0);
    auto it = std::find_if(listings_.begin(), listings_.end(),
                           [&](const Listing& l) { return l.key == key && l.values == values; });
    if (it != listings_.end()) {
        // A cached listing is reused only when neither counter has moved; a stale one is dropped
        // and read again.
        if (it->dataVersion == dataVersion && it->writes == writes_) {
            // The hit moves to the back, which marks it as the most recently used.
            std::rotate(it, it + 1, listings_.end());
            return listings_.back().rows;
        }
        listings_.erase(it);
    }
    // When all 8 slots are full, the least recently used listing, at the front, gives way.
    if (listings_.size() == MaxListings)
        listings_.erase(listings_.begin());
    Listing fresh{key, values, dataVersion, writes_, {}};
    // Subkeys come in folded-name order, values in the order they were first added (seq).
    Statement st(db_, values ? "SELECT seq FROM vals WHERE key = ? ORDER BY seq"
                             : "SELECT id FROM keys WHERE parent = ? ORDER BY fold");
    st.bind(1, key);
    while (st.step())
        fresh.rows.push_back(st.integer(0));
    listings_.push_back(std::move(fresh));
    // The reference points into listings_, and the next listing call may invalidate it, so callers
    // must index into it at once.
    return listings_.back().rows;
}

std::optional<std::u16string> Hive::subkeyAt(int64_t id, DWORD index)
{
    const std::vector<int64_t>& rows = listing(id, false);
    // An index past the end gives nullopt, which the enumeration functions turn into
    // ERROR_NO_MORE_ITEMS.
    if (index >= rows.size())
        return std::nullopt;
    Statement st(db_, "SELECT name FROM keys WHERE id = ?");
    st.bind(1, rows[index]);
    if (!st.step())
        return std::nullopt;
    return toWide(st.text(0));
}

std::optional<Value> Hive::queryValue(int64_t key, std::u16string_view name)
{
    Statement st(db_, "SELECT name, type, data FROM vals WHERE key = ? AND fold = ?");
    st.bind(1, key).bind(2, folded(name));
    if (!st.step())
        return std::nullopt;
    return readValue(st);
}

void Hive::setValue(int64_t key, std::u16string_view name, DWORD type, const BYTE* data, size_t size)
{
    // An update keeps the value's place in the enumeration order, as Windows does.
    Statement st(db_, "INSERT INTO vals(key, name, fold, type, data) VALUES(?, ?, ?, ?, ?) "
                      "ON CONFLICT(key, fold) DO UPDATE SET type = excluded.type, data = excluded.data");
    // On a conflict only type and data change, so the stored name keeps the case it was first
    // written with: setting "Foo" and then "FOO" leaves "Foo".
    st.bind(1, key).bind(2, toNarrow(name)).bind(3, folded(name)).bind(4, int64_t(type)).bindBlob(5, data, size);
    st.run();
}

bool Hive::deleteValue(int64_t key, std::u16string_view name)
{
    Statement st(db_, "DELETE FROM vals WHERE key = ? AND fold = ?");
    st.bind(1, key).bind(2, folded(name)).run();
    // sqlite3_changes counts the rows of the DELETE just run; 0 means there was no value of that
    // name.
    return sqlite3_changes(db_) > 0;
}

std::optional<Value> Hive::valueAt(int64_t key, DWORD index)
{
    // The rows here are seq numbers, looked up below by primary key.
    const std::vector<int64_t>& rows = listing(key, true);
    if (index >= rows.size())
        return std::nullopt;
    Statement st(db_, "SELECT name, type, data FROM vals WHERE seq = ?");
    st.bind(1, rows[index]);
    if (!st.step())
        return std::nullopt;
    return readValue(st);
}

} // namespace registry
