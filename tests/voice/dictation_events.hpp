/*
 * Records the events sent to it as name and payload pairs in arrival order, and lets a test
 * filter, count or wait for them by name. Senders and these helpers share one mutex, and the
 * helpers hand back copies. Tests that touch the list directly do so without that lock, so no
 * session may be sending at that moment.
 */
#pragma once
// The events a dictation session sends, recorded from whatever thread sends them.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ipc/event_sink.hpp"

namespace ovik::voice {

struct DictationEvents : ipc::EventSink {
    std::mutex mutex;
    std::vector<std::pair<std::string, nlohmann::json>> seen;
    void emit(const std::string& event, const ipc::EventPayload& payload) override {
        std::lock_guard lock(mutex);
        seen.emplace_back(event, payload);
    }
    void emit_to(const std::string&, const std::string&, const ipc::EventPayload&) override {}
    // Takes no lock here: named() locks the mutex, which is not recursive.
    std::size_t count(const std::string& event) { return named(event).size(); }
    std::vector<std::pair<std::string, nlohmann::json>> named(const std::string& event) {
        std::lock_guard lock(mutex);
        std::vector<std::pair<std::string, nlohmann::json>> out;
        std::copy_if(seen.begin(), seen.end(), std::back_inserter(out), [&](const auto& e) { return e.first == event; });
        return out;
    }
    // The first event of that name, waited for generously (the tests run beside many others).
    std::optional<nlohmann::json> wait(const std::string& event, std::chrono::seconds limit = std::chrono::seconds(60)) {
        // Looks again every 20 ms; a limit of zero gives up without looking once.
        for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
            if (auto got = named(event); !got.empty()) return got.front().second;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }
};

}  // namespace ovik::voice
