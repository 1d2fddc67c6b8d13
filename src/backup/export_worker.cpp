/*
 * Turns one vault into a zip archive in two passes. The plan steps walk an index read once at the
 * start and queue entries in the writer, filling the counts, picture map and skipped list in a
 * shared plan. The manifest is made from that plan after the last step, and closing the writer
 * then produces the bytes. The index, its snapshot connection and the manifest have to stay alive
 * until that close returns.
 */
#include "backup/export_worker.hpp"

#include <cerrno>

#include "backup/export_index.hpp"
#include "backup/export_plan.hpp"
#include "core/file_read.hpp"

namespace ovik::backup {

// The id "a/b\c" gives "a_b_c", which keeps an id from adding folder levels to an entry name.
std::string entry_key(std::string_view id) {
    std::string out(id);
    for (char& c : out)
        if (c == '/' || c == '\\') c = '_';
    return out;
}

// Only ENOENT leads to the row lookup; any other read error is returned as text without touching
// the database. With the file gone, a row still there gives the missing-file text, and no row
// leaves both fields empty, so the caller can tell a deleted item from a damaged one.
BlobRead backup_blob_read(db::Db& db, const vault::Vault& vault, const std::string& table, const std::string& id,
                          const std::string& blob_path) {
    BlobRead out;
    Bytes raw;
    const int err = core::read_file_errno(blob_path, raw);
    if (err == 0) return sealed_open(vault, raw);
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

namespace {

nlohmann::json manifest_make(const ExportIndex& index, const ExportPlan& plan, const ArchiveInput& input) {
    auto count = [&plan](const char* kind) -> std::uint64_t {
        auto it = plan.counts.find(kind);
        // A kind that no step counted has no key, and is written as 0.
        return it == plan.counts.end() ? 0 : it->second;
    };
    return {{"ovik_backup", 2},
            {"created", input.created},
            {"settings", input.settings},
            {"folders", index.folders},
            {"folders_other", index.folders_other},
            {"folder_items", index.folder_items},
            {"images", plan.written_images},
            {"counts",
             {{"cards", count("cards")},
              {"chats", count("chats")},
              {"worldbooks", count("worldbooks")},
              {"forgeSessions", count("forge")},
              {"stories", count("stories")},
              {"images", plan.written_images.size()}}},
            {"skipped", plan.skipped}};
}

}  // namespace

std::vector<std::string> export_vault_archive(const JobContext& ctx, const media::ImagesDir* images,
                                              const std::string& partial, ArchiveInput input) {
    ExportIndex index = export_index_read(ctx);
    // Pass one: the plan.
    ExportPlan plan(ctx, partial, input.skipped);
    // This assignment replaces the whole map, so it comes before the steps that add to it.
    plan.image_map = input.extra_images;
    plan_cards(plan, index.cards, *index.snap);
    plan_documents(plan, index.items);
    plan_pictures(plan, images);
    plan_extensions(plan);
    // The manifest, last.
    const nlohmann::json manifest = manifest_make(index, plan, input);
    PlannedEntry m{.name = "manifest.json"};
    m.before = plan.take_pending();
    // The text is built when the writer reaches the entry, so `manifest` is captured by reference
    // and must outlive the close below.
    m.build = [&manifest] { return manifest.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
    plan.zip.add(std::move(m));
    // Pass two.
    plan.zip.close([&ctx] { return ctx.cancel.load(); });
    export_index_release(*index.snap);
    // The plan holds a reference to this same list, so it includes what the steps appended.
    return input.skipped;
}

}  // namespace ovik::backup
