/*
 * Restores an archive into the vault in two phases: each item is first staged, then one commit
 * call takes the whole stage over. A run goes through the folder tree, cards, card snapshots, the
 * document kinds and the images, in that order, since cards look up the folder map made at the
 * start. Bad items become texts in the result's skipped list, while a locked vault ends the run. A
 * full restore and a sync batch share the same worker and differ in where the stage lives and in
 * whether extensions follow the commit. Extension packages and their storage come after the
 * commit, outside the stage.
 */
#include "backup/restore_worker.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "backup/document_kinds.hpp"
#include "backup/export_worker.hpp"
#include "backup/json_fields.hpp"
#include "backup/restore_folders.hpp"
#include "backup/staging.hpp"
#include "core/base64.hpp"
#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/id_file_name.hpp"
#include "core/json_strict.hpp"
#include "db/db.hpp"
#include "extensions/storage_transfer.hpp"
#include "ipc/arg_decode.hpp"
#include "media/image_sniff.hpp"
#include "media/image_store.hpp"
#include "storage/card_assets.hpp"
#include "storage/card_blob.hpp"
#include "storage/card_compare.hpp"
#include "storage/card_fields.hpp"
#include "storage/lore/lore_store.hpp"
#include "storage/safe_id_taken.hpp"
#include "storage/settings_store.hpp"
#include "storage/vode_art.hpp"
#include "storage/vode_fields.hpp"
#include "storage/vode_save.hpp"
#include "vault/crypto.hpp"

namespace ovik::backup {
namespace {

using Json = nlohmann::json;

// What a run knows of the cards already in the vault. A restore reads every card's file and
// newest version once at the start; a synced batch asks about the cards it holds, so a batch
// costs no more in a large library than in a small one.
class LibraryIndex {
public:
    // Folders are loaded in both modes because restore_folders takes the whole list. The two maps
    // stay empty when whole is false, so a lookup must test whole_ first: an empty map would make
    // every card look new. One lock covers all the queries here.
    LibraryIndex(db::Db& db, bool whole) : db_(db), whole_(whole) {
        auto conn = db.lock();
        for (auto st = conn->cached("SELECT id, parent_id, name, kind FROM folders"); st->step();)
            folders.push_back({st->get_text(0), st->get_text_opt(1), st->get_text(2), st->get_text(3)});
        if (!whole) return;
        for (auto st = conn->prepare("SELECT id, blob_path FROM cards"); st.step();)
            card_blobs_.emplace(st.get_text(0), st.get_text(1));
        for (auto st = conn->prepare("SELECT card_id, MAX(ts) FROM card_snapshots GROUP BY card_id"); st.step();)
            newest_snapshots_.emplace(st.get_text(0), st.get_int64(1));
    }

    // Nullopt means the vault has no such card, and card() takes that as a new id that still has
    // to pass the id checks.
    std::optional<std::string> card_blob(const std::string& id) const {
        if (whole_) {
            auto it = card_blobs_.find(id);
            return it == card_blobs_.end() ? std::nullopt : std::optional(it->second);
        }
        auto conn = db_.lock();
        auto st = conn->cached("SELECT blob_path FROM cards WHERE id=?1");
        st->bind_all(id);
        return st->step() ? std::optional(st->get_text(0)) : std::nullopt;
    }

    // Nullopt means the card has no stored version. The answer describes the vault and not the
    // stage, so rows staged earlier in the same run don't change it.
    std::optional<std::int64_t> newest_snapshot(const std::string& id) const {
        if (whole_) {
            auto it = newest_snapshots_.find(id);
            return it == newest_snapshots_.end() ? std::nullopt : std::optional(it->second);
        }
        auto conn = db_.lock();
        auto st = conn->cached("SELECT MAX(ts) FROM card_snapshots WHERE card_id=?1");
        st->bind_all(id);
        // MAX over no rows still gives one row, holding NULL, so the column is read as optional. A
        // plain read would confuse "no version" with a real time.
        return st->step() ? st->get_int64_opt(0) : std::nullopt;
    }

