#pragma once
// The plan of one archive, shared by the export's steps (export_worker.cpp runs them in
// order): the zip writer the entries go to, the pins that keep each planned file as it was at
// planning time, the progress steps waiting for the next entry, and what is skipped, counted
// and mapped along the way.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backup/archive_writer.hpp"
#include "backup/export_index.hpp"
#include "backup/export_worker.hpp"
#include "backup/job.hpp"
#include "db/connection.hpp"
#include "media/images_dir.hpp"

namespace ovik::backup {

using Bytes = std::vector<std::uint8_t>;

inline std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Hard links in the vault's ".backup-export" folder; a file that cannot be linked is re-read
// from its own path. The folder goes when the pins do.
class Pins {
public:
    explicit Pins(const std::string& data_dir);
    ~Pins();
    Pins(const Pins&) = delete;
    Pins& operator=(const Pins&) = delete;
    std::string pin(const std::string& path);

private:
    std::filesystem::path dir_;
    std::uint64_t seq_ = 0;
};

// Plain bytes of a picture file: nothing when it cannot be read; a sealed one opened ("vault is
// locked" passes through; another opening failure is returned as the text).
struct PictureRead {
    std::optional<Bytes> bytes;
    bool sealed = false;
    std::optional<std::string> failure;
};
PictureRead picture_read(const vault::Vault& vault, const std::string& path);

// A pinned sealed file, opened when its entry is written.
Bytes open_pinned(const vault::Vault& vault, const std::string& path);

// The plain bytes of a sealed file's contents, or the opening's failure text ("vault is locked"
// passes through).
BlobRead sealed_open(const vault::Vault& vault, const Bytes& raw);

// Two ids that differ only in '/', '\\' and '_' share an entry name: the second cannot be
// written and is listed instead of failing the whole archive.
inline constexpr const char* kNameTaken = "another item is saved under the same entry name";

struct ExportPlan {
    ExportPlan(const JobContext& c, const std::string& partial, std::vector<std::string>& skipped_list);

    const JobContext& ctx;
    const vault::Vault& vault;
    // Declared before the writer, so the pinned files outlive every entry that reads them.
    Pins pins;
    ArchiveWriter zip;
    std::shared_ptr<Progress> progress;
    std::vector<std::function<void()>> pending;  // progress steps to run before the next entry
    std::vector<std::string>& skipped;
    std::map<std::string, std::string> image_map;       // picture key -> type, from the items
    std::map<std::string, std::string> written_images;  // the pictures the archive holds
    std::map<std::string, std::uint64_t> counts;
    std::set<std::string> entry_names;

    void stage(const char* name, std::uint64_t total);
    void tick(std::uint64_t n);
    // The waiting progress steps, as one step for the next entry's `before`.
    std::function<void()> take_pending();
    // True when the name was planned already.
    bool name_taken(const std::string& name);
    // Where a picture entry takes its bytes: the pinned file as it is, or opened when sealed.
    void picture_source(PlannedEntry& e, const std::string& path, const PictureRead& pic);
};

// The steps, in the archive's order. `snap` is the snapshot connection; it outlives the
// writer's close, which rebuilds the snapshots entries from it.
void plan_cards(ExportPlan& plan, const std::vector<CardRow>& cards, db::Connection& snap);
void plan_documents(ExportPlan& plan, const std::vector<std::vector<ItemRow>>& items);
void plan_pictures(ExportPlan& plan, const media::ImagesDir* images);
void plan_extensions(ExportPlan& plan);

}  // namespace ovik::backup
