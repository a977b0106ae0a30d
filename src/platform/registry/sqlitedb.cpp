/*
 * Prepares, binds, steps and reads SQLite statements, turning every error code into a thrown
 * SqlError that carries the connection's extended code. A caller prepares a Statement, binds its
 * parameters (1-based), steps through rows while reading columns (0-based), and may reset it to
 * run again. execute covers SQL that returns nothing.
 */
#include "platform/registry/sqlitedb.h"

namespace registry {

Statement::Statement(sqlite3* db, const char* sql) : db_(db)
{
    int rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
    if (rc != SQLITE_OK)
        throw SqlError{sqlite3_extended_errcode(db)};
}

Statement::~Statement()
{
    sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, int64_t value)
{
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK)
        throw SqlError{sqlite3_extended_errcode(db_)};
    return *this;
}

Statement& Statement::bind(int index, std::string_view text)
{
    // A non-null pointer even for "", which SQLite would otherwise store as NULL.
    const char* p = text.empty() ? "" : text.data();
    // SQLITE_TRANSIENT makes SQLite copy the text, so the view need not outlive the call.
    if (sqlite3_bind_text(stmt_, index, p, int(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
        throw SqlError{sqlite3_extended_errcode(db_)};
    return *this;
}

Statement& Statement::bindBlob(int index, const void* data, size_t size)
{
    // A zero-length zeroblob stores an empty blob rather than NULL.
    int rc = size == 0 ? sqlite3_bind_zeroblob(stmt_, index, 0)
                       : sqlite3_bind_blob64(stmt_, index, data, size, SQLITE_TRANSIENT);
    if (rc != SQLITE_OK)
        throw SqlError{sqlite3_extended_errcode(db_)};
    return *this;
}

bool Statement::step()
{
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    throw SqlError{sqlite3_extended_errcode(db_)};
}

void Statement::run()
{
    // Rows are stepped through and discarded until SQLITE_DONE.
    while (step()) {
    }
}

void Statement::reset()
{
    sqlite3_reset(stmt_);
    // Without clear_bindings, the previous run's values would stay bound to any parameter not
    // bound again.
    sqlite3_clear_bindings(stmt_);
}

int64_t Statement::integer(int column) const
{
    return sqlite3_column_int64(stmt_, column);
}

std::string Statement::text(int column) const
{
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    // column_text is called before column_bytes so the byte count matches the converted text.
    return p ? std::string(p, size_t(sqlite3_column_bytes(stmt_, column))) : std::string();
}

const void* Statement::blob(int column) const
{
    // The pointer stays valid only until the next step, reset or finalize.
    return sqlite3_column_blob(stmt_, column);
}

size_t Statement::blobSize(int column) const
{
    return size_t(sqlite3_column_bytes(stmt_, column));
}

void execute(sqlite3* db, const char* sql)
{
    // No callback is given, and SQLite's error message is discarded; only the code is thrown.
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        throw SqlError{sqlite3_extended_errcode(db)};
}

} // namespace registry