    std::vector<VaultFolder> folders;

private:
    db::Db& db_;
    bool whole_;
    std::map<std::string, std::string> card_blobs_;
    std::map<std::string, std::int64_t> newest_snapshots_;
};

// Whole numbers that fit a signed 64-bit value, nothing else: 1.0 gives nullopt because JSON reads
// it as a float, and 9223372036854775808 gives nullopt because it is one past the maximum.
std::optional<std::int64_t> int64_of(const Json& v) {
    // The unsigned case has to come first. The library's is_number_integer is true for unsigned
    // values too, and reading a large one as signed would turn it negative.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    return std::nullopt;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) { return core::as_bytes(s); }

Json parse(std::string_view text) { return core::json_read_strict(text); }

// Snapshot blobs are stored as base64 text of the sealed bytes, unlike the files given to
// stage_file, which take the sealed bytes directly.
std::string sealed_b64(const vault::Vault& vault, std::string_view text) {
    return core::base64_encode(vault::seal_with_vault_key(vault, bytes_of(text)));
}

// An id new to the vault may not share its file with an item staged before it.
void shared_name_check(std::map<std::string, std::string>& staged, const std::string& safe, const std::string& id,
                       const char* text) {
    // emplace leaves an earlier owner of the name in place. The same id staged twice passes, while
    // a second id that maps to the same file name throws, before its file could replace the first
    // one's.
    auto [it, fresh] = staged.emplace(safe, id);
    if (!fresh && it->second != id) throw Error(text);
}


// Where a run keeps what it stages until the commit.
enum class Staged {
    on_disk,        // a restore: rows in `stage.db`, files in the staging folder
    rows_in_memory, // sync's large batch: rows in memory (no more than the batch itself), files in the folder
    in_memory,      // sync's batch: rows and files in memory, committed by restore_commit_direct
};

// Runs one restore and is then spent: run() moves both the stage connection and the result out, so
// a second run needs a new Worker.
class Worker {
public:
    // The context, archive, progress and options are kept as references and must outlive the run.
    // docs, left and parsed may be null, which turns off what they collect or supply. The stage
    // connection starts as null and is opened in run().
    Worker(const JobContext& ctx, const ArchiveReader& zip, const std::string& staging, Progress& progress,
           const RestoreOptions& options, StagedDocs* docs = nullptr, WrittenFiles* left = nullptr,
           ParsedEntries* parsed = nullptr, CommitLast last = {})
        : ctx_(ctx), zip_(zip), progress_(progress), options_(options), stage_{nullptr, ctx, options.images, staging},
          docs_(docs), left_(left), parsed_(parsed), last_(std::move(last)) {}

    BackupRestoreResult run(bool extensions, Staged staged) {
        const bool direct = staged == Staged::in_memory;
        progress_.ctx = &ctx_;
        const Json manifest = zip_.manifest();
        names_ = zip_.names();
        // Only a full restore loads every card up front; both sync modes ask per card.
        index_.emplace(ctx_.db, staged == Staged::on_disk);
        try {
            stage_.images_encrypted = storage::settings_read(ctx_.db, ctx_.vault, "images_encrypted") != "false";
        } catch (const std::exception&) {
            // A setting that can't be read counts as encrypted. So does every value other than the
            // exact text "false", so images go unencrypted only on a clear "false".
            stage_.images_encrypted = true;
        }
        stage_.in_memory = direct;
        // Both sync modes keep rows in memory. The in_memory flag set above covers the files as
        // well, and is true for the direct mode alone.
        stage_.conn = staged == Staged::on_disk ? stage_db_open(stage_.staging, ctx_.vault) : stage_db_open_memory();
        // Read once, in seconds, so everything stamped in this run carries the same time. Snapshot
        // times are in milliseconds and use now_ * 1000.
        now_ = static_cast<std::int64_t>(core::now_secs());
        blobs_ = ctx_.data_dir + "/blobs";

        const Json& settings = member(manifest, "settings");
        // Settings are not staged. They travel back in the result, and a value that isn't an
        // object is left out.
        if (settings.is_object()) result_.settings = settings;
        // Must run before the cards: card() translates archive folder ids through this map, and an
        // empty map would leave every card unfiled.
        folder_map_ = restore_folders(*stage_.conn, index_->folders, manifest, result_.skipped, result_.folders);
        // Only the JSON value true switches this on; 1 or "true" does not compare equal. The call
        // is outside item(), so a failure here ends the run.
        if (member(manifest, "sync") == Json(true)) restore_sync_settings(*stage_.conn, ctx_.vault, manifest);

        entries("cards", "cards/", [this](const std::string&, const std::string& text) { card(text); });
        entries("snapshots", "snapshots/", [this](const std::string& name, const std::string& text) {
            snapshots(name, text);
        });
        for (const DocumentKind& k : kDocumentKinds)
            entries(k.folder, std::string(k.folder) + "/", [this, &k](const std::string& name, const std::string& text) {
                document(k, name, text);
            });
        images(manifest);

        // The last cancel check before the commit. Up to here a cancelled run has changed the
        // stage and not the vault's rows.
        cancel_check(ctx_);
        // Ends the stage's own transaction, so the commit call below gets a connection with
        // finished rows. The connection is moved away there and must not be used afterwards.
        stage_.conn->exec("COMMIT");
        if (direct)
            restore_commit_direct(ctx_, std::move(stage_.conn), options_.hook, left_, last_);
        else
            restore_commit(ctx_, stage_.staging, std::move(stage_.conn), progress_, options_.hook, last_);

        // Extensions come after the commit because they write straight to the vault. Both steps
        // turn their failures into text, so neither can make a committed restore look failed.
        if (extensions && options_.packages) packages();
        if (extensions) ext_storage();
        return std::move(result_);
    }

private:
    // Names are collected first because the stage needs its total before the first tick. The
    // prefix carries its slash, so "cards/" can't match a folder whose name merely starts with
    // "cards". The read is outside item(): if it throws, the run ends, whereas a card's art or an
    // image that can't be read is skipped.
    template <class F>
    void entries(const char* stage, const std::string& prefix, F&& each) {
        std::vector<std::string> picked;
        for (const auto& n : names_)
            if (n.starts_with(prefix) && n.ends_with(".json")) picked.push_back(n);
        progress_stage(progress_, stage, picked.size());
        for (const auto& name : picked) {
            auto text = zip_.read(name);
            if (!text) continue;
            each(name, *text);
            progress_tick(progress_, text->size());
        }
    }

    // One item's failure is skipped, unless the vault was locked under it.
    template <class F>
    void item(const std::string& label, F&& f) {
        // Nothing staged by f is undone when it throws, so checks that may refuse an item, such as
        // the id checks, belong before its first staging call.
        try {
            // Handlers are tried in order, so the VaultLocked one must stay above the general one.
            // Below it, a locked vault could show up as one skipped text per item instead of
            // ending the run.
            f();
        } catch (const vault::VaultLocked&) {
            throw;
        } catch (const std::exception& e) {
            result_.skipped.push_back(label + ": " + e.what());
        }
    }

    // Stages one card record: its picture, its sealed document and its row. The record wraps the
    // card with archive-side fields (folder, image entry, times), and only the inner "card" value
    // is sealed into the blob.
    void card(const std::string& text) {
        item("card", [&] {
            const Json record = parse(text);
            const Json& doc = member(record, "card");
            const auto id = text_of(doc, "id");
            if (!id) throw Error("card has no id");
            const auto known = index_->card_blob(*id);
            const std::string safe = storage::card_safe_id(*id);
            // A card the vault already has owns its file name, so only new ids are checked:
            // against the vault first, then against new cards staged earlier in this run. The
            // inner block gives the database lock back before any staging starts.
            if (!known) {
                {
                    auto conn = ctx_.db.lock();
                    storage::card_id_check(*conn, *id);
                }
                shared_name_check(card_names_, safe, *id, "That card id is not allowed.");
            }

            std::optional<std::string> folder;
            // The record's own folder id wins over the one inside the card's "org". An id missing
            // from the map costs the card its folder and adds a text, but the card itself is still
            // restored.
            std::optional<std::string> wanted = text_of(record, "folder_id");
            if (!wanted) wanted = text_of(member(doc, "org"), "folder_id");
            if (wanted) {
                if (auto it = folder_map_.find(*wanted); it != folder_map_.end())
                    folder = it->second;
                else
                    result_.skipped.push_back(fmt::format("card {}: folder unavailable, restored as Unfiled", *id));
            }

            std::optional<std::string> mime;
            // Art embedded in the card is staged first, the archive's separate image entry second
            // under the same key. When both exist, the type of the later one ends up in the row.
            if (auto uri = storage::card_asset_images(doc)) {
                if (auto decoded = media::data_uri_decode(*uri)) {
                    stage_picture(stage_, safe, decoded->second, true);
                    mime = decoded->first;
                }
            }
            if (auto image = text_of(record, "image")) {
                std::optional<std::string> bytes;
                // This inner try keeps unreadable art from losing the card. Without it, item()
                // would skip the whole card.
                try {
                    bytes = zip_.read(*image);
                } catch (const std::exception& e) {
                    result_.skipped.push_back(fmt::format("card {} art: {}", *id, e.what()));
                }
                if (bytes) {
                    auto type = text_of(record, "imageMime");
                    // The stated type is kept as written and the lowercase copy serves the
                    // comparison alone. For example, "IMAGE/PNG" with animated data becomes
                    // "image/apng", while a still PNG stays "IMAGE/PNG". The animated WebP test
                    // looks at the bytes whatever type was stated, so a wrong or missing type is
                    // corrected to "image/awebp".
                    std::string t = type && !type->empty() ? *type : "image/webp";
                    std::string lower = t;
                    std::transform(lower.begin(), lower.end(), lower.begin(),
                                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
                    if (lower == "image/png" && media::png_is_animated(bytes_of(*bytes)))
                        t = "image/apng";
                    else if (media::webp_is_animated(bytes_of(*bytes)))
                        t = "image/awebp";
                    stage_picture(stage_, safe, bytes_of(*bytes), true);
                    mime = t;
                }
            }

            // Keeps the vault's present version as a snapshot, since the commit is going to put
            // the archive's card in its place.
            if (known) current_snapshot(*id, *known, doc);

            const std::string blob = storage::card_blob_path(blobs_, *id);
            const std::string compact = doc.dump();
            // The file is staged under its final path, the same text that goes into blob_path and
            // serves as the key in docs_. All three must stay equal for the row to find its file.
            stage_file(stage_, blob, vault::seal_with_vault_key(ctx_.vault, bytes_of(compact)), std::nullopt);
            if (docs_) docs_->insert_or_assign(blob, doc);

            const storage::CardMeta meta = storage::card_row_fields(doc, folder, mime, std::nullopt);
            const Json& data = member(doc, "data");
            const auto [description, personality, scenario] = storage::card_text_fields(data);
            const auto site = storage::card_site_fields(doc);
            std::string tags;
            // Joined with bare commas: the tags "a" and "b" become "a,b".
            for (const auto& t : meta.tags) tags += (tags.empty() ? "" : ",") + t;
            std::optional<std::int64_t> created, updated;
            const auto c = int64_of(member(record, "created_at")), u = int64_of(member(record, "updated_at"));
            // Both times or neither: a record with only one valid time leaves both columns NULL
            // instead of pairing it with a gap.
            if (c && u) created = c, updated = u;
            stage_.conn
                ->cached("INSERT OR REPLACE INTO cards (id, folder_id, name, char_name, creator, spec_source, favorite, "
                         "blob_path, image, tags, notes, description, personality, scenario, search_text, features, "
                         "ovik_id, ovik_version_id, ovik_version_num, created_at, updated_at, extras) VALUES "
                         "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,?20,?21,?22)")
                ->bind_all(*id, folder, meta.name, meta.char_name.value_or(""), meta.creator, meta.spec_source,
                           static_cast<std::int64_t>(meta.favorite), blob, meta.image, tags, meta.notes.value_or(""),
                           description, personality, scenario, storage::card_search_text(doc),
                           storage::card_features_text(data), site.ovik_id, site.version_id, site.version_num, created,
                           updated, meta.extras.value_or(""))
                .run();
            // Counted after the row is in, so a card that threw appears under skipped and not in
            // the count.
            ++result_.cards;
        });
    }

    // Stages a snapshot of the card as the vault has it now. It does nothing when a recent version
    // exists, the old file gives no document, the spec versions differ, or the content is
    // unchanged.
    void current_snapshot(const std::string& id, const std::string& blob_path, const Json& next) {
        // Milliseconds on both sides; 86,400,000 is 24 hours. A version 23 hours old (82,800,000)
        // stops here, one exactly 24 hours old does not. A version dated in the future gives a
        // negative difference and also stops here.
        if (auto newest = index_->newest_snapshot(id); newest && now_ * 1000 - *newest < 86'400'000) return;
        const auto current = storage::blob_json_load(ctx_.vault, blob_path);
        if (!current) return;
        if (member(*current, "spec_version") != member(next, "spec_version")) return;
        if (!storage::card_content_changed(*current, next)) return;
        nlohmann::ordered_json snap = nlohmann::ordered_json::object();
        snap["data"] = member(*current, "data");
        snap["folderId"] = member(member(*current, "org"), "folder_id");
        snap["notes"] = text_of(member(*current, "org"), "notes").value_or("");
        // The sealed text is the letter R followed directly by the JSON. snapshots() adds no such
        // letter, because it stores the archive's values as they are.
        stage_.conn->cached("INSERT INTO snapshots (card_id, ts, blob) VALUES (?1, ?2, ?3)")
            ->bind_all(id, now_ * 1000, sealed_b64(ctx_.vault, "R" + snap.dump()))
            .run();
    }

    // Restores a card's archived versions only when the vault has none for it, so an existing
    // history is never mixed with the archive's. The test reads the vault, so a snapshot staged by
    // current_snapshot in this run does not block it.
    void snapshots(const std::string& name, const std::string& text) {
        item("snapshots " + name, [&] {
            const Json record = parse(text);
            const auto card_id = text_of(record, "card_id");
            if (!card_id || card_id->empty() || index_->newest_snapshot(*card_id)) return;
            const Json& snaps = member(record, "snaps");
            if (!snaps.is_array()) return;
            // Inserted from the last element to the first, so the rows are added in the reverse of
            // the array's order. An element without a whole-number ts or a text value is passed
            // over and the others still go in.
            for (auto it = snaps.rbegin(); it != snaps.rend(); ++it) {
                const auto ts = int64_of(member(*it, "ts"));
                const auto value = text_of(*it, "value");
                if (!ts || !value) continue;
                stage_.conn->cached("INSERT INTO snapshots (card_id, ts, blob) VALUES (?1, ?2, ?3)")
                    ->bind_all(*card_id, *ts, sealed_b64(ctx_.vault, *value))
                    .run();
            }
        });
    }

    // A new id of a kind may not share its file with another row of the table, nor with an item
    // staged before it.
    void kind_id_check(const DocumentKind& k, const std::string& id, const std::string& safe) {
        auto conn = ctx_.db.lock();
        // An id already in the table keeps its file, so it needs no further check. SQL can't bind
        // a table name, so it is formatted in; it comes from kDocumentKinds and not from the
        // archive.
        if (conn->prepare(fmt::format("SELECT 1 FROM {} WHERE id=?1", k.table)).bind_all(id).step()) return;
        if (std::string_view(k.table) == "chats") {
            storage::vode_id_check(*conn, id);
        } else if (storage::safe_id_taken(*conn, k.table, safe, id)) {
            throw Error(fmt::format("this {}'s id names the same saved file as another item", k.label));
        }
        // Names are tracked per table, so a chat and a worldbook with the same id don't collide
        // here.
        shared_name_check(kind_names_[k.table], safe, id,
                          fmt::format("this {}'s id names the same saved file as another item", k.label).c_str());
    }

    // Stages one document of any kind in three steps: find its id by the kind's own rule, stage
    // the sealed file, then write the row. The last branch of both chains below handles every
    // table not named before it, so a new kind needs its own branch in each or it is stored as a
    // worldbook.
    void document(const DocumentKind& k, const std::string& name, const std::string& text) {
        item(k.label, [&] {
            // A synced chat's tree is the caller's already: tens of megabytes are not parsed twice.
            Json own;
            ParsedEntry* given = nullptr;
            if (parsed_)
                if (const auto it = parsed_->find(name); it != parsed_->end()) given = &it->second;
            if (!given) own = parse(text);
            const Json& doc = given ? *given->tree : own;
            const std::string_view table = k.table;
            std::optional<storage::StoryMetaRow> story;
            std::string id;
            if (table == "chats") {
                auto v = text_of(doc, "id");
                if (!v) throw Error("vode has no id");
                id = *v;
            } else if (table == "forge_sessions") {
                // The kinds treat a missing id differently. A chat or worldbook without one throws
                // and is reported as skipped; a forge session without one, or with an empty one,
                // is passed over silently, as is a story whose fields can't be read.
                auto v = text_of(doc, "id");
                if (!v || v->empty()) return;
                id = *v;
            } else if (table == "stories") {
                try {
                    auto fields = storage::story_fields(doc);
                    // story_fields may return something other than a row. story then stays empty
                    // and the document is passed over.
                    if (auto* row = std::get_if<storage::StoryMetaRow>(&fields)) story = std::move(*row);
                } catch (const std::exception&) {
                    return;
                }
                if (!story) return;
                id = story->id;
            } else {
                auto v = text_of(doc, "id");
                if (!v) throw Error("worldbook has no id");
                id = *v;
            }
            const std::string safe = core::id_file_name(id, "That id is not allowed.");
            // Has to come before stage_file, so that a refused id leaves no file in the stage.
            kind_id_check(k, id, safe);
            const std::string blob = blobs_ + "/" + k.file_prefix + safe + ".blob";
            // Seals the archive's text as it was read, not a new dump of the tree, so formatting
            // and key order survive. A tree supplied by the caller must therefore match this text.
            stage_file(stage_, blob, vault::seal_with_vault_key(ctx_.vault, bytes_of(text)), std::nullopt);
            // For a tree the caller supplied, only the staged path is noted in its entry. A tree
            // parsed here is copied into docs_ instead, if the caller asked for that, so a
            // document lands in one of the two and not both.
            if (given)
                given->staged_at = blob;
            else if (docs_)
                docs_->insert_or_assign(blob, doc);
            auto& conn = *stage_.conn;
            const Json& messages = member(doc, "messages");
            const std::int64_t msgs = messages.is_array() ? static_cast<std::int64_t>(messages.size()) : 0;
            if (table == "chats") {
                // Nullopt when no message has a usable time; both time columns are then NULL.
                const auto times = vode_message_times(doc);
                const auto art = storage::vode_art_image_keys(doc);
                conn.cached("INSERT OR REPLACE INTO chats (id, card_id, title, blob_path, msg_count, created_at, "
                            "updated_at, note, temp_persona, art, group_size) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)")
                    ->bind_all(id, text_of(doc, "card_id").value_or(""), text_of(doc, "title").value_or("New chat"),
                               blob, msgs, times ? std::optional(times->first) : std::nullopt,
                               times ? std::optional(times->second) : std::nullopt, vode_note(doc),
                               storage::vode_temp_persona(doc).value_or(""),
                               art ? std::optional(art->first) : std::nullopt, storage::vode_group_size(doc))
                    .run();
                ++result_.chats;
            } else if (table == "forge_sessions") {
                const auto updated = int64_of(member(doc, "updatedAt"));
                // created_at is the time of this run, and updated_at falls back to it when the
                // document has no whole-number updatedAt. has_card is 1 when "card" is present and
                // not null.
                conn.cached("INSERT OR REPLACE INTO forge_sessions (id, name, blob_path, saved_id, msg_count, has_card, "
                            "created_at, updated_at, mode, subject_id) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)")
                    ->bind_all(id, forge_session_name(doc), blob, text_of(doc, "savedId"), msgs,
                               static_cast<std::int64_t>(!member(doc, "card").is_null()), now_, updated.value_or(now_),
                               text_of(doc, "mode").value_or("card"), text_of(doc, "subjectId"))
                    .run();
                ++result_.forge_sessions;
            } else if (table == "stories") {
                conn.cached("INSERT OR REPLACE INTO stories (id, name, blob_path, page_count, source_kind, created_at, "
                            "updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7)")
                    ->bind_all(id, story->name, blob, story->page_count, story->source_kind, story->created_at,
                               story->updated_at)
                    .run();
                ++result_.stories;
            } else {
                // A value that isn't an array counts as 0 entries; the document is still stored.
                const Json& entries = member(doc, "entries");
                conn.cached("INSERT OR REPLACE INTO worldbooks (id, name, blob_path, entry_count, at) VALUES "
                            "(?1,?2,?3,?4,?5)")
                    ->bind_all(id, text_of(doc, "name").value_or("Untitled worldbook"), blob,
                               static_cast<std::int64_t>(entries.is_array() ? entries.size() : 0), now_)
                    .run();
                ++result_.worldbooks;
            }
        });
    }

    // Goes by the keys in the manifest's image map, not by the names in the archive; entry_key
    // turns each key into its entry name.
    void images(const Json& manifest) {
        const Json& map = member(manifest, "images");
        std::vector<std::string> keys;
        if (map.is_object())
            for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
        progress_stage(progress_, "images", keys.size());
        for (const auto& key : keys) {
            // Stays 0 when the image can't be read or staged. The tick below still runs, so the
            // number of ticks matches the total announced above.
            std::uint64_t size = 0;
            std::optional<std::string> bytes;
            try {
                bytes = zip_.read("images/" + entry_key(key) + ".img");
            } catch (const std::exception& e) {
                result_.skipped.push_back(fmt::format("image {}: {}", key, e.what()));
            }
            if (bytes) item("image " + key, [&] {
                size = stage_picture(stage_, key, bytes_of(*bytes), false);
                ++result_.images;
            });
            progress_tick(progress_, size);
        }
    }

    // Hands each package to the caller's callback. Its answer, or the text of what it threw,
    // becomes that package's outcome, so a failed package is listed under extensions and not under
    // skipped.
    void packages() {
        for (const auto& name : names_) {
            if (!name.starts_with("extensions/") || !name.ends_with(".qelext")) continue;
            // Cuts off the 11 characters of "extensions/" and the 7 of ".qelext":
            // "extensions/notes.qelext" has 23, so 23 - 11 - 7 = 5 leaves "notes". The prefix and
            // suffix can't overlap, so the length can't go below zero.
            const std::string ext = name.substr(11, name.size() - 11 - 7);
            std::string outcome;
            try {
                auto pkg = zip_.read(name);
                auto att = zip_.read("extensions/" + ext + ".attestation.json");
                if (!pkg) continue;
                // A package without an attestation entry is still passed on, with nullopt; the
                // callback decides what that means.
                std::optional<core::Bytes> attestation;
                if (att) attestation = core::Bytes(att->begin(), att->end());
                outcome = options_.packages(core::Bytes(pkg->begin(), pkg->end()), attestation);
            } catch (const std::exception& e) {
                outcome = e.what();
            }
            result_.extensions.push_back({ext, outcome});
        }
    }

    // Never fails the restore: whatever goes wrong is one skipped text.
    void ext_storage() {
        try {
            const auto text = zip_.read("extensions/storage.json");
            if (!text) return;
            const Json list = core::json_read_strict(*text);
            if (!list.is_array()) ipc::type_mismatch(list, "a sequence");
            std::vector<extensions::StorageDump> dumps;
            // All dumps are read before any is restored, so one malformed dump leaves the
            // extension storage as it was.
            for (const auto& d : list) dumps.push_back(extensions::storage_dump_read(d));
            result_.ext_storage_skipped = extensions::ext_storage_restore(ctx_.db, ctx_.vault, dumps);
        } catch (const std::exception& e) {
            result_.skipped.push_back(std::string("extension storage: ") + e.what());
        }
    }

    const JobContext& ctx_;
    const ArchiveReader& zip_;
    Progress& progress_;
    const RestoreOptions& options_;
    StagingContext stage_;
    BackupRestoreResult result_;
    // Optional because it can be built only in run(), once the mode is known.
    std::optional<LibraryIndex> index_;
    std::vector<std::string> names_;
    std::map<std::string, std::string> folder_map_;
    // File name to card id, for new cards of this run only; see shared_name_check.
    std::map<std::string, std::string> card_names_;
    std::map<std::string, std::map<std::string, std::string>> kind_names_;
    std::int64_t now_ = 0;
    std::string blobs_;
    // Staged path to document. Null when the caller doesn't want the documents back.
    StagedDocs* docs_;
    // Passed on by the direct commit alone; the other commit has no use for it.
    WrittenFiles* left_;
    // Trees the caller has already parsed, keyed by archive entry name. document() writes the
    // staged path back into them.
    ParsedEntries* parsed_;
    CommitLast last_;
};

}  // namespace

nlohmann::ordered_json BackupRestoreResult::to_json() const {
    // Created as an array on purpose: a restore without extensions then gives [] and not null.
    nlohmann::ordered_json ext = nlohmann::ordered_json::array();
    for (const auto& e : extensions) ext.push_back({{"name", e.name}, {"outcome", e.outcome}});
    return {{"settings", settings}, {"folders", folders},       {"cards", cards},
            {"chats", chats},       {"worldbooks", worldbooks}, {"forge_sessions", forge_sessions},
            {"stories", stories},   {"images", images},         {"skipped", skipped},
            {"extensions", ext},    {"ext_storage_skipped", ext_storage_skipped}};
}

BackupRestoreResult restore_archive(const JobContext& ctx, const ArchiveReader& zip, const std::string& staging,
                                    Progress& progress, const RestoreOptions& options) {
    return Worker(ctx, zip, staging, progress, options).run(true, Staged::on_disk);
}

// Runs a sync batch without extensions. An empty staging path selects the fully in-memory mode;
// any other path keeps rows in memory and puts files in that folder. The progress and options are
// locals, which is enough because the run ends before this function returns.
BackupRestoreResult restore_stage_sync(const JobContext& ctx, const ArchiveReader& zip, const std::string& staging,
                                       const media::ImagesDir* images, const CommitHook& hook, StagedDocs* docs,
                                       WrittenFiles* left, ParsedEntries* parsed, const CommitLast& last) {
    Progress progress;
    progress.op = "restore";
    RestoreOptions options;
    options.images = images;
    options.hook = hook;
    return Worker(ctx, zip, staging, progress, options, docs, left, parsed, last)
        .run(false, staging.empty() ? Staged::in_memory : Staged::rows_in_memory);
}

// Adds up the sizes the archive states, without reading the entries. An entry with no stated size
// adds nothing, so the sum can be lower than the real need.
std::uint64_t restore_bytes_needed(const ArchiveReader& zip) {
    std::uint64_t sum = 0;
    for (const auto& n : zip.names())
        if (auto s = zip.stated_size(n)) sum += *s;
    return sum;
}

// First and last message time, each divided by 1000. With ts values 0, 1999 and 5000.7, the 0 is
// dropped, 5000.7 is cut to 5000, and the result is {1, 5}. Nullopt when "messages" isn't an array
// or no time is above zero.
std::optional<std::pair<std::int64_t, std::int64_t>> vode_message_times(const Json& chat) {
    const Json& messages = member(chat, "messages");
    if (!messages.is_array()) return std::nullopt;
    std::optional<std::int64_t> lo, hi;
    for (const Json& m : messages) {
        const Json& ts = member(m, "ts");
        if (!ts.is_number()) continue;
        std::int64_t v;
        if (auto i = int64_of(ts)) {
            // An unsigned value that int64_of refused is too large for the signed type, so it is
            // held at the maximum instead of being dropped.
            v = *i;
        } else if (ts.is_number_unsigned()) {
            v = std::numeric_limits<std::int64_t>::max();
        } else {
            const double d = std::trunc(ts.get<double>());
            // The limit is 2 to the 63rd. Converting a double outside the signed range is
            // undefined in C++, so both ends are held before the cast. The low end becomes a
            // negative value, which the test below drops.
            if (d >= 9.2233720368547758e18)
                v = std::numeric_limits<std::int64_t>::max();
            else if (d <= -9.2233720368547758e18)
                v = std::numeric_limits<std::int64_t>::min();
            else
                v = static_cast<std::int64_t>(d);
        }
        if (v <= 0) continue;
        lo = lo ? std::min(*lo, v) : v;
        hi = hi ? std::max(*hi, v) : v;
    }
    // lo and hi are set together, so testing one is enough.
    if (!lo) return std::nullopt;
    return std::pair{*lo / 1000, *hi / 1000};
}

}  // namespace ovik::backup
