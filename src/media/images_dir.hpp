#pragma once
// The images folder of the open vault, and the home vault's images folder while an extra vault
// is open (the account-wide pictures stay there): optional paths behind a mutex. Opening a
// vault keeps both in step with the vault registry.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace ovik::media {

class ImagesDir {
public:
    static constexpr std::string_view state_key = "images";

    // A copy of the path, or "images directory is not set".
    std::string get() const {
        std::lock_guard lock(mutex_);
        if (!path_) throw Error("images directory is not set");
        return *path_;
    }
    std::optional<std::string> peek() const {
        std::lock_guard lock(mutex_);
        return path_;
    }
    void set(std::string path) {
        std::lock_guard lock(mutex_);
        path_ = std::move(path);
    }
    std::optional<std::string> home() const {
        std::lock_guard lock(mutex_);
        return home_;
    }
    void set_home(std::optional<std::string> path) {
        std::lock_guard lock(mutex_);
        home_ = std::move(path);
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> path_;
    std::optional<std::string> home_;
};

}  // namespace ovik::media
