#pragma once
// Whole views from the host's partial ones, and the server-sent-event framing of the stream.
// Host data is read with the strict reader (depth 128): deeper data counts as not JSON, so
// nested input cannot exhaust the stack.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ovik::multiplayer {

// What one open stream keeps between its views; empty when the stream opens. Kept values are
// held as their JSON text, written once when they arrive: a small delta then parses only what
// it carries and the whole view is spliced together from the texts.
struct MergeState {
    struct Kept {
        std::optional<std::uint64_t> key;  // a message's `idx`, a talk line's `seq`
        std::string text;
    };
    std::vector<Kept> messages;
    std::vector<Kept> talk;  // at most 200
    std::optional<std::string> game;
};

// The whole view's JSON text, or nothing (state unchanged) when `data` is not a JSON object
// (or its `view` is present and not an object).
std::optional<std::string> merge_view(MergeState& state, std::string_view data);

// Bytes of one stream not yet part of a complete event (at most 32 MiB).
class SseBuffer {
public:
    static constexpr std::size_t kLimit = 33554432;
    struct Event {
        bool stopped = false;  // an "event: stopped" line
        std::optional<std::string> data;  // the data lines joined with line feeds
    };
    // False when the buffer now holds more than kLimit bytes.
    bool append(std::string_view piece);
    // The next complete event (ended by two line feeds), or nothing.
    std::optional<Event> next();

private:
    std::string buf_;
    std::size_t scanned_ = 0;
};

}  // namespace ovik::multiplayer
