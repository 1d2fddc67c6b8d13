#include "platform/bridge_ws.hpp"

#include <deque>
#include <memory>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/bridge_core.hpp"
#include "platform/bridge_protocol.hpp"
#include "platform/mcp_gate.hpp"

namespace ovik::platform::bridge {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// A read buffer grown by one big picture payload is given back afterwards.
constexpr std::size_t kKeepBufferBytes = 1024 * 1024;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);

// A page that sends nothing for this long is pinged; one that still sends nothing (not even
// the pong) by the next tick is gone.
constexpr auto kIdlePing = std::chrono::seconds(150);

// A write's completion handler that continues the work of the handler starting the write:
// when the write completes at once (a small answer on an idle socket), Asio runs it on this
// thread after the current handler instead of waking another loop thread for it.
template <class F>
struct Continuing {
    F f;
    void operator()(beast::error_code ec, std::size_t n) { f(ec, n); }
    friend bool asio_handler_is_continuation(Continuing*) { return true; }
};
template <class F>
Continuing<F> continuing(F f) {
    return Continuing<F>{std::move(f)};
}

// The upgrade request as Beast's handshake reads it.
http::request<http::string_body> handshake_request(const core::HttpRequest& req) {
    http::request<http::string_body> out;
    out.method_string(req.method);
    out.target(req.query.empty() ? req.path : req.path + "?" + req.query);
    out.version(req.version);
    for (const auto& [name, value] : req.headers) out.insert(name, value);
    return out;
}

// One accepted WebSocket: the session's coroutine reads, a write queue sends (one write in
// flight at a time, as Beast requires). Straight on the socket, not a timed stream, and
// without Beast's idle timeout, which re-arms a timer on every read: a tick of our own every
// kIdlePing looks at whether anything came since the last one.
class WsSession : public std::enable_shared_from_this<WsSession>, public IpcPeer {
public:
    enum class Kind { Page, Platform };

    WsSession(std::shared_ptr<Core> core, std::shared_ptr<core::Conn> conn, Kind kind, std::string label)
        : core_(std::move(core)), conn_(std::move(conn)), ws_(conn_->stream->socket()), kind_(kind), label_(std::move(label)) {}

    const std::string& label() const override { return label_; }
    // Any thread: carried out on the connection's strand, in call order.
    void send(Frame frame) override {
        net::post(conn_->strand, [self = shared_from_this(), frame = std::move(frame)]() mutable { self->queue_frame(std::move(frame)); });
    }
    // The same, at once when this thread may enter the strand now (an answer given on the
    // thread that read its call goes out there).
    void send_answer(Frame frame) override {
        if (kind_ != Kind::Page) return send(std::move(frame));
        net::dispatch(conn_->strand, [self = shared_from_this(), frame = std::move(frame)]() mutable { self->queue_frame(std::move(frame)); });
    }
    void close() override {
        net::post(conn_->strand, [self = shared_from_this()] { self->close_connection(); });
    }

    static core::Task<void> run(std::shared_ptr<WsSession> self, core::HttpRequest request) {
        auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
        timeouts.idle_timeout = websocket::stream_base::none();
        timeouts.keep_alive_pings = false;
        self->ws_.set_option(timeouts);
        self->ws_.read_message_max(kMaxMessageBytes);
        // An answer goes out as one frame in one write, not cut into 4 KiB frames that each
        // cost a system call (a spoken answer's megabyte was some 330 of them).
        self->ws_.auto_fragment(false);
        // On the gate's list before the handshake: a gate that closes while it runs still reaches
        // this connection, which then closes as soon as it is open.
        self->gate_join();
        {
            const auto handshake = handshake_request(request);
            auto [ec] = co_await self->ws_.async_accept(handshake, kTuple);
            if (ec) {
                self->finish();
                co_return self->drop_socket();
            }
        }
        self->opened();
        if (self->closing_) self->pump();
        self->ws_.control_callback([raw = self.get()](websocket::frame_type, beast::string_view) { raw->heard_ = true; });
        self->tick();
        for (;;) {
            auto [ec, n] = co_await self->ws_.async_read(self->buffer_, kTuple);
            if (ec) break;
            self->heard_ = true;
            if (self->ws_.got_text()) {
                const auto data = self->buffer_.cdata();
                self->on_text(std::string_view(static_cast<const char*>(data.data()), data.size()));
            }
            self->buffer_.consume(self->buffer_.size());
            if (self->buffer_.capacity() > kKeepBufferBytes) self->buffer_ = beast::flat_buffer();
        }
        self->finish();
        self->idle_.cancel();
        self->ws_.control_callback();
        self->drop_socket();
    }

private:
    // The automation bridge's connections are closed by the account gate.
    void gate_join() {
        if (!core_->options.account_gated) return;
        std::weak_ptr<WsSession> weak = shared_from_this();
        gate_id_ = bridge_add_connection([weak] {
            if (auto c = weak.lock()) c->close();
        });
    }

