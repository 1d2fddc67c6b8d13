#include "backup/export_worker.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "backup/archive_writer.hpp"
#include "backup/document_kinds.hpp"
#include "backup/vault_db_open.hpp"
#include "core/base64.hpp"
#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/file_read.hpp"
#include "core/json_strict.hpp"
#include "db/connection.hpp"
#include "extensions/backup_entries.hpp"
#include "extensions/ext_tables.hpp"
#include "extensions/storage_transfer.hpp"
#include "library/chat_image_refs.hpp"
#include "media/image_store.hpp"
#include "storage/card_assets.hpp"
#include "storage/card_names.hpp"
#include "storage/card_org.hpp"
#include "storage/vode_art.hpp"
#include "vault/crypto.hpp"

namespace ovik::backup {
namespace fs = std::filesystem;
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

struct CardRow {
    std::string id, name, blob_path;
    std::optional<std::string> folder_id, image, notes;
    std::int64_t created_at = 0, updated_at = 0;
    bool favorite = false;
    std::vector<std::string> tags;
};

struct ItemRow {
    std::string id;
    std::optional<std::string> name;
    std::string blob_path;
};


nlohmann::json folders_read_all(db::Connection& conn, const std::string& where) {
    nlohmann::json out = nlohmann::json::array();
    auto st = conn.prepare("SELECT id, parent_id, name, sort_order, created_at, hidden, show_nested, kind FROM folders "
                           "WHERE " + where + " ORDER BY sort_order, name");
    while (st.step()) {
        out.push_back({{"id", st.get_text(0)},
                       {"parent_id", st.is_null(1) ? nlohmann::json(nullptr) : nlohmann::json(st.get_text(1))},
                       {"name", st.get_text(2)},
                       {"sort_order", st.get_int64(3)},
                       {"created_at", st.get_int64(4)},
                       {"hidden", st.get_int64(5) != 0},
                       {"show_nested", st.get_int64(6) != 0},
                       {"kind", st.get_text(7)}});
    }
    return out;
}

// Plain bytes of a picture file: nothing when it cannot be read; a sealed one opened ("vault is
// locked" passes through; another opening failure is returned as the text).
struct PictureRead {
    std::optional<Bytes> bytes;
    bool sealed = false;
    std::optional<std::string> failure;
};
PictureRead picture_read(const vault::Vault& vault, const std::string& path) {
    PictureRead out;
    Bytes raw;
    if (core::read_file_errno(path, raw) != 0) return out;
    if (!core::looks_sealed(raw)) {
        out.bytes = std::move(raw);
        return out;
    }
    out.sealed = true;
    try {
        out.bytes = vault::open_with_vault_key(vault, raw);
    } catch (const std::exception& e) {
        if (std::string_view(e.what()) == "vault is locked") throw;
        out.failure = e.what();
    }
    return out;
}

// Hard links that keep each planned file as it was at planning time; a file that cannot be
// linked is re-read from its own path.
class Pins {
public:
    explicit Pins(const std::string& data_dir) : dir_(fs::path(data_dir) / kExportWorkName) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
        fs::create_directories(dir_, ec);
        ::chmod(dir_.c_str(), 0700);
    }
    ~Pins() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string pin(const std::string& path) {
        const auto target = (dir_ / std::to_string(seq_++)).string();
        if (::link(path.c_str(), target.c_str()) == 0) return target;
        return path;
    }

private:
    fs::path dir_;
    std::uint64_t seq_ = 0;
};

Bytes open_pinned(const vault::Vault& vault, const std::string& path) {
    return vault::open_with_vault_key(vault, core::read_file(path));
}

}  // namespace

std::string entry_key(std::string_view id) {
    std::string out(id);
    for (char& c : out)
        if (c == '/' || c == '\\') c = '_';
    return out;
}

BlobRead backup_blob_read(db::Db& db, const vault::Vault& vault, const std::string& table, const std::string& id,
                          const std::string& blob_path) {
    BlobRead out;
    Bytes raw;
    const int err = core::read_file_errno(blob_path, raw);
    if (err == 0) {
        try {
            out.bytes = vault::open_with_vault_key(vault, raw);
        } catch (const std::exception& e) {
            if (std::string_view(e.what()) == "vault is locked") throw;
            out.failure = e.what();
        }
        return out;
    }
    if (err != ENOENT) {
        out.failure = core::read_error_text(err);
        return out;
    }
    auto conn = db.lock();
    auto st = conn->prepare("SELECT 1 FROM " + table + " WHERE id=?1");
    st.bind(1, id);
    if (st.step()) out.failure = kMissingFileText;
    return out;
}

