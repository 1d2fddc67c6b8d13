/*
 * Lists importable files on disk and moves sealed blob files from the local data folder into the
 * data root. The card scans share one extension test: scan_card_files descends through walk, while
 * card_dir_stat reads a single level with sizes and times. st_scan_folder first settles on a user
 * folder, then has collect gather names relative to it. blobs_relocate_from handles files first
 * and rows second, because a row is repointed only after its file is seen in the new folder.
 */
#include "storage/card_scans.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <utility>

#include "core/ascii.hpp"
#include "core/error.hpp"
#include "db/connection.hpp"
#include "platform/paths.hpp"

namespace ovik::storage {

namespace fs = std::filesystem;

namespace {

constexpr int kScanDepth = 8;

// Gives the extension without its dot: "a.PNG" becomes "png". No extension, or a bare trailing dot
// as in "a.", gives an empty string, which has_ext treats as no match.
std::string ext_lower(const fs::path& p) {
    std::string e = p.extension().string();
    if (e.size() < 2) return {};
    return core::ascii_lower(std::string_view(e).substr(1));
}

bool has_ext(const fs::path& p, std::initializer_list<std::string_view> exts) {
    const std::string e = ext_lower(p);
    return !e.empty() && std::find(exts.begin(), exts.end(), e) != exts.end();
}

// Whole milliseconds since the epoch: 1 s and 500,000,000 ns give 1500. A failed stat and a time
// before 1970 both come out as 0.
std::int64_t mtime_ms(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    const std::int64_t ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    return ms < 0 ? 0 : ms;
}

struct FolderId {
    dev_t dev;
    ino_t ino;
    auto operator<=>(const FolderId&) const = default;
};

void walk(const fs::path& dir, int depth, std::set<FolderId>& seen, std::vector<std::string>& out) {
    // The starting folder has depth 0, so depths 0 to 8 are listed and a folder at depth 9 is
    // dropped.
    if (depth > kScanDepth) return;
    struct stat st {};
    // stat follows links, so a link to a parent yields the parent's own identity and the insert
    // refuses it. The folder is recorded before it is listed, which is what stops such a loop.
    if (::stat(dir.c_str(), &st) != 0 || !seen.insert({st.st_dev, st.st_ino}).second) return;
    std::error_code ec;
    // A listing error ends this folder's loop quietly and keeps what was found so far.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code kind;
        if (fs::is_directory(it->path(), kind)) {
            walk(it->path(), depth + 1, seen, out);
        } else if (card_file_extension(it->path().string())) {
            out.push_back(it->path().string());
        }
    }
}

void collect(const fs::path& root, const std::string& folder, std::initializer_list<std::string_view> exts,
             bool recursive, std::vector<std::string>& out) {
    const fs::path base = root / folder;
    std::error_code ec;
    if (!fs::is_directory(base, ec)) return;
    auto take = [&](const fs::directory_entry& e) {
        std::error_code k;
        if (!e.is_regular_file(k) || !has_ext(e.path(), exts)) return;
        // The name keeps its folder: "Ann/a.jsonl" found under "chats" is stored as
        // "chats/Ann/a.jsonl".
        out.push_back(folder + "/" + e.path().lexically_relative(base).generic_string());
    };
    if (recursive) {
        for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) take(*it);
    } else {
        for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) take(*it);
    }
}

bool same_folder(const std::string& a, const fs::path& b) {
    std::error_code e1, e2;
    // weakly_canonical resolves links and accepts a tail that does not exist yet, which matters
    // because the new blob folder may be created only after this test. An error on either side
    // counts as different.
    const auto x = fs::weakly_canonical(a, e1);
    const auto y = fs::weakly_canonical(b, e2);
    return !e1 && !e2 && x == y;
}

std::string slashes(std::string s) {
    std::replace(s.begin(), s.end(), '\\', '/');
    return s;
}

}  // namespace

bool card_file_extension(const std::string& path) {
    return has_ext(fs::path(path), {"json", "yaml", "yml", "byaf", "png", "webp", "jpeg", "jpg"});
}

std::vector<std::string> scan_card_files(std::string dir) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) throw Error("Not a folder: " + dir);
    std::vector<std::string> out;
    std::set<FolderId> seen;
    walk(dir, 0, seen, out);
    std::sort(out.begin(), out.end());
    return out;
}

void to_json(nlohmann::ordered_json& j, const DirStat& d) {
    j = nlohmann::ordered_json::object();
    j["dirs"] = d.dirs;
    auto files = nlohmann::ordered_json::array();
    for (const auto& [path, size, ms] : d.files) files.push_back({path, size, ms});
    j["files"] = std::move(files);
}

DirStat card_dir_stat(std::string dir) {
    DirStat out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) throw_os_error(ec);
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) throw_os_error(ec);
        std::error_code st_ec;
        const auto status = fs::status(it->path(), st_ec);
        // An entry whose status can't be read, such as a dangling link, is passed over and does
        // not fail the listing.
        if (st_ec) continue;
        if (fs::is_directory(status)) {
            out.dirs.push_back(it->path().string());
        } else if (card_file_extension(it->path().string())) {
            std::error_code size_ec;
            const auto size = fs::file_size(it->path(), size_ec);
            if (size_ec) continue;
            out.files.emplace_back(it->path().string(), size, mtime_ms(it->path()));
        }
    }
    std::sort(out.dirs.begin(), out.dirs.end());
    std::sort(out.files.begin(), out.files.end());
    return out;
}