    void opened() {
        auto self = shared_from_this();
        open_ = true;
        peer_id_ = kind_ == Kind::Page ? core_->add_peer(std::weak_ptr<IpcPeer>(self)) : core_->add_platform_peer(std::weak_ptr<IpcPeer>(self));
    }

    void on_text(std::string_view text) {
        if (kind_ == Kind::Page) return handle_page_message(*core_, shared_from_this(), text);
        handle_platform_message(*core_, text, [this](Frame frame) { queue_frame(std::move(frame)); });
    }

    // On the strand: the idle check.
    void tick() {
        idle_.expires_after(kIdlePing);
        idle_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
            if (ec || self->finished_) return;
            if (self->heard_) {
                self->heard_ = false;
                self->pinged_ = false;
            } else if (self->pinged_) {
                return self->drop_socket();  // the read fails and ends the session
            } else {
                self->pinged_ = true;
                self->queue_frame(nullptr);
            }
            self->tick();
        });
    }

    // On the strand; a null frame is a ping.
    void queue_frame(Frame frame) {
        if (closing_) return;
        queue_.push_back(std::move(frame));
        pump();
    }

    // Flushes what is queued, then closes.
    void close_connection() {
        if (closing_) return;
        closing_ = true;
        if (open_) pump();  // else the handshake's end sends the close
    }

    void pump() {
        if (writing_ || finished_) return;
        if (queue_.empty()) {
            if (closing_ && !close_sent_) {
                close_sent_ = true;
                writing_ = true;
                ws_.async_close(websocket::close_code::normal, [self = shared_from_this()](beast::error_code) { self->writing_ = false; });
            }
            return;
        }
        Frame frame = std::move(queue_.front());
        queue_.pop_front();
        writing_ = true;
        if (!frame) {
            ws_.async_ping({}, [self = shared_from_this()](beast::error_code ec) {
                self->writing_ = false;
                if (ec) return self->finish();
                self->pump();
            });
            return;
        }
        ws_.text(true);
        ws_.async_write(net::buffer(frame.data(), frame.size()), continuing([self = shared_from_this(), frame](beast::error_code ec, std::size_t) {
            self->writing_ = false;
            if (ec) return self->finish();
            self->pump();
        }));
    }

    // The connection is gone: pending answers are dropped silently.
    void finish() {
        if (finished_) return;
        finished_ = closing_ = true;
        queue_.clear();
        if (gate_id_ != 0) bridge_remove_connection(gate_id_);
        if (peer_id_ != 0) kind_ == Kind::Page ? core_->remove_peer(peer_id_) : core_->remove_platform_peer(peer_id_);
    }

    void drop_socket() {
        boost::system::error_code ignored;
        conn_->stream->socket().close(ignored);
    }

    std::shared_ptr<Core> core_;
    std::shared_ptr<core::Conn> conn_;  // before ws_, which uses its socket
    websocket::stream<tcp::socket&> ws_;
    net::steady_timer idle_{conn_->strand};
    const Kind kind_;
    const std::string label_;
    beast::flat_buffer buffer_;
    std::deque<Frame> queue_;
    bool writing_ = false;
    bool closing_ = false;
    bool close_sent_ = false;
    bool finished_ = false;
    bool open_ = false;    // the handshake is done
    bool heard_ = false;   // anything read since the last tick
    bool pinged_ = false;  // the last tick found nothing and pinged
    std::uint64_t gate_id_ = 0;
    std::uint64_t peer_id_ = 0;
};

}  // namespace

core::Task<void> serve_ipc_socket(std::shared_ptr<Core> core, core::HttpRequest request, std::shared_ptr<core::Conn> conn,
                                  std::string label) {
    auto session = std::make_shared<WsSession>(std::move(core), std::move(conn), WsSession::Kind::Page, std::move(label));
    auto task = WsSession::run(std::move(session), std::move(request));
    co_await std::move(task);
}

core::Task<void> serve_platform_socket(std::shared_ptr<Core> core, core::HttpRequest request, std::shared_ptr<core::Conn> conn) {
    auto session = std::make_shared<WsSession>(std::move(core), std::move(conn), WsSession::Kind::Platform, std::string());
    auto task = WsSession::run(std::move(session), std::move(request));
    co_await std::move(task);
}

}  // namespace ovik::platform::bridge
