#pragma once
// One running instance per login session: an exclusive flock on "vode.qel.desktop-sim.lock" in
// $XDG_RUNTIME_DIR, or in the data folder when that variable is unset or empty. The lock lasts as long as its holder and ends with the
// process, however it ends. The single-instance hand-over builds on it.
#include <filesystem>
#include <optional>

namespace ovik::platform {

class InstanceLock {
public:
    // The lock on `path`, or nothing while another process holds it. Creates the file (0600) and
    // its folder (0700) when missing; throws the system's text when it cannot.
    static std::optional<InstanceLock> try_acquire(const std::filesystem::path& path);

    InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    InstanceLock& operator=(InstanceLock&&) = delete;
    InstanceLock(const InstanceLock&) = delete;
    ~InstanceLock();

private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_;
};

// The lock file; `data_dir` holds it when the session has no runtime folder.
std::filesystem::path instance_lock_path(const std::filesystem::path& data_dir);

}  // namespace ovik::platform