std::vector<std::string> export_vault_archive(const JobContext& ctx, const media::ImagesDir* images,
                                              const std::string& partial, ArchiveInput input) {
    // 1. The snapshot connection.
    std::string db_path;
    {
        auto conn = ctx.db.lock();
        const char* f = sqlite3_db_filename(conn->handle(), "main");
        if (!f || !*f) throw Error("db not initialized");
        db_path = f;
    }
    auto snap = vault_db_open(db_path, ctx.vault);
    snap->exec("PRAGMA query_only = 1; BEGIN;");

    // 2. Index reads.
    std::vector<CardRow> cards;
    {
        auto st = snap->prepare("SELECT id, name, blob_path, folder_id, created_at, updated_at, image, favorite, tags, "
                                "notes, char_name FROM cards ORDER BY rowid");
        while (st.step()) {
            CardRow r;
            r.id = st.get_text(0);
            r.name = storage::shown_name(st.get_text(1), st.get_text_opt(10));
            r.blob_path = st.get_text(2);
            r.folder_id = st.get_text_opt(3);
            r.created_at = st.get_int64(4);
            r.updated_at = st.get_int64(5);
            r.image = st.get_text_opt(6);
            r.favorite = st.get_int64(7) != 0;
            r.tags = storage::tags_split(st.get_text_opt(8));
            r.notes = st.get_text_opt(9);
            cards.push_back(std::move(r));
        }
    }
    nlohmann::json folder_items = nlohmann::json::array();
    for (const char* kind : {"lorebook", "generator", "doc_style"}) {
        auto st = snap->prepare("SELECT item_id, folder_id FROM folder_items WHERE kind=?1 ORDER BY item_id");
        st.bind(1, kind);
        while (st.step()) folder_items.push_back({{"folder_id", st.get_text(1)}, {"item_id", st.get_text(0)}, {"kind", kind}});
    }
    std::vector<std::vector<ItemRow>> items(std::size(kDocumentKinds));
    for (std::size_t k = 0; k < std::size(kDocumentKinds); ++k) {
        const DocumentKind& kind = kDocumentKinds[k];
        auto st = snap->prepare(fmt::format("SELECT id, {}, blob_path FROM {} ORDER BY rowid", kind.name_column, kind.table));
        while (st.step()) items[k].push_back({st.get_text(0), st.get_text_opt(1), st.get_text(2)});
    }
    nlohmann::json folders = folders_read_all(*snap, "kind='card'");
    nlohmann::json folders_other = nlohmann::json::array();
    for (const char* kind : {"lorebook", "generator", "doc_style"})
        for (auto& f : folders_read_all(*snap, fmt::format("kind='{}'", kind))) folders_other.push_back(std::move(f));

    // 3. Only WAL keeps a reader from blocking the program's writers.
    bool wal = false;
    try {
        auto st = snap->prepare("PRAGMA journal_mode");
        if (st.step()) {
            std::string mode = st.get_text(0);
            for (char& c : mode) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            wal = mode == "wal";
        }
    } catch (const std::exception&) {
    }
    if (!wal) {
        try {
            snap->exec("COMMIT");
        } catch (const std::exception&) {
        }
    }

    // Pass one: the plan.
    Pins pins(ctx.data_dir);
    ArchiveWriter zip(partial);
    auto progress = std::make_shared<Progress>();
    progress->op = "export";
    progress->ctx = &ctx;
    std::vector<std::function<void()>> pending;  // progress steps to run before the next entry
    auto stage = [&](const char* name, std::uint64_t total) {
        pending.push_back([progress, name, total] { progress_stage(*progress, name, total); });
    };
    auto tick = [&](std::uint64_t n) { pending.push_back([progress, n] { progress_tick(*progress, n); }); };
    auto take_pending = [&] {
        return [steps = std::exchange(pending, {})] {
            for (const auto& s : steps) s();
        };
    };
    auto& skipped = input.skipped;
    std::map<std::string, std::string> image_map = input.extra_images;
    std::map<std::string, std::string> written_images;
    std::map<std::string, std::uint64_t> counts;
    const vault::Vault& vault = ctx.vault;
    // Two ids that differ only in '/', '\\' and '_' share an entry name: the second cannot be
    // written and is listed instead of failing the whole archive.
    std::set<std::string> entry_names;
    const auto name_taken = [&entry_names](const std::string& name) { return !entry_names.insert(name).second; };
    constexpr const char* kNameTaken = "another item is saved under the same entry name";

    // 5. Cards.
    stage("cards", cards.size());
    for (const CardRow& row : cards) {
        auto read = backup_blob_read(ctx.db, vault, "cards", row.id, row.blob_path);
        if (!read.bytes) {
            if (read.failure) skipped.push_back(fmt::format("card {}: {}", row.name, *read.failure));
            tick(0);
            continue;
        }
        // One strict parse: its failure names the fault. A document that is not an object
        // cannot carry its org member, so it is skipped as unparsable too.
        nlohmann::json doc;
        std::string reason;
        try {
            doc = core::json_read_strict(core::json_text(*read.bytes), core::JsonRepeats::LaterWins);
            if (!(doc.is_object() || doc.is_null())) reason = "not a JSON object";
        } catch (const std::exception& e) {
            reason = e.what();
        }
        if (!reason.empty()) {
            skipped.push_back(fmt::format("card {}: {}", row.name, reason));
            tick(0);
            continue;
        }
        const std::string key = entry_key(row.id);
        if (name_taken("cards/" + key + ".json")) {
            skipped.push_back(fmt::format("card {}: {}", row.name, kNameTaken));
            tick(0);
            continue;
        }
        bool has_picture = false;
        if (row.image) {
            const std::string path = ctx.images_dir + "/" + media::image_file_stem(row.id) + ".img";
            auto pic = picture_read(vault, path);
            if (pic.bytes) {
                has_picture = true;
                const std::string pinned = pins.pin(path);
                PlannedEntry e{.name = "cards/" + key + ".img", .stored = true};
                const std::uint64_t n = pic.bytes->size();
                if (pic.sealed) {
                    e.build = [&vault, pinned] { return as_text(open_pinned(vault, pinned)); };
                } else {
                    e.file = pinned;
                    e.file_size = n;
                }
                e.before = take_pending();
                e.after = [progress, n] { progress->bytes += n; };
                zip.add(std::move(e));
            }
        }
        for (const auto& k : storage::card_asset_keys(doc)) image_map[k] = "application/octet-stream";
        counts["cards"] += 1;
        const std::string pinned = pins.pin(row.blob_path);
        auto record_len = std::make_shared<std::uint64_t>(0);
        PlannedEntry rec{.name = "cards/" + key + ".json"};
        rec.before = take_pending();
        rec.build = [&vault, pinned, row, key, has_picture, record_len] {
            const Bytes opened = open_pinned(vault, pinned);
            nlohmann::json d = core::json_read_strict(core::json_text(opened), core::JsonRepeats::LaterWins);
            if (d.is_null()) d = nlohmann::json::object();
            nlohmann::json org = d.contains("org") && d["org"].is_object() ? d["org"] : nlohmann::json::object();
            std::string notes;
            if (row.notes) notes = *row.notes;
            else if (org.contains("notes") && org["notes"].is_string()) notes = org["notes"].get<std::string>();
            org["folder_id"] = row.folder_id ? nlohmann::json(*row.folder_id) : nlohmann::json(nullptr);
            org["favorite"] = row.favorite;
            org["tags"] = row.tags;
            org["notes"] = notes;
            d["org"] = std::move(org);
            // nlohmann::json keeps members sorted by name at every depth, as the format asks.
            nlohmann::json r = {{"card", std::move(d)},
                                {"created_at", row.created_at},
                                {"folder_id", row.folder_id ? nlohmann::json(*row.folder_id) : nlohmann::json(nullptr)},
                                {"image", has_picture ? nlohmann::json("cards/" + key + ".img") : nlohmann::json(nullptr)},
                                {"imageMime", has_picture ? nlohmann::json(*row.image) : nlohmann::json(nullptr)},
                                {"updated_at", row.updated_at}};
            std::string text = r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            *record_len = text.size();
            return text;
        };
        // Snapshots: planned when at least one opens now; rebuilt from the same read transaction.
        auto read_snaps = [&snap, &vault, id = row.id]() {
            nlohmann::json snaps = nlohmann::json::array();
            auto st = snap->cached("SELECT ts, blob FROM card_snapshots WHERE card_id=?1 ORDER BY id DESC");
            st->bind(1, id);
            while (st->step()) {
                std::int64_t ts;
                std::string b64;
                try {
                    ts = st->get_int64(0);
                    b64 = st->get_text(1);
                } catch (const std::exception&) {
                    continue;
                }
                Bytes sealed;
                try {
                    auto d = core::base64_decode(b64);
                    if (!d) continue;
                    sealed = std::move(*d);
                } catch (const std::exception&) {
                    continue;
                }
                Bytes opened;
                try {
                    opened = vault::open_with_vault_key(vault, sealed);
                } catch (const std::exception& e) {
                    if (std::string_view(e.what()) == "vault is locked") throw;
                    continue;
                }
                snaps.push_back({{"ts", ts}, {"value", as_text(opened)}});
            }
            return snaps;
        };
        const bool has_snaps = !read_snaps().empty();
        if (!has_snaps) {
            rec.after = [progress, record_len] { progress_tick(*progress, *record_len); };
            zip.add(std::move(rec));
        } else {
            zip.add(std::move(rec));
            PlannedEntry s{.name = "snapshots/" + key + ".json"};
            s.build = [read_snaps, id = row.id] {
                nlohmann::json r = {{"card_id", id}, {"snaps", read_snaps()}};
                return r.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            };
            s.after = [progress, record_len] { progress_tick(*progress, *record_len); };
            zip.add(std::move(s));
        }
    }

    // 6. Documents.
    for (std::size_t k = 0; k < std::size(kDocumentKinds); ++k) {
        const DocumentKind& kind = kDocumentKinds[k];
        stage(kind.folder, items[k].size());
        counts[kind.folder] += 0;
        for (const ItemRow& row : items[k]) {
            auto read = backup_blob_read(ctx.db, vault, kind.table, row.id, row.blob_path);
            if (!read.bytes) {
                if (read.failure) {
                    const std::string shown = row.name && !row.name->empty() ? *row.name : row.id;
                    skipped.push_back(fmt::format("{} {}: {}", kind.label, shown, *read.failure));
                }
                tick(0);
                continue;
            }
            if (std::string_view(kind.folder) == "chats" || std::string_view(kind.folder) == "forge") {
                nlohmann::json doc = core::json_read_strict_or_discarded(core::json_text(*read.bytes), core::JsonRepeats::LaterWins);
                if (!doc.is_discarded()) {
                    if (doc.is_object() && doc.contains("messages")) library::backup_images_map(doc["messages"], image_map);
                    if (auto art = storage::vode_art_image_keys(doc)) image_map[art->first] = art->second;
                }
            }
            PlannedEntry e{.name = fmt::format("{}/{}.json", kind.folder, entry_key(row.id))};
            if (name_taken(e.name)) {
                const std::string shown = row.name && !row.name->empty() ? *row.name : row.id;
                skipped.push_back(fmt::format("{} {}: {}", kind.label, shown, kNameTaken));
                tick(0);
                continue;
            }
            counts[kind.folder] += 1;
            const std::uint64_t n = read.bytes->size();
            e.before = take_pending();
            e.build = [&vault, pinned = pins.pin(row.blob_path)] { return as_text(open_pinned(vault, pinned)); };
            e.after = [progress, n] { progress_tick(*progress, n); };
            zip.add(std::move(e));
        }
    }

    // 7. Pictures, in key order.
    stage("images", image_map.size());
    for (const auto& [key, mime] : image_map) {
        if (mime.empty()) {
            tick(0);
            continue;
        }
        std::string folder = ctx.images_dir;
        if (images && images->peek() == ctx.images_dir) {
            try {
                folder = media::image_key_dir(*images, key);
            } catch (const std::exception&) {
            }
        }
        if (!media::file_name_usable(media::image_file_stem(key) + ".img")) {
            tick(0);
            continue;
        }
        const std::string path = folder + "/" + media::image_file_stem(key) + ".img";
        auto pic = picture_read(vault, path);
        if (!pic.bytes) {
            if (pic.failure) skipped.push_back(fmt::format("image {}: {}", key, *pic.failure));
            tick(0);
            continue;
        }
        PlannedEntry e{.name = "images/" + entry_key(key) + ".img", .stored = true};
        if (name_taken(e.name)) {
            skipped.push_back(fmt::format("image {}: {}", key, kNameTaken));
            tick(0);
            continue;
        }
        written_images[key] = mime;
        const std::uint64_t n = pic.bytes->size();
        const std::string pinned = pins.pin(path);
        if (pic.sealed) {
            e.build = [&vault, pinned] { return as_text(open_pinned(vault, pinned)); };
        } else {
            e.file = pinned;
            e.file_size = n;
        }
        e.before = take_pending();
        e.after = [progress, n] { progress_tick(*progress, n); };
        zip.add(std::move(e));
    }

    // 8. Extensions: the packages with their attestations, then every extension's stored rows.
    bool has_schema = false;
    {
        auto conn = ctx.db.lock();
        has_schema = conn->table_exists("settings");
    }
    if (has_schema) {
        stage("extensions", 0);
        std::shared_ptr<std::vector<extensions::BackupEntry>> packages;
        try {
            packages = std::make_shared<std::vector<extensions::BackupEntry>>(
                extensions::ext_backup_entries(ctx.vault, ctx.db));
        } catch (const std::exception& e) {
            skipped.push_back(std::string("extensions: ") + e.what());
        }
        for (std::size_t i = 0; packages && i < packages->size(); ++i) {
            const auto& entry = (*packages)[i];
            PlannedEntry p{.name = "extensions/" + entry_key(entry.id) + ".qelext", .stored = true};
            p.before = take_pending();
            p.build = [packages, i] { return as_text((*packages)[i].package); };
            zip.add(std::move(p));
            if (entry.attestation) {
                PlannedEntry a{.name = "extensions/" + entry_key(entry.id) + ".attestation.json", .stored = true};
                a.build = [packages, i] { return as_text(*(*packages)[i].attestation); };
                zip.add(std::move(a));
            }
        }
        // Read now, under the lock, so the archive holds the rows as they stand beside the packages.
        auto storage_text = std::make_shared<std::string>();
        try {
            auto conn = ctx.db.lock();
            extensions::ext_tables_ensure(*conn);
            nlohmann::ordered_json dumps = nlohmann::ordered_json::array();
            for (const auto& d : extensions::ext_storage_export_all(*conn, ctx.vault))
                dumps.push_back(extensions::storage_dump_json(d));
            if (!dumps.empty()) *storage_text = dumps.dump();
        } catch (const std::exception& e) {
            skipped.push_back(std::string("extension storage: ") + e.what());
        }
        if (!storage_text->empty()) {
            PlannedEntry st{.name = "extensions/storage.json"};
            st.before = take_pending();
            st.build = [storage_text] { return *storage_text; };
            zip.add(std::move(st));
        }
    }

    // 9. The manifest, last.
    nlohmann::json manifest = {
        {"ovik_backup", 2},
        {"created", input.created},
        {"settings", input.settings},
        {"folders", folders},
        {"folders_other", folders_other},
        {"folder_items", folder_items},
        {"images", written_images},
        {"counts",
         {{"cards", counts["cards"]},
          {"chats", counts["chats"]},
          {"worldbooks", counts["worldbooks"]},
          {"forgeSessions", counts["forge"]},
          {"stories", counts["stories"]},
          {"images", written_images.size()}}},
        {"skipped", skipped}};
    PlannedEntry m{.name = "manifest.json"};
    m.before = take_pending();
    m.build = [&manifest] { return manifest.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
    zip.add(std::move(m));

    // 10. Pass two.
    zip.close([&ctx] { return ctx.cancel.load(); });
    try {
        snap->exec("COMMIT");
    } catch (const std::exception&) {
    }
    return skipped;
}

}  // namespace ovik::backup
