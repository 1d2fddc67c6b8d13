/*
 * Carries table rows and files between two vaults without assuming that their tables have the same
 * columns. A caller takes the shared columns, reads a row by them, changes single values such as a
 * path, and upserts the row into the target. File copies report to a ledger, which can take them
 * back until the move is committed. Table and column names are formatted into the SQL while values
 * are bound, so the names must come from the program or the schema.
 */
#include "library/vaults/vault_copy.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>
#include <sqlite3.h>

#include "core/atomic_write.hpp"
#include "core/error.hpp"
#include "core/file_read.hpp"
#include "core/utf8.hpp"

namespace fs = std::filesystem;

namespace ovik::library {

// Field 1 of each table_info row is the column's name. A table that does not exist gives no rows,
// so the result is empty and not an error.
std::vector<std::string> table_columns(db::Connection& conn, std::string_view table) {
    auto stmt = conn.prepare(fmt::format("PRAGMA main.table_info({})", table));
    std::vector<std::string> out;
    while (stmt.step()) out.push_back(stmt.get_text(1));
    return out;
}

// Source columns id, name, extra against target columns name, id give id, name. A column that only
// the target has is left to its default when the row is inserted.
std::vector<std::string> common_columns(db::Connection& source, db::Connection& target, std::string_view table) {
    const auto target_columns = table_columns(target, table);
    const std::unordered_set<std::string> in_target(target_columns.begin(), target_columns.end());
    std::vector<std::string> out;
    for (auto& c : table_columns(source, table))
        if (in_target.contains(c)) out.push_back(std::move(c));
    return out;
}

// `columns` must not be empty, or the SELECT has nothing to select and does not parse.
std::vector<CopiedRow> rows_by_id(db::Connection& conn, std::string_view table, const std::vector<std::string>& columns,
                                  std::string_view id) {
    std::string list;
    for (const auto& c : columns) list += (list.empty() ? "" : ",") + c;
    auto stmt = conn.prepare(fmt::format("SELECT {} FROM main.{} WHERE {}=?1", list, table, "id"));
    stmt.bind(1, id);
    std::vector<CopiedRow> out;
    while (stmt.step()) {
        CopiedRow row{columns, {}};
        for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
            // The type is asked for each stored value, since SQLite lets rows of one column hold
            // different types; each value is then bound in the target as the type it had.
            switch (stmt.column_type(i)) {
                case SQLITE_NULL: row.values.emplace_back(nullptr); break;
                case SQLITE_INTEGER: row.values.emplace_back(stmt.get_int64(i)); break;
                case SQLITE_FLOAT: row.values.emplace_back(stmt.get_double(i)); break;
                case SQLITE_BLOB: row.values.emplace_back(stmt.get_blob(i)); break;
                default: {
                    // Stored text the library reads back as text must be UTF-8 to be carried.
                    auto text = stmt.get_text(i);
                    if (!core::valid_utf8(text)) throw Error(fmt::format("a {} row holds text that is not UTF-8", table));
                    row.values.emplace_back(std::move(text));
                }
            }
        }
        out.push_back(std::move(row));
    }
    return out;
}

// Columns id, name, ts give slots ?1,?2,?3 and the update list name=excluded.name,ts=excluded.ts.
// On a conflict, columns the row does not carry keep the target's values. The row needs a column
// besides id, or the SET list would be empty.
void row_upsert(db::Connection& conn, std::string_view table, const CopiedRow& row) {
    std::string names, slots, updates;
    for (std::size_t i = 0; i < row.columns.size(); ++i) {
        const auto& c = row.columns[i];
        names += (i ? "," : "") + c;
        slots += fmt::format("{}?{}", i ? "," : "", i + 1);
        if (c != "id") updates += fmt::format("{}{}=excluded.{}", updates.empty() ? "" : ",", c, c);
    }
    auto stmt = conn.prepare(fmt::format("INSERT INTO main.{} ({}) VALUES ({}) ON CONFLICT(id) DO UPDATE SET {}", table,
                                         names, slots, updates));
    for (std::size_t i = 0; i < row.values.size(); ++i) {
        const int at = static_cast<int>(i + 1);
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) stmt.bind_blob(at, v);
                else stmt.bind(at, v);
            },
            row.values[i]);
    }
    stmt.run();
}

