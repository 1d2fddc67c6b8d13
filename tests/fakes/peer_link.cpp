/*
 * Carries length-prefixed frames over a local socket pair and applies scripted faults on the
 * sending side. send() takes the next fault and decides whether, when and how often write() puts
 * the frame on the wire, while receive() strips the prefix at the other end. Prefix and frame are
 * two separate writes, so sends on one end must follow one another.
 */
#include "fakes/peer_link.hpp"

#include <array>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/error.hpp"

namespace ovik::test {

namespace {

using boost::asio::use_awaitable;

}  // namespace

core::Task<void> FrameEnd::write(Frame frame) {
    std::array<std::uint8_t, 4> length{};
    // Most significant byte first: 258 bytes give 00 00 01 02.
    for (int i = 0; i < 4; ++i) length[i] = static_cast<std::uint8_t>(frame.size() >> (24 - 8 * i));
    try {
        co_await boost::asio::async_write(socket_, boost::asio::buffer(length), use_awaitable);
        co_await boost::asio::async_write(socket_, boost::asio::buffer(frame), use_awaitable);
    } catch (const boost::system::system_error& e) {
        throw Error(e.code().message());
    }
}

core::Task<void> FrameEnd::send(Frame frame) {
    const Fault fault = faults_.empty() ? Fault::Pass : faults_.front();
    if (!faults_.empty()) faults_.pop_front();
    if (fault == Fault::Drop) co_return;
    if (fault == Fault::Reorder) {
        held_ = std::move(frame);
        co_return;
    }
    // Taken out before anything is written. With one Reorder, frames A and B arrive as B, A; a
    // dropped frame returns earlier and leaves the held one waiting.
    std::optional<Frame> after = std::exchange(held_, std::nullopt);
    if (fault == Fault::Repeat) {
        auto first = write(frame);
        co_await std::move(first);
    }
    auto now = write(std::move(frame));
    co_await std::move(now);
    if (after) {
        auto late = write(std::move(*after));
        co_await std::move(late);
    }
}

core::Task<std::optional<FrameEnd::Frame>> FrameEnd::receive() {
    std::array<std::uint8_t, 4> length{};
    try {
        co_await boost::asio::async_read(socket_, boost::asio::buffer(length), use_awaitable);
    } catch (const boost::system::system_error& e) {
        // The stream's end counts as a normal close only while a prefix is being read; inside a
        // frame it is an error.
        if (e.code() == boost::asio::error::eof) co_return std::nullopt;
        throw Error(e.code().message());
    }
    std::size_t n = 0;
    for (const std::uint8_t b : length) n = (n << 8) | b;
    // Checked before the buffer is allocated, since four bytes can announce almost 4 GiB.
    if (n > kFrameLimit) throw Error("a frame over the link's limit");
    Frame frame(n);
    try {
        co_await boost::asio::async_read(socket_, boost::asio::buffer(frame), use_awaitable);
    } catch (const boost::system::system_error& e) {
        throw Error(e.code().message());
    }
    co_return frame;
}

void FrameEnd::close() {
    boost::system::error_code ignored;
    // Only the sending half is shut, so this end can still receive.
    socket_.shutdown(boost::asio::local::stream_protocol::socket::shutdown_send, ignored);
}

std::pair<std::shared_ptr<FrameEnd>, std::shared_ptr<FrameEnd>> frame_link(const core::IoExecutor& executor) {
    boost::asio::local::stream_protocol::socket a(executor);
    boost::asio::local::stream_protocol::socket b(executor);
    boost::asio::local::connect_pair(a, b);
    return {std::make_shared<FrameEnd>(std::move(a)), std::make_shared<FrameEnd>(std::move(b))};
}

}  // namespace ovik::test
