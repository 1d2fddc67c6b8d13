#pragma once
// The sync folder as a mailbox: one directory per box under `<folder>/qel-sync/box`, one file
// `<device>-<seq>.rec` per record holding its frame. Nothing else coordinates the devices that
// share the folder, so this layout is the whole protocol; the folder has no sign-in, no size
// limit, no read positions and no delete secrets. Other programs may drop anything into a
// box directory: only regular files named *.rec of at most kFolderRecordMax bytes that hold a
// record frame are read, everything else is passed over.
#include <filesystem>

#include "sync/transport/sync_transport.hpp"

namespace ovik::sync {

inline constexpr std::size_t kFolderRecordMax = std::size_t{16} << 20;
inline constexpr const char* kNotMailboxName = "not a mailbox name";

// 1 to 128 ASCII letters, digits, '-' and '_'.
bool mailbox_name_ok(std::string_view name);

class FolderMailbox final : public SyncTransport {
public:
    explicit FolderMailbox(std::filesystem::path dir) : dir_(std::move(dir)) {}

    const std::filesystem::path& dir() const { return dir_; }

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
    std::filesystem::path box_dir(const std::string& box) const;
    std::filesystem::path dir_;
    BoxGroups groups_;
};

}  // namespace ovik::sync