void to_json(nlohmann::ordered_json& j, const StScan& s) {
    j = nlohmann::ordered_json::object();
    j["root"] = s.root;
    j["files"] = s.files;
}

StScan st_scan_folder(std::string dir) {
    const fs::path base(dir);
    std::optional<fs::path> user;
    // Tries the given folder, then two places below it, so a folder above the user folder may be
    // chosen as well. The first one with a settings.json or a characters folder wins.
    for (const fs::path& candidate : {base, base / "default-user", base / "data" / "default-user"}) {
        std::error_code e1, e2;
        if (fs::is_regular_file(candidate / "settings.json", e1) || fs::is_directory(candidate / "characters", e2)) {
            user = candidate;
            break;
        }
    }
    if (!user)
        throw Error(
            "That doesn't look like a SillyTavern user folder. Choose data/default-user inside your SillyTavern folder.");
    StScan out;
    out.root = slashes(user->string());
    for (const char* name : {"settings.json", "secrets.json"}) {
        std::error_code ec;
        if (fs::is_regular_file(*user / name, ec)) out.files.push_back(name);
    }
    collect(*user, "characters", {"png"}, false, out.files);
    collect(*user, "chats", {"jsonl"}, true, out.files);
    collect(*user, "group chats", {"jsonl"}, false, out.files);
    collect(*user, "User Avatars", {"png", "jpg", "jpeg", "webp", "gif"}, false, out.files);
    for (const char* name : {"groups", "worlds", "OpenAI Settings", "TextGen Settings", "KoboldAI Settings", "context",
                             "sysprompt", "reasoning"})
        collect(*user, name, {"json"}, false, out.files);
    std::sort(out.files.begin(), out.files.end());
    return out;
}

void blobs_relocate(db::Db& db, db::DataRoot& root, media::ImagesDir& images, std::string old_dir,
                    std::string new_dir) {
    blobs_relocate_from(db, root, images, platform::app_data_dir().string(), old_dir, new_dir);
}

void blobs_relocate_from(db::Db& db, db::DataRoot& root, media::ImagesDir& images, const std::string& local_data_dir,
                         const std::string& old_dir, const std::string& new_dir) {
    // Only the two folders this move exists for: any others would let the page move every file
    // of one folder into another.
    const auto data_root = root.peek();
    if (!data_root || !same_folder(old_dir, fs::path(local_data_dir) / "blobs") ||
        !same_folder(new_dir, fs::path(*data_root) / "blobs"))
        throw Error("Those are not the library's blob folders.");

    std::error_code ec;
    // A missing old folder skips the move, yet the rows are still looked at below. When two
    // spellings name one folder, each file finds itself at the target and is left alone.
    if (old_dir != new_dir && fs::exists(old_dir, ec)) {
        fs::create_directories(new_dir, ec);
        if (ec) throw_os_error(ec);
        fs::directory_iterator it(old_dir, ec);
        if (ec) throw_os_error(ec);
        for (fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) throw_os_error(ec);
            std::error_code k;
            if (!it->is_regular_file(k)) continue;
            const fs::path target = fs::path(new_dir) / it->path().filename();
            if (fs::exists(target, k)) continue;
            // rename can't cross file systems; the file is then copied, and the original is
            // unlinked only once the copy reports success.
            if (::rename(it->path().c_str(), target.c_str()) == 0) continue;
            std::error_code copy;
            if (fs::copy_file(it->path(), target, copy) && !copy) ::unlink(it->path().c_str());
        }
    }
    if (images.home()) return;  // an extra vault is open: the rows below are the main vault's

    auto conn = db.lock();
    const std::string prefix = slashes(new_dir) + "/";
    db::Transaction tx(*conn);
    for (const char* table : {"cards", "chats", "worldbooks"}) {
        std::vector<std::pair<std::string, std::string>> rows;
        {
            // Picks rows whose file is not directly in the new folder. With the prefix "/d/blobs/"
            // (9 characters), "/old/a.bin" fails the prefix test and "/d/blobs/x/a.bin" has a
            // slash left in "x/a.bin", so both are chosen; "/d/blobs/a.bin" is not.
            auto stmt = conn->prepare(std::string("SELECT id, blob_path FROM ") + table +
                                      " WHERE substr(replace(blob_path, '\\', '/'), 1, ?2) IS NOT ?1 OR "
                                      "instr(substr(replace(blob_path, '\\', '/'), ?2 + 1), '/') > 0");
            stmt.bind_all(prefix, static_cast<std::int64_t>(prefix.size()));
            while (stmt.step()) rows.emplace_back(stmt.get_text(0), stmt.get_text(1));
        }
        for (const auto& [id, path] : rows) {
            const auto cut = path.find_last_of("/\\");
            // Keeps only the file name, cutting at either kind of slash: "C:\old\a.bin" becomes
            // new_dir + "/a.bin".
            const std::string moved = new_dir + "/" + (cut == std::string::npos ? path : path.substr(cut + 1));
            if (slashes(moved) == slashes(path)) continue;
            std::error_code k;
            // A file that did not make the move leaves its row on the stored path.
            if (!fs::exists(moved, k)) continue;
            conn->prepare(std::string("UPDATE ") + table + " SET blob_path=?2 WHERE id=?1").bind_all(id, moved).run();
        }
    }
    tx.commit();
}

}  // namespace ovik::storage
