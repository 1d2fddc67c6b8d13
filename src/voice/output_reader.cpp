/*
 * Cuts a byte stream into lines and drives that from a pipe: the coroutine feeds each chunk to one
 * splitter, whose unfinished line carries over into the next chunk.
 */
#include "voice/output_reader.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ovik::voice {

void LineSplitter::feed(std::string_view bytes, const LineHandler& on_line) {
    for (char c : bytes) {
        if (c == '\r' || c == '\n') {
            on_line(pending_);
            pending_.clear();
        } else if (pending_.size() < kPendingLineCap) {
            // Bytes past the cap are dropped, not split off: a 70,000-byte line arrives once, cut
            // to 65,536.
            pending_.push_back(c);
        }
    }
}

void LineSplitter::finish(const LineHandler& on_line) {
    on_line(pending_);
    pending_.clear();
}

core::Task<void> output_reader(std::shared_ptr<boost::asio::posix::stream_descriptor> pipe, LineHandler on_line) {
    namespace asio = boost::asio;
    LineSplitter split;
    char buf[8192];
    for (;;) {
        // Redirecting the error into ec keeps a failed read from throwing past the final flush and
        // close.
        boost::system::error_code ec;
        const std::size_t n =
            co_await pipe->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
        if (ec || n == 0) break;
        split.feed(std::string_view(buf, n), on_line);
    }
    split.finish(on_line);
    boost::system::error_code ignored;
    pipe->close(ignored);
}

}  // namespace ovik::voice
