/*
 * Copies the database file to a sibling named after its schema version, then thins out the older
 * copies. The write-ahead log is folded in first so that the main file holds as much as possible,
 * and pruning starts once the file and its companions are copied, so a failed copy throws before
 * any older backup is deleted. Pruning finds backups by file name alone, which ties it to the
 * pattern used for writing them.
 */
#include "db/schema_backup.hpp"

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"
#include "db/connection.hpp"

namespace fs = std::filesystem;

namespace ovik::db {

std::string schema_backup_name(const std::string& db_path, std::int64_t version) {
    // schema_backups_prune spells out ".bak-v" for itself; changing the pattern here alone would
    // leave new backups unpruned.
    return fmt::format("{}.bak-v{}", db_path, version);
}

void schema_backup_take(Connection& conn, const std::string& db_path, std::int64_t version) {
    std::error_code ec;
    (void)fs::status(db_path, ec);
    if (ec) return;  // nothing on disk to copy (an in-memory or vanished file)

    try {
        conn.exec("PRAGMA wal_checkpoint(TRUNCATE);");
    } catch (const std::exception&) {
        // A failed checkpoint only means the copy carries a longer -wal beside it.
    }

    const std::string backup = schema_backup_name(db_path, version);
    // An earlier attempt from the same version may have left its copy here; without
    // overwrite_existing that file would make this copy fail.
    fs::copy_file(db_path, backup, fs::copy_options::overwrite_existing, ec);
    if (ec) throw Error(fmt::format("pre-migration backup failed: {}", os_error_text(ec)));

    for (const char* suffix : {"-wal", "-shm"}) {
        const std::string companion = db_path + suffix;
        std::error_code exists_ec;
        if (!fs::exists(companion, exists_ec)) continue;
        fs::copy_file(companion, backup + suffix, fs::copy_options::overwrite_existing, ec);
        if (ec) throw Error(fmt::format("pre-migration backup ({}) failed: {}", suffix, os_error_text(ec)));
    }

    fmt::print(stderr, "[db] backed up schema v{} to {} before migrating\n", version, backup);
    schema_backups_prune(db_path, version);
}

void schema_backups_prune(const std::string& db_path, std::int64_t version) {
    const fs::path path(db_path);
    if (!path.has_filename()) return;
    fs::path folder = path.parent_path();
    // A bare "vault.db" has an empty parent path, which cannot be listed.
    if (folder.empty()) folder = ".";
    const std::string prefix = path.filename().string() + ".bak-v";
    const std::string current = std::to_string(version);

    // (number, digit text) -> the files of that backup
    std::map<std::pair<std::uint64_t, std::string>, std::vector<fs::path>> groups;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!name.starts_with(prefix)) continue;
        std::string rest = name.substr(prefix.size());
        // "9-wal" and "9-shm" both become "9", so companions join their main file's group and are
        // kept or deleted with it.
        if (rest.size() >= 4 && (rest.ends_with("-wal") || rest.ends_with("-shm"))) rest.resize(rest.size() - 4);
        if (rest.empty()) continue;
        std::uint64_t number = 0;
        const auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), number);
        if (err != std::errc() || end != rest.data() + rest.size()) continue;  // not only digits, or too large
        if (rest.find_first_not_of("0123456789") != std::string::npos) continue;
        // The number leads the key so that 10 sorts above 9, which text order would reverse; the
        // digit text keeps "07" apart from "7".
        groups[{number, rest}].push_back(it->path());
    }

    int kept = 0;
    for (auto g = groups.rbegin(); g != groups.rend(); ++g) {
        // Skipped without counting, whatever its rank: with 3, 5, 7, 8, 9 and 12 on disk and
        // version 12, the loop keeps 9, 8, 7 and 5 and deletes 3.
        if (g->first.second == current) continue;  // the one just written
        if (kept < 4) {
            ++kept;
            continue;
        }
        for (const auto& file : g->second) {
            std::error_code rm;
            fs::remove(file, rm);
            if (rm) fmt::print(stderr, "[db] could not delete old backup {}: {}\n", file.string(), os_error_text(rm));
        }
    }
}

}  // namespace ovik::db
