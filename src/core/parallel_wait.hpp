#pragma once
// Waits until every operation of a list has ended. The group is launched and awaited on a strand
// of its own: an operation that ends on another thread while the launch is still under way then
// resumes the waiter only after the launch, which still reads the list (on the plain loop the
// waiter would resume and free it at once).
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/runtime.hpp"

namespace ovik::core {

template <class Op>
Task<void> parallel_group_wait(std::vector<Op> ops) {
    auto group = boost::asio::experimental::make_parallel_group(std::move(ops));
    co_await std::move(group).async_wait(boost::asio::experimental::wait_for_all(), boost::asio::use_awaitable);
}

// `task` after a trip through its executor's queue: spawned on the caller's own loop, it then
// cannot end inline while a group is still being launched.
template <class T>
Task<T> after_post(Task<T> task) {
    co_await boost::asio::post(boost::asio::use_awaitable);
    co_return co_await std::move(task);
}

// The operations must not end inline in the caller's thread: post them to another executor (the
// blocking pool's), or wrap them in after_post.
template <class Op>
Task<void> parallel_wait(std::vector<Op> ops) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto strand = boost::asio::make_strand(ex);
    auto wait = boost::asio::co_spawn(strand, parallel_group_wait(std::move(ops)), boost::asio::use_awaitable);
    co_await std::move(wait);
}

}  // namespace ovik::core
