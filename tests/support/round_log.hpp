#pragma once
// The rounds a sync schedule loop asked for, each as its letters: c check, s screen, p post,
// l lobby.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "sync/round/schedule_rules.hpp"

namespace ovik::test {

struct RoundLog {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> asked;

    void add(const sync::RoundFlags& f) {
        std::string out;
        if (f.check) out += 'c';
        if (f.screen) out += 's';
        if (f.post) out += 'p';
        if (f.lobby) out += 'l';
        std::lock_guard hold(mu);
        asked.push_back(out);
        cv.notify_all();
    }
    // The rounds so far, once `n` were asked or `limit` passed.
    std::vector<std::string> after(std::size_t n, std::chrono::milliseconds limit) {
        std::unique_lock hold(mu);
        cv.wait_for(hold, limit, [&] { return asked.size() >= n; });
        return asked;
    }
};

}  // namespace ovik::test
