#include "support/bridge_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace ovik::test {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

HttpResult http_get(std::uint16_t port, const std::string& target, const std::optional<std::string>& bearer) {
    boost::asio::io_context ioc;
    beast::tcp_stream stream(ioc);
    stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    stream.expires_after(30s);
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    if (bearer) req.set(http::field::authorization, "Bearer " + *bearer);
    http::write(stream, req);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // Beast's default limit for a response body is far lower, and a larger body would end the read
    // with an error.
    parser.body_limit(512u * 1024 * 1024);
    http::read(stream, buffer, parser);
    auto res = parser.release();
    beast::error_code ec;
    // The response is already complete here, so an error from a connection the server has closed
    // is ignored.
    stream.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
    return HttpResult{static_cast<int>(res.result_int()), res.body(), std::string(res[http::field::content_type])};
}

// Holds the stream and its sending state. A null entry in the queue stands for a ping. The writing
// flag is also set during a ping or a close, so a second send can't start before the first has
// completed.
struct BridgeClient::Wire {
    boost::asio::io_context ioc;
    websocket::stream<beast::tcp_stream> ws{ioc};
    beast::flat_buffer buffer;
    std::thread thread;

    // io thread only
    std::deque<std::shared_ptr<std::string>> queue;
    bool writing = false;
    bool close_requested = false;
    bool closed_flag = false;
};

BridgeClient::BridgeClient(std::uint16_t port, const std::string& target, const std::optional<std::string>& bearer)
    : wire_(std::make_unique<Wire>()) {
    auto& ws = wire_->ws;
    beast::get_lowest_layer(ws).connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
    beast::get_lowest_layer(ws).socket().set_option(boost::asio::ip::tcp::no_delay(true));
    // Captures the token by value because the stream keeps this function beyond the current
    // statement.
    ws.set_option(websocket::stream_base::decorator([bearer](websocket::request_type& req) {
        if (bearer) req.set(http::field::authorization, "Bearer " + *bearer);
    }));
    ws.read_message_max(512u * 1024 * 1024);
    websocket::response_type res;
    beast::error_code ec;
    beast::get_lowest_layer(ws).expires_after(30s);
    ws.handshake(res, "127.0.0.1:" + std::to_string(port), target, ec);
    if (ec) {
        // A server that answers with a status other than 101 has declined the upgrade; the status,
        // such as 401, goes to the caller in its own exception type.
        if (res.result_int() != 0 && res.result_int() != 101) throw BridgeRefused(static_cast<int>(res.result_int()));
        throw beast::system_error(ec);
    }
    // The deadline set for the handshake would otherwise carry over to the reads that follow and
    // end an idle connection.
    beast::get_lowest_layer(ws).expires_never();
    // Beast calls this from within a read, so pongs are noticed just as long as the read loop is
    // running.
    ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
        if (kind != websocket::frame_type::pong) return;
        std::lock_guard lock(mutex_);
        ++pongs_;
        cv_.notify_all();
    });
    // The first read must be pending before the thread starts, since run() returns at once when it
    // has no work.
    read();
    wire_->thread = std::thread([this] { wire_->ioc.run(); });
}

// Asks for a close on the io thread, where frames still queued go out first. It then waits at most
// two seconds for the read loop to report the end, and stops the loop either way so that join can
// return.
BridgeClient::~BridgeClient() {
    boost::asio::post(wire_->ioc, [this] {
        if (!wire_->closed_flag && wire_->ws.is_open()) {
            wire_->close_requested = true;
            pump();
        }
    });
    {
        std::unique_lock lock(mutex_);
        cv_.wait_for(lock, 2s, [&] { return closed_; });
    }
    wire_->ioc.stop();
    wire_->thread.join();
}

void BridgeClient::send_text(std::string text) {
    auto frame = std::make_shared<std::string>(std::move(text));
    boost::asio::post(wire_->ioc, [this, frame] {
        wire_->queue.push_back(frame);
        pump();
    });
}

bool BridgeClient::ping(std::chrono::milliseconds timeout) {
    std::uint64_t before;
    {
        std::lock_guard lock(mutex_);
        // The count is taken before the ping is posted. A quick pong could otherwise be included
        // in it, and the wait would run into its timeout.
        before = pongs_;
    }
    boost::asio::post(wire_->ioc, [this] {
        wire_->queue.push_back(nullptr);  // a ping, in turn with the frames
        pump();
    });
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return pongs_ > before; });
}

void BridgeClient::read() {
    wire_->ws.async_read(wire_->buffer, [this](beast::error_code ec, std::size_t) {
        if (ec) {
            // The same fact is kept twice: closed_flag for the io thread, which reads it without a
            // lock, and closed_ for waiting threads.
            wire_->closed_flag = true;
            std::lock_guard lock(mutex_);
            closed_ = true;
            cv_.notify_all();
            return;
        }
        auto& buffer = wire_->buffer;
        const auto data = buffer.cdata();
        std::string text(static_cast<const char*>(data.data()), data.size());
        // With exceptions turned off, text that isn't JSON yields a discarded value instead of
        // throwing on the io thread.
        Json msg = Json::parse(text, nullptr, false);
        // Empties the buffer after the copy, as the next message would otherwise be appended to
        // this one.
        buffer.consume(buffer.size());
        {
            std::lock_guard lock(mutex_);
            // The three lists grow together under one lock, so an index means the same message in
            // each.
            log_.push_back(std::move(msg));
            texts_.push_back(std::move(text));
            taken_.push_back(false);
        }
        cv_.notify_all();
        read();
    });
}

// Starts the next send if none is running, and each completed frame or ping calls it again until
// the queue is empty. A requested close waits for that point. Must run on the io thread, because
// the queue and flags have no lock.
void BridgeClient::pump() {
    Wire& w = *wire_;
    if (w.writing || w.closed_flag) return;
    if (w.queue.empty()) {
        if (w.close_requested) {
            w.writing = true;
            w.ws.async_close(websocket::close_code::normal, [this](beast::error_code) { wire_->writing = false; });
        }
        return;
    }
    auto frame = w.queue.front();
    w.queue.pop_front();
    w.writing = true;
    if (!frame) {
        w.ws.async_ping({}, [this](beast::error_code) {
            wire_->writing = false;
            pump();
        });
        return;
    }
    w.ws.text(true);
    // The buffer refers to the string without owning it; capturing frame keeps the text alive
    // until the write has completed.
    w.ws.async_write(boost::asio::buffer(*frame), [this, frame](beast::error_code, std::size_t) {
        wire_->writing = false;
        pump();
    });
}

}  // namespace ovik::test
