#pragma once
// How much free space the open vault's database holds, and giving it back by rebuilding the
// file (VACUUM of the main schema only; an attached home vault is never touched).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ovik::db {

class Connection;
class Db;

struct CompactInfo {
    std::uint64_t file_bytes = 0;
    std::uint64_t reclaim_bytes = 0;
    bool home_attached = false;
};

struct CompactResult {
    std::uint64_t before = 0;
    std::uint64_t after = 0;
};

// Free bytes on a folder's volume, or nothing when the system cannot tell.
using FreeBytesQuery = std::function<std::optional<std::uint64_t>(const std::filesystem::path&)>;

// The main database's file, or "the database has no file".
std::string db_file_path(Connection& conn);
// The file's size plus its -wal's; a missing file counts 0.
std::uint64_t db_bytes_on_disk(const std::string& path);
// The first column of "PRAGMA {name}" as an integer (or integer text).
std::int64_t pragma_integer(Connection& conn, std::string_view name);

// Under the Db lock: "db not initialized", "the database has no file" or the database's text.
CompactInfo db_compact_info(Db& db);
// Holds the Db lock throughout. Refuses with "space:{needed}:{free}" when the volume has less
// than the file's size plus 64 MiB free.
CompactResult db_compact(Db& db, const FreeBytesQuery& free_bytes);

}  // namespace ovik::db
