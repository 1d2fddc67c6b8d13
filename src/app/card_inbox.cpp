/*
 * Passes card files through an inbox folder on disk, where each delivery gets a subfolder of its
 * own. Delivering creates the inbox if needed, clears out old subfolders, then writes the card and
 * returns its path; taking accepts such a path and deletes the file and its subfolder. Delivery
 * reports failure by throwing, while cleaning and taking give up silently. The functions ending in
 * _in receive the inbox path, and for delivery the time, as arguments; the others fill these in
 * from the system.
 */
#include "app/card_inbox.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unicode/uchar.h>

#include <chrono>
#include <filesystem>
#include <vector>

#include "core/ascii.hpp"
#include "core/error.hpp"
#include "core/fd_write.hpp"
#include "core/utf8.hpp"
#include "platform/local_data_dir.hpp"

namespace ovik::app {
namespace {

constexpr const char* kNoFolder = "Qel Vevu could not find its data folder.";
constexpr const char* kNotSaved = "Qel Vevu could not save the card.";
// Seven days of 86,400 seconds; clean_up multiplies by 1000 to compare in milliseconds.
constexpr std::int64_t kMaxAgeSeconds = 604'800;

// Goes by Unicode properties, so accented letters, ideographs and signs such as ½ pass as well as
// ASCII.
bool letter_or_digit(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) ||
           u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// Expects the part of the name before the first dot, already in upper case. COM1 and LPT9 match,
// but COM10 does not, since just one digit may follow. The superscript digits are two bytes each
// in UTF-8, hence the string comparison.
bool reserved_device(const std::string& upper) {
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL") return true;
    if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
    const std::string rest = upper.substr(3);
    if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return true;
    return rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3";  // ¹ ² ³
}

void write_new_file(const std::string& path, std::span<const std::uint8_t> bytes) {
    // O_EXCL makes the call fail if the name already exists, even as a link, so nothing is
    // overwritten. Mode 0600 keeps the card readable by its owner alone.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw Error(kNotSaved);
    if (core::fd_write_all(fd, bytes) != 0) {
        ::close(fd);
        throw Error(kNotSaved);
    }
    // Some file systems report a failed write only on close, so its result counts too.
    if (::close(fd) != 0) throw Error(kNotSaved);
}

// Removes message folders last written more than seven days ago. A loose file, a link, an
// entry from the future and every failure are left as they are.
void clean_up(const std::string& inbox, std::int64_t now_ms) {
    DIR* dir = ::opendir(inbox.c_str());
    if (!dir) return;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = inbox + "/" + name;
        struct stat st;
        // lstat looks at the entry itself, so a link to a folder is not taken for a folder.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        const std::int64_t written_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
        if (written_ms > now_ms) continue;
        if (now_ms - written_ms <= kMaxAgeSeconds * 1000) continue;  // exactly seven days stays
        std::error_code ec;
        std::filesystem::remove_all(path, ec);  // does not follow links inside
    }
    ::closedir(dir);
}

}  // namespace

std::optional<std::string> card_inbox_dir() {
    auto base = platform::local_app_data_dir();
    if (!base) return std::nullopt;
    return *base + "/card-inbox";
}

