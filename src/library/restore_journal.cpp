/*
 * Settles file changes that must agree with a database commit, in both directions. For a restore,
 * the journal lists the moves and the committed id decides whether they stand or are undone. For
 * synced batches, the rows of `restore_writes` list files still to be written or removed after the
 * commit. In both cases the record is dropped last, so an interrupted run can be repeated from the
 * start. restore_recover ties the two together and handles the owed writes first.
 */
#include "library/restore_journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/atomic_write.hpp"
#include "core/durable_step.hpp"
#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "core/path_facts.hpp"
#include "db/connection.hpp"
#include "media/image_store.hpp"

namespace ovik::library {
namespace {

namespace fs = std::filesystem;

// Without the table no id was ever recorded, so the restore counts as uncommitted.
bool committed(db::Connection& conn, const std::string& id) {
    if (!conn.table_exists("restore_commits")) return false;
    return conn.prepare("SELECT 1 FROM main.restore_commits WHERE id=?1").bind_all(id).step();
}

// A missing key or a wrong type throws, and restore_recover then keeps the staging folder.
CommitJournal journal_parse(const nlohmann::json& j) {
    CommitJournal out;
    out.id = j.at("id").get<std::string>();
    for (const auto& m : j.at("moves"))
        out.moves.push_back({m.at("dest").get<std::string>(), m.at("staged").get<std::string>(),
                             m.at("aside").get<std::string>(), m.at("existed").get<bool>()});
    for (const auto& t : j.at("thumbs")) out.thumbs.emplace_back(t.at(0).get<std::string>(), t.at(1).get<std::string>());
    return out;
}

// One move put back: the set-aside file over the destination, or the new file removed where
// the destination held none.
bool undo_one(const JournalMove& m) {
    try {
        // A set-aside file shows that the old file was moved away. If there is none and `existed`
        // is true, nothing is done: the old file was not moved yet, or is already back. That makes
        // a second undo harmless.
        if (core::entry_exists(m.aside)) {
            move_replacing(m.aside, m.dest);
        } else if (!m.existed) {
            std::error_code ec;
            // Removing a file that is not there sets no error, so a move that was never made
            // passes too.
            fs::remove(m.dest, ec);
            if (ec) return false;
        }
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[backup] could not put back %s: %s\n", m.dest.c_str(), e.what());
        return false;
    }
}

}  // namespace

void journal_write(const std::string& staging, const CommitJournal& journal) {
    nlohmann::json j = {{"id", journal.id}, {"moves", nlohmann::json::array()}, {"thumbs", nlohmann::json::array()}};
    for (const auto& m : journal.moves)
        j["moves"].push_back({{"dest", m.dest}, {"staged", m.staged}, {"aside", m.aside}, {"existed", m.existed}});
    for (const auto& [folder, key] : journal.thumbs) j["thumbs"].push_back({folder, key});
    core::write_atomic((fs::path(staging) / kCommitJournalName).string(), j.dump(), 0600);
}

void restore_commits_ensure(db::Connection& conn) {
    conn.exec("CREATE TABLE IF NOT EXISTS main.restore_commits (id TEXT PRIMARY KEY);");
}

void restore_writes_ensure(db::Connection& conn) {
    // Every synced batch asks: a statement prepared once answers quicker than one parsed anew.
    if (conn.table_exists("restore_writes")) return;
    conn.exec("CREATE TABLE IF NOT EXISTS main.restore_writes (dest TEXT PRIMARY KEY, bytes BLOB, thumb TEXT);");
}

void restore_write_owed(const std::string& dest, std::span<const std::uint8_t> bytes) {
    std::error_code ec;
    fs::create_directories(fs::path(dest).parent_path(), ec);
    if (ec) throw_os_error(ec);
    core::write_atomic(dest, bytes, 0600);
}

void restore_removal_owe(db::Connection& conn, const std::string& dest, const std::string& thumb) {
    restore_writes_ensure(conn);
    // `dest` is the primary key, so this replaces a write still owed for the same file. NULL bytes
    // mark the record as a removal.
    conn.prepare("INSERT OR REPLACE INTO main.restore_writes (dest, bytes, thumb) VALUES (?1, NULL, ?2)")
        .bind_all(dest, thumb)
        .run();
}

void restore_removal_do(db::Connection& conn, const std::string& dest, const std::string& thumb) {
    core::durable_step("remove file");
    std::error_code ec;
    fs::remove(dest, ec);
    if (ec) throw_os_error(ec);
    media::image_thumbs_remove(fs::path(dest).parent_path().string(), thumb);
    // The record goes only after the file and thumbnails, so a crash before this leaves it for
    // restore_writes_settle. The NULL test spares a record that holds bytes to write.
    conn.prepare("DELETE FROM main.restore_writes WHERE dest=?1 AND bytes IS NULL").bind_all(dest).run();
}

bool restore_writes_settle(db::Connection& conn) {
    try {
        if (!conn.table_exists("restore_writes")) return true;
        std::vector<std::pair<std::string, std::optional<std::string>>> thumbs;
        // Rows are carried out one by one while the thumbnails wait in a list. Repeating a row
        // after a crash does no harm: the same bytes are written again, or a missing file is
        // removed without error.
        for (auto st = conn.cached("SELECT dest, bytes, thumb FROM main.restore_writes"); st->step();) {
            const std::string dest = st->get_text(0);
            if (st->is_null(1)) {
                std::error_code ec;
                fs::remove(dest, ec);
                if (ec) throw_os_error(ec);
            } else {
                restore_write_owed(dest, st->get_blob(1));
            }
            thumbs.emplace_back(fs::path(dest).parent_path().string(), st->get_text_opt(2));
        }
        // Each row adds one entry, even with a NULL thumb, so an empty list means no rows and the
        // DELETE is skipped.
        if (thumbs.empty()) return true;
        for (const auto& [folder, key] : thumbs)
            if (key) media::image_thumbs_remove(folder, *key);
        restore_writes_clear(conn);
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[backup] could not finish writing the files of a synced batch: %s\n", e.what());
        return false;
    }
}

void restore_writes_clear(db::Connection& conn) { conn.exec("DELETE FROM main.restore_writes"); }

void move_replacing(const std::string& source, const std::string& target) {
    core::durable_step("move file");
    // A rename fails across file systems, among other cases; the copy below covers those. Its
    // temporary sits beside the target, so the second rename stays within one file system and
    // swaps the file in a single step.
    if (::rename(source.c_str(), target.c_str()) == 0) return;
    const std::string temp = target + ".restore-tmp";
    std::error_code ec;
    fs::copy_file(source, temp, fs::copy_options::overwrite_existing, ec);
    if (ec) {
        fs::remove(temp, ec);
        throw_os_error(ec);
    }
    {
        // Flushed before the rename, so that the target's name does not come to stand for contents
        // not yet on disk.
        const int fd = ::open(temp.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::fsync(fd);
            ::close(fd);
        }
    }
    core::durable_step("rename");
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        // Saved first, since the removal may change errno.
        const int e = errno;
        fs::remove(temp, ec);
        throw_os_error(e);
    }
    fs::remove(source, ec);
}

