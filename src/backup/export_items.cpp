// The export's other entries: the documents of every kind, the pictures they and the cards
// name, and the extensions with their stored rows.
#include <fmt/format.h>

#include "backup/document_kinds.hpp"
#include "backup/export_plan.hpp"
#include "core/json_strict.hpp"
#include "extensions/backup_entries.hpp"
#include "extensions/ext_tables.hpp"
#include "extensions/storage_transfer.hpp"
#include "library/chat_image_refs.hpp"
#include "media/image_store.hpp"
#include "storage/vode_art.hpp"

namespace ovik::backup {
namespace {

// Skip messages need something to show, so a null or empty name falls back to the id.
std::string item_shown(const ItemRow& row) { return row.name && !row.name->empty() ? *row.name : row.id; }

// The blob is read now to prove it opens, to find the pictures it names and to learn its size; the
// plaintext is then let go and read again by `build`. Each row causes exactly one tick, here or in
// `after`, to match the total plan_documents announced.
void plan_document(ExportPlan& plan, const DocumentKind& kind, const ItemRow& row) {
    auto read = backup_blob_read(plan.ctx.db, plan.vault, kind.table, row.id, row.blob_path);
    if (!read.bytes) {
        // Missing bytes without a failure text are passed over without a line in the skipped list.
        if (read.failure) plan.skipped.push_back(fmt::format("{} {}: {}", kind.label, item_shown(row), *read.failure));
        plan.tick(0);
        return;
    }
    if (std::string_view(kind.folder) == "chats" || std::string_view(kind.folder) == "forge") {
        nlohmann::json doc = core::json_read_strict_or_discarded(core::json_text(*read.bytes), core::JsonRepeats::LaterWins);
        // A chat or forge document that does not parse is still archived; it only contributes no
        // pictures.
        if (!doc.is_discarded()) {
            if (doc.is_object() && doc.contains("messages")) library::backup_images_map(doc["messages"], plan.image_map);
            if (auto art = storage::vode_art_image_keys(doc)) plan.image_map[art->first] = art->second;
        }
    }
    PlannedEntry e{.name = fmt::format("{}/{}.json", kind.folder, entry_key(row.id))};
    // Names come from entry_key, so two ids can end up with the same one. The first row keeps it
    // and the later one is listed as skipped.
    if (plan.name_taken(e.name)) {
        plan.skipped.push_back(fmt::format("{} {}: {}", kind.label, item_shown(row), kNameTaken));
        plan.tick(0);
        return;
    }
    plan.counts[kind.folder] += 1;
    const std::uint64_t n = read.bytes->size();
    // Takes over the stages and ticks queued since the previous entry, so they are reported in
    // order just before this one.
    e.before = plan.take_pending();
    // The pin is made now, while the lambda is being built, not when it runs, so a blob deleted in
    // between can still be read. The vault is held by reference and must outlive the entry.
    e.build = [&vault = plan.vault, pinned = plan.pins.pin(row.blob_path)] { return as_text(open_pinned(vault, pinned)); };
    e.after = [progress = plan.progress, n] { progress_tick(*progress, n); };
    plan.zip.add(std::move(e));
}

void plan_picture(ExportPlan& plan, const media::ImagesDir* images, const std::string& key, const std::string& mime) {
    if (mime.empty()) {
        plan.tick(0);
        return;
    }
    std::string folder = plan.ctx.images_dir;
    // The per-key folder applies only if `images` points at this job's own folder. With a null
    // `images`, as for a vault read over its own connection, the flat folder is used.
    if (images && images->peek() == plan.ctx.images_dir) {
        try {
            folder = media::image_key_dir(*images, key);
        } catch (const std::exception&) {
            // No folder of its own for this key: the flat folder is where it would be.
        }
    }
    // The key can come from a document's content, so the file name is checked before it becomes
    // part of a path.
    if (!media::file_name_usable(media::image_file_stem(key) + ".img")) {
        plan.tick(0);
        return;
    }
    const std::string path = folder + "/" + media::image_file_stem(key) + ".img";
    auto pic = picture_read(plan.vault, path);
    if (!pic.bytes) {
        // A picture file that cannot be read gives no failure text and is left out unlisted; one
        // that is sealed and will not open is listed.
        if (pic.failure) plan.skipped.push_back(fmt::format("image {}: {}", key, *pic.failure));
        plan.tick(0);
        return;
    }
    PlannedEntry e{.name = "images/" + entry_key(key) + ".img", .stored = true};
    if (plan.name_taken(e.name)) {
        plan.skipped.push_back(fmt::format("image {}: {}", key, kNameTaken));
        plan.tick(0);
        return;
    }
    // Set only after all the checks, so the map names just the pictures that got an entry.
    plan.written_images[key] = mime;
    const std::uint64_t n = pic.bytes->size();
    plan.picture_source(e, path, pic);
    e.before = plan.take_pending();
    e.after = [progress = plan.progress, n] { progress_tick(*progress, n); };
    plan.zip.add(std::move(e));
}

}  // namespace

void plan_documents(ExportPlan& plan, const std::vector<std::vector<ItemRow>>& items) {
    for (std::size_t k = 0; k < std::size(kDocumentKinds); ++k) {
        const DocumentKind& kind = kDocumentKinds[k];
        plan.stage(kind.folder, items[k].size());
        // Creates the counter, so a kind with no documents shows as 0 rather than being absent.
        plan.counts[kind.folder] += 0;
        for (const ItemRow& row : items[k]) plan_document(plan, kind, row);
    }
}

// In key order, after every item has named its pictures.
void plan_pictures(ExportPlan& plan, const media::ImagesDir* images) {
    // The total is fixed here, which is why the documents and cards must have filled image_map
    // before.
    plan.stage("images", plan.image_map.size());
    for (const auto& [key, mime] : plan.image_map) plan_picture(plan, images, key, mime);
}

// The packages with their attestations, then every extension's stored rows; an extension
// failure is listed as skipped rather than failing the archive.
void plan_extensions(ExportPlan& plan) {
    // Without a settings table it returns before the stage is queued and before ext_tables_ensure
    // could add tables to such a database. The lock ends with the block, since ext_backup_entries
    // is handed the Db itself.
    bool has_schema = false;
    {
        auto conn = plan.ctx.db.lock();
        has_schema = conn->table_exists("settings");
    }
    if (!has_schema) return;
    plan.stage("extensions", 0);
    // Shared with the build lambdas, which keep the packages alive after this function returns. It
    // stays null if the listing throws, and the loop below then does not run.
    std::shared_ptr<std::vector<extensions::BackupEntry>> packages;
    try {
        packages = std::make_shared<std::vector<extensions::BackupEntry>>(extensions::ext_backup_entries(plan.ctx.vault, plan.ctx.db));
    } catch (const std::exception& e) {
        plan.skipped.push_back(std::string("extensions: ") + e.what());
    }
    for (std::size_t i = 0; packages && i < packages->size(); ++i) {
        const auto& entry = (*packages)[i];
        PlannedEntry p{.name = "extensions/" + entry_key(entry.id) + ".qelext", .stored = true};
        // The first package carries the queued "extensions" stage; later ones usually find the
        // queue empty.
        p.before = plan.take_pending();
        p.build = [packages, i] { return as_text((*packages)[i].package); };
        plan.zip.add(std::move(p));
        if (entry.attestation) {
            PlannedEntry a{.name = "extensions/" + entry_key(entry.id) + ".attestation.json", .stored = true};
            a.build = [packages, i] { return as_text(*(*packages)[i].attestation); };
            plan.zip.add(std::move(a));
        }
    }
    // Read now, under the lock, so the archive holds the rows as they stand beside the packages.
    auto storage_text = std::make_shared<std::string>();
    // A try of its own, so a failure here leaves the packages planned above in the archive.
    try {
        auto conn = plan.ctx.db.lock();
        extensions::ext_tables_ensure(*conn);
        nlohmann::ordered_json dumps = nlohmann::ordered_json::array();
        for (const auto& d : extensions::ext_storage_export_all(*conn, plan.ctx.vault)) dumps.push_back(extensions::storage_dump_json(d));
        // Assigned last, so a failure midway leaves the text empty and no storage.json is added.
        if (!dumps.empty()) *storage_text = dumps.dump();
    } catch (const std::exception& e) {
        plan.skipped.push_back(std::string("extension storage: ") + e.what());
    }
    if (!storage_text->empty()) {
        PlannedEntry st{.name = "extensions/storage.json"};
        // With no packages, this entry carries the stage instead.
        st.before = plan.take_pending();
        st.build = [storage_text] { return *storage_text; };
        plan.zip.add(std::move(st));
    }
}

}  // namespace ovik::backup
