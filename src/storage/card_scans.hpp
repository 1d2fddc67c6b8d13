#pragma once
// Folder scans for the page's imports, and the one-time move of old blob files into the data
// root. Nothing here reads a card file.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/data_root.hpp"
#include "db/db.hpp"
#include "media/images_dir.hpp"

namespace ovik::storage {

// json, yaml, yml, byaf, png, webp, jpeg, jpg, ASCII case ignored.
bool card_file_extension(const std::string& path);

// Every card file in the folder and eight levels below it, sorted bytewise. Links are followed,
// but each folder (device, inode) is entered once, so a link to a parent is walked once.
// "Not a folder: {dir}".
std::vector<std::string> scan_card_files(std::string dir);

struct DirStat {
    std::vector<std::string> dirs;
    std::vector<std::tuple<std::string, std::uint64_t, std::int64_t>> files;  // path, bytes, mtime ms
};
void to_json(nlohmann::ordered_json& j, const DirStat& d);
// One folder level: its subfolders and card files. The listing's system text on failure.
DirStat card_dir_stat(std::string dir);

struct StScan {
    std::string root;
    std::vector<std::string> files;  // relative to root, '/'-separated, sorted
};
void to_json(nlohmann::ordered_json& j, const StScan& s);
// The user folder of the other chat program and the files of it the page can import.
StScan st_scan_folder(std::string dir);

// Moves the sealed files an older version kept in the local data folder's "blobs" into the data
// root's, then points rows still naming another folder at the moved file when it is there. Only
// those two folders are accepted ("Those are not the library's blob folders.").
void blobs_relocate(db::Db& db, db::DataRoot& root, media::ImagesDir& images, std::string old_dir,
                    std::string new_dir);
// The same with the local data folder given.
void blobs_relocate_from(db::Db& db, db::DataRoot& root, media::ImagesDir& images, const std::string& local_data_dir,
                         const std::string& old_dir, const std::string& new_dir);

}  // namespace ovik::storage
