#pragma once

#include <cstdint>

struct sqlite3;

// The Windows error number of an SQLite result code, for the stand-ins kept in SQLite databases.
namespace Platform::Detail {

// With the connection, a write that failed for lack of space says so, whatever SQLite made of it.
uint32_t errorFromSqlite(int code, sqlite3* db = nullptr);

} // namespace Platform::Detail
