/*
 * Stands in for the desktop shell in tests: it opens nothing and notes what it is asked to do.
 * Events from emit and emit_to go into one list, addresses to open into another, both under one
 * mutex, so other threads may call in while the test reads copies. Handlers and listeners are
 * dropped, so nothing is ever called back through them.
 */
#pragma once
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "platform/shell.hpp"

namespace ovik::test {

// A shell with no windows that keeps every event it is asked to emit.
class RecordingShell : public platform::Shell {
public:
    std::atomic<int> cache_clears{0};

    std::vector<std::pair<std::string, nlohmann::json>> events() const {
        std::lock_guard lock(m_);
        return events_;
    }
    // Empties the events only; opened() and cache_clears keep what they had.
    void clear_events() {
        std::lock_guard lock(m_);
        events_.clear();
    }
    // Goes through the copy events() returns. Holding m_ around that call would deadlock, as
    // std::mutex is not recursive.
    int count(const std::string& name) const {
        int n = 0;
        for (const auto& e : events()) n += e.first == name;
        return n;
    }

    void create_window(const platform::WindowConfig&) override {}
    std::optional<platform::WindowState> window(const std::string&) const override { return std::nullopt; }
    std::vector<std::string> window_labels() const override { return {}; }
    void show(const std::string&) override {}
    void hide(const std::string&) override {}
    void focus(const std::string&) override {}
    void maximize(const std::string&) override {}
    void unminimize(const std::string&) override {}
    void set_inner_size(const std::string&, int, int) override {}
    void set_outer_position(const std::string&, int, int) override {}
    void request_close(const std::string&) override {}
    void destroy(const std::string&) override {}
    void emit(const std::string& event, const ipc::EventPayload& payload) override {
        std::lock_guard lock(m_);
        events_.emplace_back(event, payload);
    }
    // The target label is dropped, so a targeted event counts the same as a broadcast one.
    void emit_to(const std::string&, const std::string& event, const ipc::EventPayload& payload) override {
        emit(event, payload);
    }
    void clear_web_cache() override { ++cache_clears; }
    // What the browser is asked to open; without an opener the shell has none, as headless.
    std::function<void(const std::string&)> opener;
    void open_url(const std::string& url) override {
        {
            // Noted before the opener is checked, so a refused address still shows in opened().
            // The lock ends with this block, so the opener may itself call emit() or opened().
            std::lock_guard lock(m_);
            opened_.push_back(url);
        }
        if (!opener) throw Error("no desktop opener is connected");
        opener(url);
    }
    std::vector<std::string> opened() const {
        std::lock_guard lock(m_);
        return opened_;
    }
    void set_invoke_handler(platform::InvokeHandler) override {}
    void set_window_event_handler(platform::WindowEventHandler) override {}
    void register_scheme(const std::string&, platform::SchemeHandler) override {}
    void listen(const std::string&, platform::EventListener) override {}
    int run() override { return 0; }
    void exit(int) override {}
    // Runs on the caller's thread and is done when post() returns; an exception from the task
    // reaches the caller.
    void post(std::function<void()> task) override { task(); }
    // True on every thread, in keeping with post().
    bool on_loop_thread() const override { return true; }

private:
    mutable std::mutex m_;
    std::vector<std::pair<std::string, nlohmann::json>> events_;
    std::vector<std::string> opened_;
};

}  // namespace ovik::test
