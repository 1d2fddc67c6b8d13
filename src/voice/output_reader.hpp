#pragma once
// A child's output pipe read as lines on the runtime's loop: every '\r' or '\n' ends a line (a
// CRLF pair gives one line and one empty line); at the end of the stream or on a read error
// the partial line is the last. A line without an end keeps at most its first 64 KiB.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "core/runtime.hpp"

namespace ovik::voice {

inline constexpr std::size_t kPendingLineCap = 64 * 1024;

using LineHandler = std::function<void(std::string_view line)>;

class LineSplitter {
public:
    void feed(std::string_view bytes, const LineHandler& on_line);
    // Hands over what is pending as the last line.
    void finish(const LineHandler& on_line);

private:
    std::string pending_;
};

// Reads until the end of the stream, then closes the pipe.
core::Task<void> output_reader(std::shared_ptr<boost::asio::posix::stream_descriptor> pipe, LineHandler on_line);

}  // namespace ovik::voice
