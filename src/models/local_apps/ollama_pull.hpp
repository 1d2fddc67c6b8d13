#pragma once
// Pulling a model into the user's Ollama: its line-delimited progress objects are relayed
// unchanged to the page's channel, an `error` line ends the pull, a "success" line finishes it.
// Each pull is registered under the page's id with a stop source; aborting the id, or a newer
// pull under the same id, fires it and the pull resolves false.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http_engine.hpp"
#include "ipc/invocation.hpp"

namespace ovik::models {

// An unfinished progress line longer than this ends the pull.
inline constexpr std::size_t kPullLineCap = 1024 * 1024;

class PullTable {
public:
    struct Entry {
        std::uint64_t serial = 0;
        std::stop_token token;
    };
    // Registers a pull under `id`, firing the pull it replaces.
    Entry add(const std::string& id);
    // Removes the entry only when it is still this pull's.
    void remove(const std::string& id, std::uint64_t serial);
    // Removes and fires the entry under `id`; an unknown id does nothing.
    void cancel(const std::string& id);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::uint64_t next_ = 0;
    std::map<std::string, std::pair<std::uint64_t, std::stop_source>> entries_;
};

// One complete progress line, checked once: its text exactly as Ollama sent it (to be relayed
// as it is) and what the pull reads from it.
struct PullLine {
    std::string text;
    std::optional<std::string> error;  // the `error` member, when it is a string
    bool success = false;              // `status` is "success"
};

// Cuts `buffer` after its last newline; each piece of the cut part that the strict reader
// would take becomes a line, the others are skipped; the bytes after the last newline stay in
// the buffer.
std::vector<PullLine> take_complete_lines(std::string& buffer);

struct PullOptions {
    std::string root = "http://127.0.0.1:11434";
    std::chrono::milliseconds connect_timeout{5000};
};

// True when Ollama reported success, false when `abort` fired; otherwise throws
// "unreachable", Ollama's error text, "HTTP {status}", "Ollama sent an over-long progress
// line" or "Ollama stopped before the download finished".
core::Task<bool> ollama_pull_stream(core::HttpEngine& engine, std::string model, ipc::Channel channel,
                                    std::stop_token abort, PullOptions options = {});

// The command's flow: name check ("invalid model name"), registration, the stream, removal.
core::Task<bool> ollama_pull(core::HttpEngine& engine, PullTable& table, std::string id, std::string model,
                             ipc::Channel channel, PullOptions options = {});

}  // namespace ovik::models
