#pragma once

#include <cstdint>

// The Windows error number of an SQLite result code, for the stand-ins kept in SQLite databases.
namespace Platform::Detail {

uint32_t errorFromSqlite(int code);

} // namespace Platform::Detail