// A column the row does not carry is passed over silently, so a caller may set one that the two
// vaults do not share.
void row_set_value(CopiedRow& row, std::string_view column, SqlValue value) {
    for (std::size_t i = 0; i < row.columns.size(); ++i)
        if (row.columns[i] == column) {
            row.values[i] = std::move(value);
            return;
        }
}

// No value means either that the column is absent or that it holds something other than text, NULL
// included.
std::optional<std::string> row_text_value(const CopiedRow& row, std::string_view column) {
    for (std::size_t i = 0; i < row.columns.size(); ++i)
        if (row.columns[i] == column) {
            if (const auto* text = std::get_if<std::string>(&row.values[i])) return *text;
            return std::nullopt;
        }
    return std::nullopt;
}

bool row_exists(db::Connection& conn, std::string_view table, std::string_view id) {
    auto stmt = conn.prepare(fmt::format("SELECT 1 FROM main.{} WHERE id=?1", table));
    stmt.bind(1, id);
    return stmt.step();
}

// Each file is handled on its own, so one failure does not stop the rest. Both lists are empty
// afterwards, and a second call does nothing.
void CopyLedger::undo() noexcept {
    for (const auto& path : created_) {
        std::error_code ec;
        fs::remove(path, ec);
    }
    for (const auto& [path, bytes] : replaced_) {
        try {
            core::write_atomic(path, bytes);
        } catch (...) {
            std::cerr << "[vaults] a replaced file could not be put back: " << ovik::error_text(std::current_exception()) << "\n";
        }
    }
    keep();
}

void CopyLedger::keep() noexcept {
    created_.clear();
    replaced_.clear();
}

namespace {

// A new target on the source's own file system becomes a second name of the source's file: it
// holds the same bytes by construction, so nothing is read, written or compared, and deleting
// the source's name after the move frees no blocks. Every other case (an existing target, a
// symbolic link, another file system, one without hard links) is copied below.
bool linked_into_place(const std::string& source, const std::string& target, CopyLedger& ledger) {
    struct stat st {};
    // lstat looks at the name itself, so a symbolic link is not taken for a regular file and goes
    // to the byte copy, which reads through it.
    if (::lstat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    std::error_code ec;
    fs::create_directories(fs::path(target).parent_path(), ec);
    // link() fails when the target name exists, so an existing file is not overwritten here. Any
    // failure hands the file to the copy path.
    if (ec || ::link(source.c_str(), target.c_str()) != 0) return false;
    ledger.created(target);
    return true;
}

}  // namespace

void file_copy_verified(const std::string& source, const std::string& target, CopyLedger& ledger) {
    if (linked_into_place(source, target, ledger)) return;
    std::vector<std::uint8_t> bytes;
    if (int err = core::read_file_errno(source, bytes); err != 0)
        throw Error(fmt::format("{}: {}", source, os_error_text(err)));

    std::vector<std::uint8_t> present;
    const bool existed = core::read_file_errno(target, present) == 0;
    // Keeping this file out of the ledger means undo cannot delete something that was there before
    // the move.
    if (existed && present == bytes) return;

    std::error_code ec;
    fs::create_directories(fs::path(target).parent_path(), ec);
    if (ec) throw Error(os_error_text(ec));

    struct stat st {};
    // Keeps the read and write bits and drops the execute bits: 0755 becomes 0644. Without a
    // readable mode the copy is for its owner alone.
    const mode_t mode = ::stat(source.c_str(), &st) == 0 ? (st.st_mode & 0666) : 0600;
    try {
        core::write_atomic_unsynced(target, bytes, mode);
    } catch (const std::exception& e) {
        throw Error(fmt::format("{}: {}", target, e.what()));
    }
    // Noted before the read-back below, so that a copy found wrong there can still be taken back
    // by undo.
    if (existed) ledger.replaced(target, std::move(present));
    else ledger.created(target);

    std::vector<std::uint8_t> back;
    if (int err = core::read_file_errno(target, back); err != 0) throw Error(os_error_text(err));
    if (back != bytes) throw Error(fmt::format("{}: the copy does not match", target));
}

std::string path_file_name(std::string_view path) {
    const auto at = path.find_last_of("/\\");
    return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

// The key "a/b:c" gives "a_b_c.img". plan_move strips those last four characters to get from a
// stored name back to a key.
std::string image_file_name(std::string_view key) {
    std::string out(key);
    for (char& c : out)
        if (c == '/' || c == '\\' || c == ':') c = '_';
    return out + ".img";
}

}  // namespace ovik::library
