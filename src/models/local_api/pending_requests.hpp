#pragma once
// The reports waiting for the page: id -> body (until taken) and the one-shot answer that
// completes the waiting request. One table for the application; its mutex is held only to
// insert, take or remove an entry, never while an answer is delivered.
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "core/runtime.hpp"

namespace ovik::models {

struct LocalApiAnswer {
    unsigned status = 0;
    std::string body;
};

// Completes once: with an answer, or dropped (no answer). Waited on from the request's own
// strand; given or dropped from any thread.
class PendingAnswer : public std::enable_shared_from_this<PendingAnswer> {
public:
    // `waiter`: the executor of the one coroutine that waits, so the wake-up is posted where the
    // wait begins and cannot fall between its check and its start.
    explicit PendingAnswer(boost::asio::any_io_executor waiter) : timer_(std::move(waiter)) {}

    void give(LocalApiAnswer answer);
    void drop();
    // The answer, or nothing when dropped or when `limit` passed first. Holds no thread.
    core::Task<std::optional<LocalApiAnswer>> wait(std::chrono::milliseconds limit);

private:
    bool finish(std::optional<LocalApiAnswer> answer);

    std::mutex mutex_;
    bool done_ = false;
    std::optional<LocalApiAnswer> answer_;
    boost::asio::steady_timer timer_;
};

class PendingRequests {
public:
    // Registers a report; its id is 16 random bytes as base64url.
    std::string add(std::vector<std::uint8_t> body, std::shared_ptr<PendingAnswer> answer);
    // Moves the body out (the entry stays), or "That request is gone.".
    std::vector<std::uint8_t> take(const std::string& id);
    // Removes the entry and hands it the answer; an unknown id is not an error.
    void reply(const std::string& id, LocalApiAnswer answer);
    void remove(const std::string& id);
    // Drops every waiting request: each then answers "no answer".
    void clear();
    std::size_t size() const;

private:
    struct Entry {
        std::optional<std::vector<std::uint8_t>> body;
        std::shared_ptr<PendingAnswer> answer;
    };
    mutable std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
};

}  // namespace ovik::models
