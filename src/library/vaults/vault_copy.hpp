#pragma once
// Carrying rows and files from one vault to another. Two vaults may stand at different schema
// versions, so rows go column by column over the columns both tables have; every statement
// names the schema `main`, since an extra vault's connection may have the main vault attached.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/connection.hpp"

namespace ovik::library {

using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string, std::vector<std::uint8_t>>;

struct CopiedRow {
    std::vector<std::string> columns;
    std::vector<SqlValue> values;
};

std::vector<std::string> table_columns(db::Connection& conn, std::string_view table);
// The source's columns that the target's table also has, in the source's order.
std::vector<std::string> common_columns(db::Connection& source, db::Connection& target, std::string_view table);
// The row whose `id` is `id` (none or one), its values in the order of `columns`.
std::vector<CopiedRow> rows_by_id(db::Connection& conn, std::string_view table, const std::vector<std::string>& columns,
                                  std::string_view id);
void row_upsert(db::Connection& conn, std::string_view table, const CopiedRow& row);
void row_set_value(CopiedRow& row, std::string_view column, SqlValue value);
std::optional<std::string> row_text_value(const CopiedRow& row, std::string_view column);
bool row_exists(db::Connection& conn, std::string_view table, std::string_view id);

// What a move's file copies did to the target, so that a move failing before the target commits
// can put it back: files it created are removed, files it replaced get their bytes back.
class CopyLedger {
public:
    void created(std::string path) { created_.push_back(std::move(path)); }
    void replaced(std::string path, std::vector<std::uint8_t> bytes) { replaced_.emplace_back(std::move(path), std::move(bytes)); }
    // Failures ignored: nothing more can be done for the file.
    void undo() noexcept;
    // After the target committed nothing is taken back.
    void keep() noexcept;
    const std::vector<std::string>& created_paths() const { return created_; }

private:
    std::vector<std::string> created_;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> replaced_;
};

// Copies `source` to `target` and reads the copy back. A target that already holds the same
// bytes is left alone and not noted. The copy reaches its name by rename (never a torn file
// under a real name); it is flushed later, with all the others, by one sync of the file system.
void file_copy_verified(const std::string& source, const std::string& target, CopyLedger& ledger);

// The text after the last '/' or '\' (the whole path without one; empty when it ends with one).
std::string path_file_name(std::string_view path);
// The key with '/', '\' and ':' replaced by '_', and ".img".
std::string image_file_name(std::string_view key);

}  // namespace ovik::library
