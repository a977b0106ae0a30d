// A thin RAII layer over SQLite for the hives: prepared statements, and SqlError for any result
// that is not a row or the end of the rows.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace registry {

struct SqlError {
    int code; // the extended SQLite result code
};

class Statement {
public:
    Statement(sqlite3* db, const char* sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    Statement& bind(int index, int64_t value);
    Statement& bind(int index, std::string_view text);
    Statement& bindBlob(int index, const void* data, size_t size);

    // True for a row, false at the end.
    bool step();
    // Steps once and expects the end (for statements that return nothing).
    void run();
    // Ready to run again with new bindings.
    void reset();

    int64_t integer(int column) const;
    std::string text(int column) const;
    const void* blob(int column) const;
    size_t blobSize(int column) const;

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
};

// Runs SQL without results (pragmas, schema, BEGIN/COMMIT).
void execute(sqlite3* db, const char* sql);

} // namespace registry
