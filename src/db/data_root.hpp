#pragma once
// The data root of the open vault, and the pointer-file and claim-marker commands.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/path_facts.hpp"

namespace ovik::db {

class DataRoot {
public:
    static constexpr std::string_view state_key = "root";

    // A copy of the path, or "data root is not set".
    std::string get() const;
    std::optional<std::string> peek() const;
    void set(std::string path);

private:
    mutable std::mutex mutex_;
    std::optional<std::string> path_;
};

// The data root's path, or "data root is not set".
inline std::string data_root_get(const DataRoot& root) { return root.get(); }

std::string data_dir_get(const std::string& pointer_path);
void data_dir_set(const std::string& pointer_path, const std::string& dir);

using core::kNotAbsolute;

inline constexpr std::string_view kNotAPointerFile = "not a data folder pointer file";
// The page's pointer path is one of the program's own files: "ovik-data-dir.txt" or
// "ovik-data-dir-{id}.txt" directly in `app_folder` (compared canonically), else
// kNotAPointerFile, so the pointer commands read and write nothing else.
void data_pointer_check(const std::string& pointer_path, const std::string& app_folder);
bool path_exists(const std::string& path);
// The claim marker in a data root: the id of the account that owns the folder.
inline constexpr const char* kRootMarkerName = ".qelchat-vault";
void claim_data_root(const std::string& root, const std::string& account_id);
void release_data_root(const std::string& root, const std::string& account_id);

}  // namespace ovik::db
