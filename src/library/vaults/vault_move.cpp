/*
 * Moves cards, with their chats, pictures, lorebooks and snapshots, from the open vault to
 * another. The move is first planned by reading alone; then files are copied, a journal is written
 * in the source, the target's rows are committed, and only then are the source's rows and files
 * removed. That commit is the turning point: a failure before it takes the copies back, a failure
 * after it leaves the target as it is. A move cut short by a crash is settled from the journal by
 * vault_move_recover.
 */
#include "library/vaults/vault_move.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <set>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "core/atomic_write.hpp"
#include "core/error.hpp"
#include "core/file_read.hpp"
#include "core/ids.hpp"
#include "library/chat_image_refs.hpp"
#include "library/vaults/move_leases.hpp"
#include "library/vaults/vault_list.hpp"
#include "library/vaults/vault_move_journal.hpp"
#include "library/vaults/vault_switch.hpp"
#include "library/vaults_startup.hpp"
#include "library/open.hpp"
#include "media/image_store.hpp"
#include "storage/card_assets.hpp"
#include "storage/json_text_read.hpp"
#include "storage/picture_sweep.hpp"
#include "storage/settings_store.hpp"
#include "vault/crypto.hpp"
#include "vault/sealed_files.hpp"

namespace fs = std::filesystem;

