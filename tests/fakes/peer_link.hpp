#pragma once
// A live link between two devices for peer-session tests: a connected socket pair carrying
// length-prefixed frames (4 bytes big-endian, then the frame), with a switch on each end
// that drops, holds back (reorders) or repeats the frames it is told to.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/local/stream_protocol.hpp>

#include "core/runtime.hpp"

namespace ovik::test {

class FrameEnd {
public:
    enum class Fault {
        Pass,     // written as it is
        Drop,     // never written
        Reorder,  // written after the frame sent next
        Repeat,   // written twice
    };
    using Frame = std::vector<std::uint8_t>;
    static constexpr std::size_t kFrameLimit = std::size_t{64} << 20;

    explicit FrameEnd(boost::asio::local::stream_protocol::socket socket) : socket_(std::move(socket)) {}

    // What the next frames sent meet, one fault each, in order; later frames pass.
    void faults(std::deque<Fault> faults) { faults_ = std::move(faults); }

    // Throws the socket's error text.
    core::Task<void> send(Frame frame);
    // The next frame, or nothing once the other end closed. A frame over the limit throws.
    core::Task<std::optional<Frame>> receive();
    // Ends the stream towards the other end (a frame held back is lost).
    void close();

private:
    core::Task<void> write(Frame frame);

    boost::asio::local::stream_protocol::socket socket_;
    std::deque<Fault> faults_;
    std::optional<Frame> held_;
};

// Both ends of one link, on `executor`.
std::pair<std::shared_ptr<FrameEnd>, std::shared_ptr<FrameEnd>> frame_link(const core::IoExecutor& executor);

}  // namespace ovik::test
