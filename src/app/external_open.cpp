/*
 * Collects card files and links from the command line and from deep links, and hands them to the
 * page as JSON. Both kinds enter through external_open_args, which queues them in ExternalOpen and
 * then raises an event without data; the page answers by calling take_external_opens, which
 * empties the queue. File contents are read only at that last step, so a queued path may have
 * changed by then and is checked again. The queue's mutex covers adding and taking, not the
 * reading.
 */
#include "app/external_open.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "account/handoff.hpp"
#include "core/ascii.hpp"
#include "core/base64.hpp"
#include "core/utf8.hpp"
#include "platform/shell.hpp"

namespace ovik::app {
namespace {

// Compares the end of the whole argument in lower case, so "Card.PNG" passes as ".png".
bool is_card_file_name(const std::string& arg) {
    const std::string lower = core::ascii_lower(arg);
    for (std::string_view ext : {".png", ".json", ".ovik", ".charx"})
        if (lower.ends_with(ext)) return true;
    return false;
}

// The file's bytes, or nothing. The path may have been swapped since it was queued: a link is
// not followed, a FIFO or device never blocks the read, and no more than the cap plus one byte
// is ever read.
std::optional<std::vector<std::uint8_t>> read_open_file(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::nullopt;
    // Closes the descriptor on every way out, including an exception from growing the buffer.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // fstat asks about the opened descriptor, not the path, so the file that is checked is the
    // file that is read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxOpenFileBytes)
        return std::nullopt;
    // The spare byte lets an unchanged file end without growing the buffer: for 10 bytes the
    // buffer holds 11, the first read can give 10 and the next gives 0. An empty file yields an
    // empty vector, not a failure.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t have = 0;
    while (have < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + have, bytes.size() - have);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
        // A file that grew since fstat: read on up to the cap plus one byte.
        if (have == bytes.size() && bytes.size() <= kMaxOpenFileBytes)
            bytes.resize(std::min(bytes.size() * 2, kMaxOpenFileBytes + 1));
    }
    // Only a file that grew while being read gets here with cap plus one bytes; one of exactly the
    // cap passes.
    if (have > kMaxOpenFileBytes) return std::nullopt;
    bytes.resize(have);
    return bytes;
}

std::optional<nlohmann::ordered_json> file_item(const ExternalOpen& opens, const std::string& path) {
    auto bytes = read_open_file(path);
    if (!bytes) return std::nullopt;
    // The hook may delete the file, so it runs only once the bytes are in memory.
    opens.file_taken(path);
    const std::string name = std::filesystem::path(path).filename().string();
    if (name.empty()) return std::nullopt;
    // A file name on Linux can be any bytes, but JSON text must be UTF-8 and dump throws on
    // anything else, hence the lossy conversion.
    return nlohmann::ordered_json{{"kind", "file"}, {"name", core::utf8_lossy(name)}, {"data", core::base64_encode(*bytes)}};
}

}  // namespace

std::vector<std::string> open_file_arg_filter(const std::vector<std::string>& args) {
    std::vector<std::string> out;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.empty() || arg.starts_with("-")) continue;
        // Starting at 1 keeps i - 1 in range. For {"app", "--account", "a.png", "b.png"} only
        // "b.png" can be kept.
        if (args[i - 1] == "--account") continue;
        if (!is_card_file_name(arg)) continue;
        std::error_code ec;
        if (!std::filesystem::is_regular_file(arg, ec)) continue;
        out.push_back(arg);
    }
    return out;
}

void ExternalOpen::add(const std::vector<PendingOpen>& items) {
    std::lock_guard lock(mutex_);
    // Looking in pending_ for each item also drops duplicates within items. Once taken, the same
    // file or link can be queued again.
    for (const auto& item : items)
        if (std::find(pending_.begin(), pending_.end(), item) == pending_.end()) pending_.push_back(item);
}

std::vector<PendingOpen> ExternalOpen::take_all() {
    std::lock_guard lock(mutex_);
    return std::exchange(pending_, {});
}

std::vector<PendingOpen> deep_link_filter(account::HandoffState& handoff, const std::vector<std::string>& urls) {
    std::vector<PendingOpen> out;
    for (const auto& url : urls) {
        // The hand-off sees each URL first, so a link it consumes never reaches the page.
        if (handoff.code_from_url(url)) continue;
        if (core::ascii_lower(url).starts_with("qelchat://")) out.push_back({PendingOpen::Kind::Link, url});
    }
    return out;
}

void external_open_args(platform::Shell& shell, ExternalOpen& opens, const std::vector<PendingOpen>& items) {
    if (items.empty()) return;
    // Queued before the event is raised, so a page that reacts at once finds the items.
    opens.add(items);
    if (shell.window("main")) {
        for (auto step : {&platform::Shell::show, &platform::Shell::unminimize, &platform::Shell::focus}) {
            try {
                (shell.*step)("main");
            } catch (const std::exception&) {
                // A window that cannot come forward stays where it is.
            }
        }
    }
    try {
        shell.emit("external-open", nullptr);
    } catch (const std::exception&) {
        // The page is gone; the opens wait in their list.
    }
}

void deep_link_listener(platform::Shell& shell, ExternalOpen& opens, account::HandoffState& handoff,
                        const nlohmann::json& payload) {
    if (!payload.is_array()) return;
    std::vector<std::string> urls;
    for (const auto& u : payload)
        if (u.is_string()) urls.push_back(u.get<std::string>());
    external_open_args(shell, opens, deep_link_filter(handoff, urls));
}

nlohmann::ordered_json take_external_opens(ExternalOpen& opens) {
    // An explicit array makes an empty queue come out as [] and not null.
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    // Files are read after the lock is released.
    for (const auto& item : opens.take_all()) {
        if (item.kind == PendingOpen::Kind::Link) {
            out.push_back({{"kind", "url"}, {"url", item.text}});
        } else if (auto file = file_item(opens, item.text)) {
            out.push_back(std::move(*file));
        }
    }
    return out;
}

}  // namespace ovik::app
