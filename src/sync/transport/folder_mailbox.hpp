#pragma once
// The sync folder as a mailbox: one directory per box under `<folder>/qel-sync/box`, one file
// `<device>-<seq>.rec` per record holding its frame. Nothing else coordinates the devices that
// share the folder, so this layout is the whole protocol; the folder has no sign-in, no size
// limit, no read positions and no delete secrets. Other programs may drop anything into a
// box directory: only regular files named *.rec of at most kFolderRecordMax bytes that hold a
// record frame are read, everything else is passed over.
#include <filesystem>
#include <string>
#include <vector>

#include "core/unique_fd.hpp"

#include "sync/transport/sync_transport.hpp"

namespace ovik::sync {

inline constexpr std::size_t kFolderRecordMax = std::size_t{16} << 20;
inline constexpr const char* kNotMailboxName = "not a mailbox name";

// 1 to 128 ASCII letters, digits, '-' and '_'.
bool mailbox_name_ok(std::string_view name);

// The box folders and their records are opened from the chosen folder's handle one step at a
// time without following a link, so a link put in place of `qel-sync`, `box`, a box folder or a
// record leads nowhere instead of outside. The chosen folder itself is the person's: it may be a
// link (a synchronised folder often is).
class FolderMailbox final : public SyncTransport {
public:
    // The mailbox folder `dir` itself, made with its parents by the first post.
    explicit FolderMailbox(std::filesystem::path dir) : root_(std::move(dir)), make_root_(true) {}
    // The mailbox folder `below` (folder names) inside the chosen folder `root`, which must
    // exist: a folder that went away (an unplugged drive) is not made again.
    FolderMailbox(std::filesystem::path root, std::vector<std::string> below) : root_(std::move(root)), below_(std::move(below)) {}

    std::filesystem::path dir() const;

    std::string address_box(const vault::Vault& vault, const BoxSpec& box) override;
    std::optional<core::Key> del_key(const vault::Vault& vault, const SyncGroupKeys& keys) override;
    void post(const std::string& box, const SyncRecord& record, const std::optional<core::Sha256Digest>& del_hash) override;
    std::vector<SyncRecord> list(const std::string& box) override;
    std::vector<SyncRecord> read_new(const std::string& box) override;
    std::optional<std::size_t> record_limit() const override;
    void publish_endpoint(std::string_view endpoint) override;
    void take_down(const std::string& box, std::string_view device, std::uint64_t seq,
                   const std::optional<core::Key>& del_secret) override;

private:
    // The box's folder, opened for reading; made with its parents when `create` is set. An
    // empty descriptor with errno set when it cannot be reached.
    core::UniqueFd box_open(const std::string& box, bool create) const;
    std::filesystem::path root_;
    std::vector<std::string> below_;
    bool make_root_ = false;
    BoxGroups groups_;
};

}  // namespace ovik::sync
