#include "sync/apply/apply_bodies.hpp"

#include <filesystem>
#include <limits>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "backup/archive_memory.hpp"
#include "backup/archive_reader.hpp"
#include "backup/restore_worker.hpp"
#include "backup/staging.hpp"
#include "core/sha256.hpp"
#include "db/connection.hpp"
#include "media/image_store.hpp"
#include "sync/apply/art_apply.hpp"
#include "sync/apply/ledger_bridge.hpp"
#include "sync/apply/peer_delete.hpp"
#include "sync/apply/placement.hpp"
#include "sync/apply/sync_tables.hpp"
#include "sync/ledger/canonical_json.hpp"
#include "sync/ledger/ledger_store.hpp"

namespace ovik::sync {
namespace {

using nlohmann::json;

bool archive_kind(std::string_view k) {
    return k == "card" || k == "vode" || k == "forge" || k == "story" || k == "lorebook" || k == "folder" ||
           k == "folder_item" || k == "setting";
}

const char* archive_folder(std::string_view k) {
    if (k == "card") return "cards";
    if (k == "vode") return "chats";
    if (k == "forge") return "forge";
    if (k == "story") return "stories";
    if (k == "lorebook") return "worldbooks";
    return nullptr;
}

json org_folder(const json& card) {
    if (!card.is_object()) return nullptr;
    auto org = card.find("org");
    if (org == card.end() || !org->is_object()) return nullptr;
    auto f = org->find("folder_id");
    return f == org->end() ? json(nullptr) : *f;
}

// A batch up to this size is committed straight into the live database; a larger one (a long
// chat) is staged in a folder, so its files are written once instead of also passing through
// the database until they are written.
constexpr std::size_t kDirectBatchBytes = std::size_t{4} << 20;

// A document the batch staged from its own tree: the file it went to and the content hash of
// the text sealed into it (the canonical text, so its SHA-256 is the hash itself).
struct StagedText {
    std::string path;
    std::string hash;
};
using StagedTexts = std::unordered_map<const Incoming*, StagedText>;

// Whether the library's row of a document staged from the batch's tree names the file it was
// staged for: that file holds the text whose hash was taken.
bool staged_text_landed(db::Connection& conn, const Incoming& w, const StagedText& text) {
    const auto items = local_items_read(conn, w.entry.kind, w.entry.id);
    if (items.empty()) return false;
    const auto* blob = std::get_if<BlobFile>(&items.front().source);
    return blob && !blob->org && blob->path == text.path;
}

// Whether `w` reads back as sent on `conn`; its head, for a chat, goes to `heads`.
bool proven_on(db::Connection& conn, const ApplyCtx& ctx, const Incoming& w, const backup::StagedDocs& docs,
               const StagedTexts& texts, std::vector<HeadRecord>& heads) {
    const Entry& e = w.entry;
    const bool chat = e.kind == "vode" || e.kind == "direct";
    if (const auto staged = texts.find(&w); staged != texts.end()) {
        if (staged->second.hash != e.hash || !staged_text_landed(conn, w, staged->second)) return false;
        if (chat) heads.push_back({e.kind, e.id, e.hash, without_messages(w.body)});
        return true;
    }
    const auto loaded = sync_item_load_body_on(conn, ctx.vault, e.kind, e.id, &docs);
    if (!loaded || sync_item_body_key(e.kind, loaded->body) != e.hash) return false;
    if (chat) heads.push_back({e.kind, e.id, e.hash, without_messages(loaded->body)});
    return true;
}

// The items of one write proven inside its transaction, and the ledger rows of those that read
// back as sent recorded there: a stop after that write leaves them the senders' versions. A
// restore commit passes the documents and texts it staged, which its items are proven against.
class ProofInCommit {
public:
    ProofInCommit(const ApplyCtx& ctx, BatchLedger* ledger, std::unordered_set<const Incoming*>& proven,
                  const backup::StagedDocs* docs = nullptr, const StagedTexts* texts = nullptr)
        : ctx_(ctx), ledger_(ledger), proven_(proven), docs_(docs), texts_(texts) {}
    std::vector<const Incoming*> items;