namespace ovik::library {
namespace {

using Json = nlohmann::json;

// The move failed after the target committed: the cards are in both vaults.
class MovedButKept : public Error {
public:
    MovedButKept()
        : Error("These characters were copied to that vault but are still here too: check them there, then delete "
                "them here.") {}
};

// With the error_code form, a path that is missing or cannot be examined reads as false and does
// not throw.
bool regular_file_present(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// No value means that the file did not open or did not parse. In the second case `text` is already
// filled, so plan_move can still search the raw text for picture ids.
std::optional<Json> document_at(const vault::Vault& vault, const std::string& path, std::string* text = nullptr) {
    auto opened = vault::blob_read_open(vault, path);
    if (!opened) return std::nullopt;
    if (text) *text = *opened;
    try {
        return storage::json_read(*opened);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A document of another shape gives an empty list, and entries that are not strings are dropped,
// so callers need no checks of their own.
std::vector<std::string> text_entries(const Json& doc, const char* key) {
    std::vector<std::string> out;
    if (!doc.is_object()) return out;
    const auto it = doc.find(key);
    if (it == doc.end() || !it->is_array()) return out;
    for (const auto& v : *it)
        if (v.is_string()) out.push_back(v.get<std::string>());
    return out;
}

struct MovedCard {
    std::string id;
    CopiedRow row;
};
struct MovedChat {
    std::string id;
    CopiedRow row;
};
// A group chat that stays in the source while its owning card leaves. `path` is the chat's file
// there and `doc` its content as read during planning.
struct OwnerChange {
    std::string chat_id, new_owner, path;
    Json doc;
};
struct Snapshot {
    std::string card_id;
    std::int64_t ts;
    std::string blob;
};
struct Chunk {
    std::string chat_id, key, blob;
};

// Filled by plan_move and only read afterwards. The rows already hold the target's paths, `moved`
// holds each found card id once, and `copies` pairs a source path with its target path.
struct Plan {
    std::vector<MovedCard> cards;
    std::set<std::string> moved;
    std::vector<MovedChat> chats;
    std::vector<OwnerChange> owners;
    std::set<std::string> lorebook_ids;
    std::vector<CopiedRow> lorebooks;
    std::vector<Snapshot> snapshots;
    std::vector<Chunk> chunks;
    std::vector<std::pair<std::string, std::string>> copies;
    VaultMoved counts;
};

// The cause goes to the log, while the user gets the fixed text that says where the cards are now.
[[noreturn]] void after_commit_failure(const std::string& reason) {
    std::fprintf(stderr, "[vaults] move failed after the target committed: %s\n", reason.c_str());
    throw MovedButKept();
}

// Falls back to a general wording when there is no id, the card is not in the plan or its name is
// not text, so that an error text can be built in each case.
std::string moved_card_name(const Plan& plan, const std::optional<std::string>& card_id) {
    for (const auto& c : plan.cards)
        if (card_id && c.id == *card_id)
            if (auto name = row_text_value(c.row, "name")) return *name;
    return "A character";
}

// Phase 1: everything the move will do, read without writing anything.
Plan plan_move(const MoveSides& sides, const vault::Vault& vault, const std::vector<std::string>& ids,
               const std::map<std::string, std::vector<std::string>>& links, MoveLeftovers& left) {
    Plan plan;
    const std::string src_images = sides.source_root + "/images";
    const std::string tgt_images = sides.target_root + "/images";
    const std::string tgt_blobs = sides.target_root + "/blobs";
    // Queues a copy only when the source holds the file, and tells the caller whether it did. Card
    // pictures are also queued for removal; chat pictures are not.
    auto picture = [&](const std::string& key, bool remove_from_source) {
        const std::string name = image_file_name(key);
        const std::string from = src_images + "/" + name;
        if (!regular_file_present(from)) return false;
        plan.copies.emplace_back(from, tgt_images + "/" + name);
        if (remove_from_source) left.source_removals.push_back(from);
        return true;
    };

    const auto card_columns = common_columns(sides.source, sides.target, "cards");
    for (const auto& id : ids) {
        // A repeated id is skipped once its card was found, and an unknown id is counted without
        // stopping the others: a, a, x with no card x gives one card and one missing.
        if (plan.moved.contains(id)) continue;
        auto rows = rows_by_id(sides.source, "cards", card_columns, id);
        if (rows.empty()) {
            ++plan.counts.missing;
            continue;
        }
        plan.moved.insert(id);
        plan.cards.push_back({id, std::move(rows.front())});
    }

    for (auto& card : plan.cards) {
        const auto blob_path = row_text_value(card.row, "blob_path");
        if (!blob_path) throw Error("a card has no data file");
        const std::string target_blob = tgt_blobs + "/" + path_file_name(*blob_path);
        plan.copies.emplace_back(*blob_path, target_blob);
        left.source_removals.push_back(*blob_path);
        // The row now names the target's file, while `blob_path` is a separate copy that still
        // holds the source path.
        row_set_value(card.row, "blob_path", target_blob);
        // No folders are carried over, so the source's folder id would mean nothing in the target.
        row_set_value(card.row, "folder_id", nullptr);

        picture(card.id, true);
        left.thumbnail_keys.push_back(card.id);
        if (auto doc = document_at(vault, *blob_path))
            for (const auto& key : storage::card_asset_keys(*doc))
                if (picture(key, true)) left.thumbnail_keys.push_back(key);
        if (auto it = links.find(card.id); it != links.end()) plan.lorebook_ids.insert(it->second.begin(), it->second.end());
    }

    const auto chat_columns = common_columns(sides.source, sides.target, "chats");
    struct ListedChat {
        std::string id, card_id, blob_path;
    };
    // Read to the end before the loop below, which opens a file for each chat and runs further
    // queries on the same connection.
    std::vector<ListedChat> listed;
    {
        auto stmt = sides.source.prepare("SELECT id, card_id, blob_path FROM main.chats");
        while (stmt.step()) listed.push_back({stmt.get_text(0), stmt.get_text(1), stmt.get_text(2)});
    }
    // Tells group members that still have a card here from those whose card is gone; only the
    // former can take over a chat.
    std::unordered_set<std::string> source_cards;
    {
        auto stmt = sides.source.prepare("SELECT id FROM main.cards");
        while (stmt.step()) source_cards.insert(stmt.get_text(0));
    }

    std::map<std::string, std::string> chat_pictures;
    std::vector<std::string> text_pool;
    for (const auto& chat : listed) {
        std::string text;
        const auto doc = document_at(vault, chat.blob_path, &text);
        const auto members = doc ? text_entries(*doc, "groupMembers") : std::vector<std::string>{};
        const auto is_moved = [&](const std::string& id) { return plan.moved.contains(id); };
        // A chat follows the card in its card_id. When only another member of the group moves, the
        // chat stays and is counted.
        if (!is_moved(chat.card_id)) {
            if (std::any_of(members.begin(), members.end(), is_moved)) ++plan.counts.group_stayed;
            continue;
        }
        // The first member that is not moving and still has a card becomes the owner. With members
        // a, b, c, where a owns the chat and a and b move, c takes over and the chat stays. If c
        // has no card here either, the chat moves.
        if (members.size() > 1) {
            const auto owner = std::find_if(members.begin(), members.end(), [&](const std::string& m) {
                return !is_moved(m) && source_cards.contains(m);
            });
            if (owner != members.end()) {
                plan.owners.push_back({chat.id, *owner, chat.blob_path, *doc});
                ++plan.counts.group_stayed;
                continue;
            }
        }
        auto rows = rows_by_id(sides.source, "chats", chat_columns, chat.id);
        if (rows.empty()) throw Error("a chat disappeared");
        CopiedRow row = std::move(rows.front());
        if (regular_file_present(chat.blob_path)) {
            const std::string target_blob = tgt_blobs + "/" + path_file_name(chat.blob_path);
            plan.copies.emplace_back(chat.blob_path, target_blob);
            left.source_removals.push_back(chat.blob_path);
            row_set_value(row, "blob_path", target_blob);
        }
        if (doc) {
            if (doc->is_object() && doc->contains("messages")) backup_images_map((*doc)["messages"], chat_pictures);
            for (auto& id : text_entries(*doc, "worldbookIds")) plan.lorebook_ids.insert(std::move(id));
        }
        // Texts that opened but did not parse are included, so their pictures can still be found
        // by id.
        if (!text.empty()) text_pool.push_back(std::move(text));
        plan.chats.push_back({chat.id, std::move(row)});
    }

    // Chat pictures: those the messages name, and any stored "chatimg_" picture whose id (at
    // least 32 characters) a moved chat's text mentions.
    std::set<std::string> picture_keys;
    for (const auto& [key, mime] : chat_pictures) picture_keys.insert(key);
    std::error_code ec;
    // A folder that cannot be listed, or a failure halfway, ends the scan without an error; the
    // keys named by the messages are already in the set.
    for (fs::directory_iterator it(src_images, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.starts_with("chatimg_") || !name.ends_with(".img")) continue;
        // Cuts the 8 characters of the prefix and the 4 of ".img": a name of 44 characters leaves
        // an id of 32. The two parts cannot overlap, so the length does not go below zero.
        const std::string id = name.substr(8, name.size() - 12);
        // A short id could turn up in a text by chance and pull in a picture of another chat.
        if (id.size() < 32) continue;
        for (const auto& text : text_pool)
            if (text.find(id) != std::string::npos) {
                picture_keys.insert(name.substr(0, name.size() - 4));
                break;
            }
    }
    // A chat that stays may show the same picture, so these files are not queued for removal.
    // Their keys are kept for cards_move_to_vault to hand on after the move.
    for (const auto& key : picture_keys)
        if (picture(key, false)) left.chat_picture_keys.push_back(key);

    const auto lorebook_columns = common_columns(sides.source, sides.target, "worldbooks");
    // Lorebooks are copied and stay in the source as well, since cards that remain may be linked
    // to them. One that the target already has is left as it is there and not counted.
    for (const auto& id : plan.lorebook_ids) {
        if (row_exists(sides.target, "worldbooks", id)) continue;
        auto rows = rows_by_id(sides.source, "worldbooks", lorebook_columns, id);
        // Links and chats may name a lorebook that no longer exists; that does not stop the move.
        if (rows.empty()) continue;
        CopiedRow row = std::move(rows.front());
        if (auto blob_path = row_text_value(row, "blob_path")) {
            const std::string target_blob = tgt_blobs + "/" + path_file_name(*blob_path);
            plan.copies.emplace_back(*blob_path, target_blob);
            row_set_value(row, "blob_path", target_blob);
        }
        plan.lorebooks.push_back(std::move(row));
    }

    // Read in id order but without the ids: write_target inserts them in the same order and leaves
    // the numbering to the target.
    auto snapshots = sides.source.prepare("SELECT ts, blob FROM main.card_snapshots WHERE card_id=?1 ORDER BY id");
    for (const auto& id : plan.moved) {
        snapshots.reset();
        snapshots.bind(1, id);
        while (snapshots.step()) plan.snapshots.push_back({id, snapshots.get_int64(0), snapshots.get_text(1)});
    }
    auto chunks = sides.source.prepare("SELECT key, blob FROM main.vec_chunks WHERE vode_id=?1");
    for (const auto& chat : plan.chats) {
        chunks.reset();
        chunks.bind(1, chat.id);
        while (chunks.step()) plan.chunks.push_back({chat.id, chunks.get_text(0), chunks.get_text(1)});
    }

    plan.counts.cards = plan.moved.size();
    plan.counts.chats = plan.chats.size();
    plan.counts.lorebooks = plan.lorebooks.size();
    return plan;
}

// Phase 2: a card or chat the target already has stops the move before anything is written.
void refuse_duplicates(const MoveSides& sides, const Plan& plan) {
    // Without this check row_upsert would quietly overwrite the target's own row.
    for (const auto& card : plan.cards)
        if (row_exists(sides.target, "cards", card.id))
            throw Error(fmt::format("{} is already in that vault.", moved_card_name(plan, card.id)));
    for (const auto& chat : plan.chats)
        if (row_exists(sides.target, "chats", chat.id))
            throw Error(fmt::format("A chat with {} is already in that vault.",
                                    moved_card_name(plan, row_text_value(chat.row, "card_id"))));
}

// Phase 4: the target's rows in one transaction.
void write_target(db::Connection& target, const Plan& plan, const std::string& move_id) {
    db::Transaction tx(target);
    // The mark belongs to the same transaction as the rows, so finding it proves that all of them
    // were committed. vault_move_recover decides by it.
    vault_move_mark(target, move_id);
    for (const auto& card : plan.cards) row_upsert(target, "cards", card.row);
    for (const auto& chat : plan.chats) row_upsert(target, "chats", chat.row);
    for (const auto& lorebook : plan.lorebooks) row_upsert(target, "worldbooks", lorebook);
    // The card's snapshots are replaced as a set; old rows left in the target would mix with the
    // incoming ones.
    auto drop = target.prepare("DELETE FROM main.card_snapshots WHERE card_id=?1");
    for (const auto& id : plan.moved) {
        drop.reset();
        drop.bind(1, id).run();
    }
    auto add = target.prepare("INSERT INTO main.card_snapshots (card_id, ts, blob) VALUES (?1,?2,?3)");
    for (const auto& s : plan.snapshots) {
        add.reset();
        add.bind_all(s.card_id, s.ts, s.blob).run();
    }
    auto chunk = target.prepare("INSERT OR REPLACE INTO main.vec_chunks (vode_id, key, blob) VALUES (?1,?2,?3)");
    for (const auto& c : plan.chunks) {
        chunk.reset();
        chunk.bind_all(c.chat_id, c.key, c.blob).run();
    }
    tx.commit();
}

// Phase 5.
void confirm_target(db::Connection& target, const Plan& plan) {
    // Looks up each card and chat before the source loses anything. MovedButKept is itself an
    // Error, so it has to be caught first, or it would be logged and wrapped a second time.
    try {
        for (const auto& id : plan.moved)
            if (!row_exists(target, "cards", id)) after_commit_failure("the target vault did not keep a card");
        for (const auto& chat : plan.chats)
            if (!row_exists(target, "chats", chat.id)) after_commit_failure("the target vault did not keep a chat");
    } catch (const MovedButKept&) {
        throw;
    } catch (const Error& e) {
        after_commit_failure(e.what());
    }
}

// Phase 6: the group chats that stay get their new owner, then the moved rows leave the source.
void clean_source(db::Connection& source, const vault::Vault& vault, const std::vector<OwnerChange>& owners,
                  const std::vector<std::string>& chat_ids, const std::set<std::string>& card_ids) {
    // The database transaction does not cover files, so the old bytes are kept here and written
    // back if a later step throws.
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> rewritten;
    try {
        for (const auto& change : owners) {
            if (!change.doc.is_object()) continue;
            std::vector<std::uint8_t> before;
            if (int err = core::read_file_errno(change.path, before); err != 0)
                throw Error(fmt::format("{}: {}", change.path, os_error_text(err)));
            Json doc = change.doc;
            doc["card_id"] = change.new_owner;
            // The replace handler puts a substitute character for invalid UTF-8, where the default
            // would throw.
            const std::string text = doc.dump(-1, ' ', false, Json::error_handler_t::replace);
            const auto sealed = vault::seal_with_vault_key(
                vault, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
            // Noted before the write, so a write that fails is put back too; for a file not yet
            // changed that only writes the same bytes.
            rewritten.emplace_back(change.path, std::move(before));
            core::write_atomic(change.path, sealed);
        }
        // The files are rewritten before the rows, which leaves the commit as the last step that
        // can fail.
        db::Transaction tx(source);
        auto owner = source.prepare("UPDATE main.chats SET card_id=?2 WHERE id=?1");
        for (const auto& change : owners) {
            owner.reset();
            owner.bind_all(change.chat_id, change.new_owner).run();
        }
        auto chunks = source.prepare("DELETE FROM main.vec_chunks WHERE vode_id=?1");
        auto chat = source.prepare("DELETE FROM main.chats WHERE id=?1");
        // Deleting rows that are already gone does nothing, so vault_move_recover can run this
        // again after an earlier attempt.
        for (const auto& id : chat_ids) {
            chunks.reset();
            chunks.bind(1, id).run();
            chat.reset();
            chat.bind(1, id).run();
        }
        auto snapshots = source.prepare("DELETE FROM main.card_snapshots WHERE card_id=?1");
        auto card = source.prepare("DELETE FROM main.cards WHERE id=?1");
        for (const auto& id : card_ids) {
            snapshots.reset();
            snapshots.bind(1, id).run();
            card.reset();
            card.bind(1, id).run();
        }
        tx.commit();
    } catch (const std::exception& e) {
        for (const auto& [path, bytes] : rewritten) {
            try {
                core::write_atomic(path, bytes);
            } catch (...) {
                std::cerr << "[vaults] a rewritten file could not be put back: " << ovik::error_text(std::current_exception()) << "\n";
            }
        }
        after_commit_failure(error_text(e));
    }
}

void remove_moved_files(const std::string& source_root, const std::vector<std::string>& removals,
                        const std::vector<std::string>& thumbnail_keys) {
    // Errors are passed over: the rows that named these files are gone, so a file left behind only
    // takes up space. Where the target was made as a hard link, its name keeps the data.
    for (const auto& path : removals) {
        std::error_code ec;
        fs::remove(path, ec);
    }
    const std::string source_images = source_root + "/images";
    for (const auto& key : thumbnail_keys) media::image_thumbs_remove(source_images, key);
}

// Reads which lorebooks each card is linked to. Absent or unreadable text gives no links, and one
// wrong entry drops them all: {"a":["x"],"b":5} gives an empty map.
std::map<std::string, std::vector<std::string>> lorebook_links(vault::Vault& vault, db::Db& db) {
    std::map<std::string, std::vector<std::string>> out;
    const auto text = storage::settings_read(db, vault, "card_worldbooks");
    if (!text) return out;
    Json links;
    try {
        links = storage::json_read(*text);
    } catch (const std::exception&) {
        return out;
    }
    if (!links.is_object()) return out;
    for (const auto& [card, books] : links.items()) {
        if (!books.is_array()) return {};
        auto& ids = out[card];
        for (const auto& b : books) {
            if (!b.is_string()) return {};
            ids.push_back(b.get<std::string>());
        }
    }
    return out;
}

}  // namespace

// Settles a move that a crash cut short. If the target carries the move's mark, the source's
// cleaning is finished; if not, the files the move created are removed. A failure is only logged
// and the journal stays, so a later call can try again.
void vault_move_recover(db::Connection& source, vault::Vault& vault, const std::string& source_root) noexcept {
    try {
        const auto pending = pending_cleanup_read(source_root);
        if (!pending) return;
        bool committed = false;
        if (regular_file_present(pending->target_db)) {
            auto target = open_database(pending->target_db, vault, [] {});
            committed = vault_move_marked(*target, pending->id);
            if (committed) {
                // The journal holds paths and new owners but no documents, so each chat file is
                // read again here.
                std::vector<OwnerChange> owners;
                for (const auto& o : pending->owners)
                    if (auto doc = document_at(vault, o.path)) owners.push_back({o.chat_id, o.new_owner, o.path, *doc});
                clean_source(source, vault, owners, pending->chats, {pending->cards.begin(), pending->cards.end()});
                remove_moved_files(source_root, pending->removals, pending->thumbnail_keys);
                // Taken off only after the source is clean: a stop before this line finds the mark
                // again and repeats the cleaning.
                vault_move_unmark(*target, pending->id);
            }
        }
        // The journal lists only files that the move created, so those the target had before are
        // not removed.
        if (!committed)
            for (const auto& path : pending->created) {
                std::error_code ec;
                fs::remove(path, ec);
            }
        pending_cleanup_remove(source_root);
        std::fprintf(stderr, "[vaults] an interrupted move of cards was %s\n", committed ? "finished" : "undone");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[vaults] an interrupted move of cards could not be settled yet: %s\n", error_text(e).c_str());
    }
}

nlohmann::ordered_json vault_moved_json(const VaultMoved& m) {
    nlohmann::ordered_json out;
    out["cards"] = m.cards;
    out["chats"] = m.chats;
    out["lorebooks"] = m.lorebooks;
    out["group_stayed"] = m.group_stayed;
    out["missing"] = m.missing;
    return out;
}

VaultMoved vault_move_guarded(const MoveSides& sides, const vault::Vault& vault, const std::vector<std::string>& ids,
                              const std::map<std::string, std::vector<std::string>>& lorebook_links,
                              MoveLeftovers& leftovers, const MovePhaseHook& phase) {
    // The hook is optional and hears "planned", "copied", "committed" and "cleaned". If it throws
    // at the first two, the move is undone; at "committed" the exception leaves the journal in
    // place for vault_move_recover.
    const auto at = [&](std::string_view name) {
        if (phase) phase(name);
    };
    CopyLedger ledger;
    Plan plan;
    PendingCleanup pending;
    bool journal_written = false;
    try {
        plan = plan_move(sides, vault, ids, lorebook_links, leftovers);
        refuse_duplicates(sides, plan);
        at("planned");
        for (const auto& [from, to] : plan.copies) file_copy_verified(from, to, ledger);
        // One flush of the target's file system makes every copy durable before its rows exist.
        if (!plan.copies.empty()) core::sync_file_system(sides.target_root);
        at("copied");
        // What the source owes once the target commits, down before that commit: a crash after
        // it is finished at the source's next open instead of leaving every card in both.
        pending = {.id = core::new_id(),
                   .target_db = vault_db_path(sides.target_root),
                   .cards = {plan.moved.begin(), plan.moved.end()},
                   .removals = leftovers.source_removals,
                   .thumbnail_keys = leftovers.thumbnail_keys,
                   .created = ledger.created_paths()};
        for (const auto& c : plan.chats) pending.chats.push_back(c.id);
        for (const auto& o : plan.owners)
            if (o.doc.is_object()) pending.owners.push_back({o.chat_id, o.new_owner, o.path});
        pending_cleanup_write(sides.source_root, pending);
        // Set after the write, so the handler below removes a journal only when this move has
        // written one.
        journal_written = true;
        write_target(sides.target, plan, pending.id);
    } catch (...) {
        // The copies go first and the journal last: if the process stops in between, the journal
        // still names the files to remove.
        ledger.undo();
        if (journal_written) pending_cleanup_remove(sides.source_root);
        throw;
    }
    // The target's rows now point at the copied files, so from here on the ledger must not be able
    // to delete them.
    ledger.keep();
    at("committed");
    try {
        confirm_target(sides.target, plan);
        clean_source(sides.source, vault, plan.owners, pending.chats, plan.moved);
    } catch (...) {
        // The user is told to check the target and clean the source by hand; nothing more is
        // done behind their back.
        pending_cleanup_remove(sides.source_root);
        throw;
    }
    at("cleaned");
    // On success the journal is still in place, because the source's files have not been removed
    // yet. The caller removes it after them.
    return plan.counts;
}

VaultMoved cards_move_to_vault(const MoveStates& s, const std::vector<std::string>& ids,
                               const std::optional<std::string>& target, const MovePhaseHook& phase) {
    // Held until the function returns, so the claim covers the cleaning as well as the copying.
    const auto claim = s.job.take();
    const auto registry = s.registry.get();
    if (!registry.home_root) throw Error("the vault is not open");
    const std::optional<std::string> open_id = registry.open ? std::optional(registry.open->id) : std::nullopt;
    // Two optionals are compared, and an empty one stands for the main vault: empty on both sides
    // means that it is open and also the target.
    if (target == open_id) throw Error("Those cards are already in that vault.");
    const VaultList list = vault_list_read(s.vault, s.db);
    const auto links = lorebook_links(s.vault, s.db);

    std::unique_ptr<db::Connection> target_conn;
    std::string target_root;
    if (!target) {
        target_conn = open_database(vault_db_path(*registry.home_root), s.vault, [] {});
        target_root = *registry.home_root;
    } else {
        const VaultEntry* entry = list.find(*target);
        if (!entry) throw Error("That vault is gone.");
        // Checked before opening, because vault_open_folder also prepares new vaults, and a folder
        // that is out of reach should give an error, not an empty vault.
        if (!regular_file_present(vault_db_path(entry->root))) throw Error(missing_folder_text(entry->name, entry->root));
        target_conn = vault_open_folder(entry->root, std::nullopt, s.vault);
        target_root = entry->root;
    }
    const std::string source_root = s.root.get();

    MoveLeftovers left;
    VaultMoved moved;
    {
        auto source = s.db.lock();
        // The leases are claimed while the source connection is locked, and the lock is kept
        // through the move, so the chats listed for the keys are the ones that plan_move sees.
        move_leases(s.hooks, move_lease_keys(*source, ids), true);
        moved = vault_move_guarded({*source, *target_conn, source_root, target_root}, s.vault, ids, links, left, phase);
    }
    target_conn.reset();

    // By now the target is confirmed and the source's rows are gone, so no moved row in the source
    // names these files any more.
    remove_moved_files(source_root, left.source_removals, left.thumbnail_keys);
    try {
        storage::content_blob_paths(s.db, s.vault, source_root + "/images", left.chat_picture_keys);
    } catch (const std::exception&) {
        // The move succeeded; a picture left behind is only space.
    }
    // Comes last, so that a stop while files are being removed is still finished from the journal.
    pending_cleanup_remove(source_root);
    return moved;
}

}  // namespace ovik::library
