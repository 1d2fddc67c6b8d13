#pragma once
// Runs coroutines side by side on the caller's executor and waits until every one has ended;
// none is cancelled when another ends. What a task throws is dropped: the tasks report
// through what they capture.
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/parallel_wait.hpp"
#include "core/runtime.hpp"

namespace ovik::models {

inline core::Task<void> gather(std::vector<core::Task<void>> tasks) {
    if (tasks.empty()) co_return;
    auto ex = co_await boost::asio::this_coro::executor;
    using Op = decltype(boost::asio::co_spawn(ex, std::move(tasks.front()), boost::asio::deferred));
    std::vector<Op> ops;
    ops.reserve(tasks.size());
    for (auto& t : tasks) ops.push_back(boost::asio::co_spawn(ex, core::after_post(std::move(t)), boost::asio::deferred));
    auto all = core::parallel_wait(std::move(ops));
    co_await std::move(all);
}

}  // namespace ovik::models