bool journal_undo(const CommitJournal& journal) {
    bool whole = true;
    // undo_one stands left of &&, so it runs even after an earlier failure. Going backwards
    // matters when two moves share a destination: the second's set-aside file is the first's new
    // file, and only undoing the first one last brings the original back.
    for (auto it = journal.moves.rbegin(); it != journal.moves.rend(); ++it) whole = undo_one(*it) && whole;
    return whole;
}

bool restore_recover(const std::string& data_dir, db::Connection& conn) {
    // If owed files cannot be settled, the staging folder is left untouched for a later try.
    if (!restore_writes_settle(conn)) return false;
    const fs::path staging = fs::path(data_dir) / kRestoreStagingName;
    std::error_code ec;
    if (!fs::exists(staging, ec)) return true;
    const fs::path journal_path = staging / kCommitJournalName;
    std::ifstream in(journal_path, std::ios::binary);
    // The journal is written before the first move, so without one no live file was changed and
    // the staged files can go.
    if (!in) {
        fs::remove_all(staging, ec);
        return !ec;
    }
    CommitJournal journal;
    try {
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        journal = journal_parse(core::json_read_strict(text));
    } catch (const std::exception& e) {
        // Written atomically, so only a hand-edited journal gets here: keep the folder.
        std::fprintf(stderr, "[backup] the restore journal does not read: %s\n", e.what());
        return false;
    }
    in.close();
    try {
        if (committed(conn, journal.id)) {
            for (const auto& [folder, key] : journal.thumbs) media::image_thumbs_remove(folder, key);
            // The folder must go before the row. Were the row deleted first, a crash in between
            // would leave a journal whose id looks uncommitted, and the next open would undo a
            // finished restore.
            fs::remove_all(staging, ec);
            if (ec) return false;
            conn.prepare("DELETE FROM main.restore_commits WHERE id=?1").bind_all(journal.id).run();
            return true;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[backup] could not settle the restore journal: %s\n", e.what());
        return false;
    }
    // On a failed undo the folder stays with its journal, so the next open can try again.
    if (!journal_undo(journal)) return false;
    fs::remove_all(staging, ec);
    return !ec;
}

}  // namespace ovik::library