    InCommit hook() {
        if (!ledger_) return {};
        return [this](db::Connection& conn) {
            static const backup::StagedDocs no_docs;
            static const StagedTexts no_texts;
            passed_.clear();
            std::vector<Entry> entries;
            std::vector<HeadRecord> heads;
            for (const Incoming* w : items)
                if (proven_on(conn, ctx_, *w, docs_ ? *docs_ : no_docs, texts_ ? *texts_ : no_texts, heads)) {
                    entries.push_back(w->entry);
                    passed_.push_back(w);
                }
            ledger_->record(conn, entries);
            heads_record(conn, heads);
        };
    }
    // Once the write has returned.
    void landed() {
        for (const Incoming* w : passed_) {
            proven_.insert(w);
            ledger_->recorded.emplace(w->entry.kind, w->entry.id, w->entry.hash);
        }
    }

private:
    const ApplyCtx& ctx_;
    BatchLedger* ledger_;
    std::unordered_set<const Incoming*>& proven_;
    const backup::StagedDocs* docs_;
    const StagedTexts* texts_;
    std::vector<const Incoming*> passed_;
};

// Fills `docs` with the document files the batch wrote, and `texts` with those staged from the
// batch's own trees. With `ledger`, the items that read back as sent inside the commit are
// recorded there and go to `proven`.
void archive_phase(const ApplyCtx& ctx, const std::vector<const Incoming*>& items, std::vector<std::string>& skipped,
                   backup::StagedDocs& docs, StagedTexts& texts, backup::WrittenFiles* owed, BatchLedger* ledger,
                   std::unordered_set<const Incoming*>& proven) {
    std::vector<std::pair<std::string, std::string>> entries;
    backup::ParsedEntries parsed;
    std::vector<std::pair<const Incoming*, std::string>> given;  // with its entry's name
    json folders = json::array(), filings = json::array(), settings = json::object();
    std::size_t n = 0;
    for (const Incoming* w : items) {
        const auto& kind = w->entry.kind;
        if (const char* folder = archive_folder(kind)) {
            std::string name = fmt::format("{}/{}.json", folder, n);
            if (kind != "card") {
                // A document's entry is its body as it stands, in its canonical text (the compact
                // form with the same escapes, several times quicker to write for a long chat); the
                // worker takes the tree from here.
                entries.emplace_back(name, canonical_json(w->body));
                parsed.emplace(name, backup::ParsedEntry{&w->body, {}});
                given.emplace_back(w, std::move(name));
                ++n;
                continue;
            }
            json times_c = nullptr, times_u = nullptr;
            if (w->times) times_c = w->times->first, times_u = w->times->second;
            const json doc{{"card", w->body},
                           {"folder_id", org_folder(w->body)},
                           {"created_at", times_c},
                           {"updated_at", times_u},
                           {"image", nullptr}};
            entries.emplace_back(std::move(name), doc.dump(-1, ' ', false, json::error_handler_t::replace));
        } else if (kind == "folder") {
            folders.push_back(w->body);
        } else if (kind == "folder_item") {
            filings.push_back(w->body);
        } else if (kind == "setting") {
            settings[w->entry.id] = w->body;
        }
        ++n;
    }
    const json manifest{{"ovik_backup", 2},         {"sync", true},           {"settings", json::object()},
                        {"folders", folders},       {"folder_items", filings}, {"sync_settings", settings},
                        {"images", json::object()}};
    entries.emplace_back("manifest.json", manifest.dump(-1, ' ', false, json::error_handler_t::replace));
    const std::string bytes = backup::archive_build_memory(entries);
    const backup::ArchiveReader reader(bytes.data(), bytes.size());

    const std::atomic<bool> cancel{false};
    std::string images_folder;
    if (auto p = ctx.images.peek()) images_folder = *p;
    const backup::JobContext job{ctx.data_dir, images_folder, ctx.db, ctx.vault, cancel, {}};
    bool texts_taken = false;
    const auto staged_texts = [&] {
        if (std::exchange(texts_taken, true)) return;
        std::size_t at = 0;
        for (const auto& [w, name] : given) {
            while (entries[at].first != name) ++at;
            const std::string& path = parsed.at(name).staged_at;
            if (!path.empty()) texts.emplace(w, StagedText{path, core::bytes_sha256_hex(core::as_bytes(entries[at].second))});
        }
    };
    // The ledger rows of what the commit lands go in with it: a stop after it leaves the
    // arrived versions the senders', not changes made here.
    ProofInCommit proof(ctx, ledger, proven, &docs, &texts);
    proof.items = items;
    backup::CommitLast last;
    if (auto hook = proof.hook())
        last = [&staged_texts, hook = std::move(hook)](db::Connection& conn) {
            staged_texts();
            hook(conn);
        };
    const auto landed = [&] {
        staged_texts();
        proof.landed();
    };
    if (bytes.size() <= kDirectBatchBytes) {
        try {
            auto result = backup::restore_stage_sync(job, reader, {}, &ctx.images, {}, &docs, owed, &parsed, last);
            for (auto& s : result.skipped) skipped.push_back(std::move(s));
        } catch (...) {
            // A file the commit still owes is tried again while the sync lock is held, before a
            // save here can write it.
            writes_record_settle(ctx.db);
            throw;
        }
        landed();
        return;
    }
    const std::string staging = backup::restore_staging_dir(ctx.db, ctx.data_dir);
    try {
        auto result = backup::restore_stage_sync(job, reader, staging, &ctx.images, {}, &docs, nullptr, &parsed, last);
        for (auto& s : result.skipped) skipped.push_back(std::move(s));
    } catch (...) {
        backup::restore_staging_remove(ctx.db, ctx.data_dir);
        throw;
    }
    backup::restore_staging_remove(ctx.db, ctx.data_dir);
    landed();
}

void lists_phase(const ApplyCtx& ctx, const std::vector<const Incoming*>& items, BatchLedger* ledger,
                 std::unordered_set<const Incoming*>& proven) {
    struct Row {
        const ListRow* row = nullptr;
        std::vector<ListPatch> patches;
        std::vector<const Incoming*> items;
    };
    std::map<std::string_view, Row> rows;
    for (const Incoming* w : items)
        if (auto spot = list_entry_locate(w->entry.kind, w->entry.id)) {
            auto& slot = rows[spot->row->key];
            slot.row = spot->row;
            slot.patches.emplace_back(spot->element, w->body);
            slot.items.push_back(w);
        }
    for (auto& [key, row] : rows) {
        ProofInCommit proof(ctx, ledger, proven);
        proof.items = std::move(row.items);
        if (list_entries_put(ctx, *row.row, row.patches, proof.hook())) proof.landed();
    }
}

// Another device settled a conflict: settle ours the same way (or leave a settled placeholder,
// so the same conflict is never raised here later).
void resolution_apply(const ApplyCtx& ctx, const Incoming& w, ProofInCommit& proof) {
    std::optional<std::string> choice;
    std::int64_t at = 0;
    if (w.body.is_object()) {
        if (auto c = w.body.find("choice"); c != w.body.end() && c->is_string()) choice = c->get<std::string>();
        if (auto a = w.body.find("at"); a != w.body.end()) {
            if (a->is_number_integer()) at = a->get<std::int64_t>();
            if (a->is_number_unsigned() && a->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                at = 0;
        }
    }
    const auto rows = conflict_rows_read(ctx.db, w.entry.id);
    bool keep_out_of_trash = false;
    if (!rows.empty() && !rows.front().resolved) {
        const auto& row = rows.front();
        if (auto current = item_body_load(ctx, row.kind, row.item))
            keep_out_of_trash = conflict_is_placement_only(ctx.db, row.kind, row.body, current->body, {});
    }
    proof.items = {&w};
    const auto also = proof.hook();
    auto conn = ctx.db.lock();
    db::Transaction tx(*conn);
    if (!keep_out_of_trash) {
        conn->cached("INSERT INTO sync_trash (kind, id, at, why, device, body) SELECT kind, item, ?2, ?3, loser_device, body "
                     "FROM sync_conflicts WHERE id=?1 AND resolved_at IS NULL AND body IS NOT NULL AND body != 'null'")
            ->bind_all(w.entry.id, sync_now_ms(), kWhyNotKept)
            .run();
    }
    conn->cached("INSERT INTO sync_conflicts (id, kind, item, reason, at, mine, loser_device, winner_hash, loser_hash, "
                 "body, branch, resolved_at, choice) VALUES (?1,'','','',?2,0,'','','',NULL,NULL,?2,?3) "
                 "ON CONFLICT(id) DO UPDATE SET resolved_at=?2, choice=?3, body=NULL")
        ->bind_all(w.entry.id, at, choice)
        .run();
    if (also) also(*conn);
    tx.commit();
    proof.landed();
}

}  // namespace

std::vector<Entry> apply_bodies(const ApplyCtx& ctx, const std::vector<Incoming>& writes, std::vector<std::string>& skipped,
                                backup::WrittenFiles* owed, BatchLedger* ledger) {
    std::vector<const Incoming*> archive, devices, lists, resolutions, arts;
    for (const auto& w : writes) {
        const auto& k = w.entry.kind;
        if (archive_kind(k)) archive.push_back(&w);
        else if (k == "device") devices.push_back(&w);
        else if ((k == "entry" || k == "direct") && list_entry_locate(k, w.entry.id)) lists.push_back(&w);
        else if (k == "resolution") resolutions.push_back(&w);
        else if (k == "art") arts.push_back(&w);
    }
    // What the batch sealed into its files is what they hold once the commit returns: the proof
    // below reads the rows again but takes those documents as they were sealed.
    backup::StagedDocs docs;
    StagedTexts texts;
    std::unordered_set<const Incoming*> proven;  // recorded with the commit that landed them
    if (!archive.empty()) archive_phase(ctx, archive, skipped, docs, texts, owed, ledger, proven);
    if (!devices.empty()) {
        std::vector<json> members;
        for (const Incoming* w : devices)
            if (device_body_reads(w->body)) members.push_back(w->body);
        ProofInCommit proof(ctx, ledger, proven);
        proof.items = devices;
        if (!members.empty()) {
            roster_put(ctx, members, proof.hook());
            proof.landed();
        }
    }
    if (!lists.empty()) lists_phase(ctx, lists, ledger, proven);
    for (const Incoming* w : resolutions) {
        ProofInCommit proof(ctx, ledger, proven);
        resolution_apply(ctx, *w, proof);
    }

    std::vector<Entry> written;
    for (const Incoming* w : arts)
        if (art_apply(ctx, *w, skipped, ledger)) written.push_back(w->entry);

    std::vector<HeadRecord> heads;
    for (const auto& w : writes) {
        if (w.entry.kind == "art") continue;
        if (proven.contains(&w)) {
            written.push_back(w.entry);
            continue;
        }
        // A document staged from the batch's own tree: its row and the hash of the text sealed.
        if (const auto staged = texts.find(&w); staged != texts.end()) {
            bool landed = false;
            if (staged->second.hash == w.entry.hash) {
                auto conn = ctx.db.lock();
                landed = staged_text_landed(*conn, w, staged->second);
            }
            if (!landed) {
                skipped.push_back(fmt::format("{} {}: did not arrive as sent", w.entry.kind, w.entry.id));
                continue;
            }
            written.push_back(w.entry);
            if (w.entry.kind == "vode" || w.entry.kind == "direct")
                heads.push_back({w.entry.kind, w.entry.id, w.entry.hash, without_messages(w.body)});
            continue;
        }
        const auto loaded = item_body_load(ctx, w.entry.kind, w.entry.id, &docs);
        if (!loaded || sync_item_body_key(w.entry.kind, loaded->body) != w.entry.hash) {
            skipped.push_back(fmt::format("{} {}: did not arrive as sent", w.entry.kind, w.entry.id));
            continue;
        }
        written.push_back(w.entry);
        if (w.entry.kind == "vode" || w.entry.kind == "direct")
            heads.push_back({w.entry.kind, w.entry.id, w.entry.hash, without_messages(loaded->body)});
    }
    if (!heads.empty()) heads_store(ctx.db, heads);
    return written;
}

}  // namespace ovik::sync