// Returns a stem without its card extension. For example, "cards\My: Card?.OVIK.json" loses the
// folder, then the extension in any letter case, and becomes "My_ Card_".
std::string inbox_card_file_name(std::string_view proposed) {
    const auto cut = proposed.find_last_of("/\\");
    std::string_view name = cut == std::string_view::npos ? proposed : proposed.substr(cut + 1);
    const std::string lower = core::ascii_lower(std::string(name));
    // The longest ending has to come first, or ".json" would match and leave ".ovik" in the stem.
    for (std::string_view ext : {".ovik.json", ".json", ".png"}) {
        if (lower.ends_with(ext)) {
            name = name.substr(0, name.size() - ext.size());
            break;
        }
    }
    std::string stem;
    std::size_t count = 0;
    for (char32_t c : core::code_points_lossy(name)) {
        // The limit counts code points, not bytes: 60 of them take at most 240 bytes in UTF-8.
        if (count++ == 60) break;
        if (c == ' ' || c == '-' || c == '.' || c == '_' || letter_or_digit(c))
            core::append_utf8(stem, c);
        else
            stem += '_';
    }
    // Trimming follows the cut at 60, which can itself expose a space or dot at the end. A name
    // made up only of these, such as "..", becomes "card".
    const auto first = stem.find_first_not_of(" .");
    if (first == std::string::npos) return "card";
    stem = stem.substr(first, stem.find_last_not_of(" .") - first + 1);
    // Only the part before the first dot decides, so "con.txt" is checked as CON and becomes
    // "_con.txt".
    std::string head = stem.substr(0, stem.find('.'));
    for (char& ch : head)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (reserved_device(head)) stem = "_" + stem;
    return stem;
}

// file_name is joined as it stands, so it must be a single name without separators.
std::string card_inbox_deliver_in(const std::string& inbox, const std::string& file_name,
                                  std::span<const std::uint8_t> bytes, std::int64_t now_ms) {
    std::error_code ec;
    std::filesystem::create_directories(inbox, ec);
    if (ec) throw Error(kNotSaved);
    ::chmod(inbox.c_str(), 0700);
    clean_up(inbox, now_ms);
    const std::string folder = inbox + "/" + std::to_string(now_ms < 0 ? 0 : now_ms) + "-" + std::to_string(::getpid());
    // mkdir fails on an existing folder, so two deliveries never share one. With time 5000 and
    // process 42 the folder is "5000-42".
    if (::mkdir(folder.c_str(), 0700) != 0) throw Error(kNotSaved);
    const std::string path = folder + "/" + file_name;
    write_new_file(path, bytes);
    return path;
}

std::string card_inbox_deliver(const std::string& file_name, std::span<const std::uint8_t> bytes) {
    const auto inbox = card_inbox_dir();
    if (!inbox) throw Error(kNoFolder);
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return card_inbox_deliver_in(*inbox, file_name, bytes, now < 0 ? 0 : now);
}

// Acts only on a path exactly two parts below the inbox, a folder and a file, which is the shape
// delivery returns. Any other path is ignored.
void card_inbox_take_in(const std::string& inbox, const std::string& path) {
    const std::filesystem::path base(inbox), given(path);
    auto b = base.begin(), g = given.begin();
    for (; b != base.end(); ++b) {
        if (b->empty()) continue;  // a trailing separator of the inbox
        // Whole parts are compared, so a sibling such as "card-inbox2" does not pass as the inbox.
        if (g == given.end() || *g != *b) return;
        ++g;
    }
    std::vector<std::string> rest;
    for (; g != given.end(); ++g) rest.push_back(g->string());
    if (rest.size() != 2) return;
    // A ".." part would lead back out of the message folder, so it is refused before anything is
    // opened.
    for (const auto& part : rest)
        if (part.empty() || part == "." || part == "..") return;
    // Opened without following a link, so a link planted in the inbox leads nowhere else.
    const std::string folder = inbox + "/" + rest[0];
    const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return;
    struct stat st;
    // Both calls go through the open folder, so they stay in it even if its path is replaced
    // meanwhile. The rmdir afterwards succeeds only on an empty folder, so other files keep it in
    // place.
    if (::fstatat(dfd, rest[1].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode))
        ::unlinkat(dfd, rest[1].c_str(), 0);
    ::close(dfd);
    ::rmdir(folder.c_str());
}

// Without a data folder this does nothing, whereas card_inbox_deliver throws.
void card_inbox_take(const std::string& path) {
    if (const auto inbox = card_inbox_dir()) card_inbox_take_in(*inbox, path);
}

}  // namespace ovik::app
