/*
 * Holds what the planning functions share: pinned blob files, the claimed entry names and the
 * queue of progress steps. Steps are queued while planning and handed to the next entry by
 * take_pending, so progress follows the writing, not the planning. Blobs are pinned by path and
 * opened again when an entry is built.
 */
#include "backup/export_plan.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "core/crypto.hpp"
#include "core/file_read.hpp"
#include "vault/crypto.hpp"

namespace ovik::backup {
namespace fs = std::filesystem;

// Clears links left by an interrupted run, whose numbers would collide with new ones. Two Pins on
// one data folder would delete each other's links.
Pins::Pins(const std::string& data_dir) : dir_(fs::path(data_dir) / kExportWorkName) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    fs::create_directories(dir_, ec);
    ::chmod(dir_.c_str(), 0700);
}

Pins::~Pins() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
}

// A hard link keeps the content readable after the original name is deleted or replaced. If
// linking fails, the original path is used unpinned.
std::string Pins::pin(const std::string& path) {
    const auto target = (dir_ / std::to_string(seq_++)).string();
    if (::link(path.c_str(), target.c_str()) == 0) return target;
    return path;
}

PictureRead picture_read(const vault::Vault& vault, const std::string& path) {
    PictureRead out;
    Bytes raw;
    if (core::read_file_errno(path, raw) != 0) return out;
    if (!core::looks_sealed(raw)) {
        out.bytes = std::move(raw);
        return out;
    }
    out.sealed = true;
    BlobRead opened = sealed_open(vault, raw);
    out.bytes = std::move(opened.bytes);
    out.failure = std::move(opened.failure);
    return out;
}

BlobRead sealed_open(const vault::Vault& vault, const Bytes& raw) {
    BlobRead out;
    try {
        out.bytes = vault::open_with_vault_key(vault, raw);
    } catch (const vault::VaultLocked&) {
        // A locked vault must stop the export; any other error costs only this one item.
        throw;
    } catch (const std::exception& e) {
        out.failure = e.what();
    }
    return out;
}

Bytes open_pinned(const vault::Vault& vault, const std::string& path) {
    return vault::open_with_vault_key(vault, core::read_file(path));
}

ExportPlan::ExportPlan(const JobContext& c, const std::string& partial, std::vector<std::string>& skipped_list)
    : ctx(c), vault(c.vault), pins(c.data_dir), zip(partial), progress(std::make_shared<Progress>()), skipped(skipped_list) {
    progress->op = "export";
    progress->ctx = &ctx;
}

// `name` is kept as a bare pointer, so it must outlive the queue, as literals do.
void ExportPlan::stage(const char* name, std::uint64_t total) {
    pending.push_back([p = progress, name, total] { progress_stage(*p, name, total); });
}

void ExportPlan::tick(std::uint64_t n) {
    pending.push_back([p = progress, n] { progress_tick(*p, n); });
}

std::function<void()> ExportPlan::take_pending() {
    // The exchange empties the queue, so each step runs with one entry only.
    return [steps = std::exchange(pending, {})] {
        for (const auto& s : steps) s();
    };
}

// Also claims the name, so ask once per entry.
bool ExportPlan::name_taken(const std::string& name) { return !entry_names.insert(name).second; }

void ExportPlan::picture_source(PlannedEntry& e, const std::string& path, const PictureRead& pic) {
    const std::string pinned = pins.pin(path);
    if (pic.sealed) {
        // Sealed pictures are opened when built; plain ones are passed as a file with the size
        // read earlier.
        e.build = [&v = vault, pinned] { return as_text(open_pinned(v, pinned)); };
    } else {
        e.file = pinned;
        e.file_size = pic.bytes->size();
    }
}

}  // namespace ovik::backup
