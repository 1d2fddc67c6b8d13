#pragma once
// Waits until every operation of a list has ended. The group is launched and awaited on a strand
// of its own: an operation that ends on another thread while the launch is still under way then
// resumes the waiter only after the launch, which still reads the list (on the plain loop the
// waiter would resume and free it at once).
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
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

// The operations must not start inline in the caller's thread (post them to another executor,
// such as the blocking pool's).
template <class Op>
Task<void> parallel_wait(std::vector<Op> ops) {
    auto ex = co_await boost::asio::this_coro::executor;
    auto strand = boost::asio::make_strand(ex);
    auto wait = boost::asio::co_spawn(strand, parallel_group_wait(std::move(ops)), boost::asio::use_awaitable);
    co_await std::move(wait);
}

}  // namespace ovik::core
