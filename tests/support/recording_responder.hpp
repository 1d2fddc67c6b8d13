#pragma once
// A responder that records the one answer a call gets, for tests.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "ipc/invocation.hpp"

namespace ovik::test {

struct RecordingResponder : ipc::Responder {
    std::optional<ipc::Json> value;
    std::optional<std::vector<std::uint8_t>> bytes;
    std::optional<std::string> error;

    // Blocks until answered (5 s at most) and gives the value; throws with the error text.
    ipc::Json wait_value() {
        wait();
        if (error) throw std::runtime_error(*error);
        return value.value_or(nullptr);
    }
    void wait(std::chrono::seconds limit = std::chrono::seconds(5)) {
        std::unique_lock lock(m_);
        if (!cv_.wait_for(lock, limit, [&] { return answered_; }))
            throw std::runtime_error("no answer within " + std::to_string(limit.count()) + " s");
    }

protected:
    void send_value(const ipc::OrderedJson& v) override { settle([&] { value = v; }); }
    void send_bytes(std::vector<std::uint8_t> b) override { settle([&] { bytes = std::move(b); }); }
    void send_error(const std::string& t) override { settle([&] { error = t; }); }

private:
    template <class F>
    void settle(F f) {
        std::lock_guard lock(m_);
        f();
        answered_ = true;
        cv_.notify_all();
    }
    std::mutex m_;
    std::condition_variable cv_;
    bool answered_ = false;
};

}  // namespace ovik::test
