#include "platform/bridge_ws.hpp"

#include <deque>
#include <memory>
#include <string_view>

#include <boost/asio/defer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "platform/bridge_core.hpp"
#include "platform/bridge_protocol.hpp"
#include "platform/mcp_gate.hpp"

namespace ovik::platform::bridge {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;

// A read buffer grown by one big picture payload is given back afterwards.
constexpr std::size_t kKeepBufferBytes = 1024 * 1024;

// One accepted WebSocket: a read loop and a write queue (one write in flight at a time,
// as Beast requires). Its handlers run on the strand of its socket.
class WsConnection : public std::enable_shared_from_this<WsConnection> {
public:
    WsConnection(std::shared_ptr<Core> core, beast::tcp_stream stream) : core_(std::move(core)), ws_(std::move(stream)) {}
    virtual ~WsConnection() = default;

    void accept(UpgradeRequest request) {
        request_ = std::move(request);
        beast::get_lowest_layer(ws_).expires_never();
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        ws_.read_message_max(kMaxMessageBytes);
        // An answer goes out as one frame in one write, not cut into 4 KiB frames that each
        // cost a system call (a spoken answer's megabyte was some 330 of them).
        ws_.auto_fragment(false);
        ws_.async_accept(request_, [self = shared_from_this()](beast::error_code ec) {
            self->request_ = {};
            if (ec) return;
            // The automation bridge's connections are closed by the account gate.
            if (self->core_->options.account_gated) {
                std::weak_ptr<WsConnection> weak = self;
                self->gate_id_ = bridge_add_connection([weak] {
                    if (auto c = weak.lock()) c->post_close();
                });
            }
            self->opened();
            self->read();
        });
    }

    // Any thread: carried out on the connection's strand, in call order.
    void post_frame(Frame frame) {
        net::post(ws_.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
            self->send_frame(std::move(frame));
        });
    }
    // The same, run at once when this thread may enter the strand now.
    void dispatch_frame(Frame frame) {
        net::dispatch(ws_.get_executor(), [self = shared_from_this(), frame = std::move(frame)]() mutable {
            self->send_frame(std::move(frame));
        });
    }
    void post_close() {
        net::post(ws_.get_executor(), [self = shared_from_this()] { self->close_connection(); });
    }

    // On the strand.
    void send_frame(Frame frame) {
        if (closing_) return;
        queue_.push_back(std::move(frame));
        pump();
    }

    // Flushes what is queued, then closes.
    void close_connection() {
        if (closing_) return;
        closing_ = true;
        pump();
    }

protected:
    virtual void opened() {}
    virtual void on_text(std::string_view text) = 0;
    virtual void ended() {}

    std::shared_ptr<Core> core_;

private:
    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
    }

    void on_read(beast::error_code ec) {
        if (ec) return finish();
        if (ws_.got_text()) {
            const auto data = buffer_.cdata();
            on_text(std::string_view(static_cast<const char*>(data.data()), data.size()));
        }
        buffer_.consume(buffer_.size());
        if (buffer_.capacity() > kKeepBufferBytes) buffer_ = beast::flat_buffer();
        // The next read starts after what this message queued on this thread (a quick call's
        // body and its answer), so its timer upkeep is not on the answer's way; when that body
        // blocks, another loop thread takes the read up.
        net::defer(ws_.get_executor(), [self = shared_from_this()] { self->read(); });
    }

    void pump() {
        if (writing_ || finished_) return;
        if (queue_.empty()) {
            if (closing_ && !close_sent_) {
                close_sent_ = true;
                writing_ = true;
                ws_.async_close(websocket::close_code::normal,
                                [self = shared_from_this()](beast::error_code) { self->writing_ = false; });
            }
            return;
        }
        Frame frame = std::move(queue_.front());
        queue_.pop_front();
        writing_ = true;
        ws_.text(true);
        ws_.async_write(net::buffer(*frame), [self = shared_from_this(), frame](beast::error_code ec, std::size_t) {
            self->writing_ = false;
            if (ec) return self->finish();
            self->pump();
        });
    }

    // The connection is gone: pending answers are dropped silently.
    void finish() {
        if (finished_) return;
        finished_ = closing_ = true;
        queue_.clear();
        if (gate_id_ != 0) bridge_remove_connection(gate_id_);
        ended();
    }

    websocket::stream<beast::tcp_stream> ws_;
    UpgradeRequest request_;
    beast::flat_buffer buffer_;
    std::deque<Frame> queue_;
    bool writing_ = false;
    bool closing_ = false;
    bool close_sent_ = false;
    bool finished_ = false;
    std::uint64_t gate_id_ = 0;
};

class IpcSession final : public WsConnection, public IpcPeer {
public:
    IpcSession(std::shared_ptr<Core> core, beast::tcp_stream stream, std::string label)
        : WsConnection(core, std::move(stream)), label_(std::move(label)) {}

    const std::string& label() const override { return label_; }
    void send(Frame frame) override { post_frame(std::move(frame)); }
    void send_answer(Frame frame) override { dispatch_frame(std::move(frame)); }
    void close() override { post_close(); }

private:
    std::shared_ptr<IpcSession> self() { return std::static_pointer_cast<IpcSession>(shared_from_this()); }
    void opened() override { peer_id_ = core_->add_peer(std::weak_ptr<IpcPeer>(self())); }
    void on_text(std::string_view text) override { handle_page_message(*core_, self(), text); }
    void ended() override { core_->remove_peer(peer_id_); }

    std::string label_;
    std::uint64_t peer_id_ = 0;
};

class PlatformSession final : public WsConnection, public IpcPeer {
public:
    using WsConnection::WsConnection;

    const std::string& label() const override { return label_; }
    void send(Frame frame) override { post_frame(std::move(frame)); }
    void close() override { post_close(); }

private:
    std::shared_ptr<PlatformSession> self() { return std::static_pointer_cast<PlatformSession>(shared_from_this()); }
    void opened() override { peer_id_ = core_->add_platform_peer(std::weak_ptr<IpcPeer>(self())); }
    void on_text(std::string_view text) override {
        handle_platform_message(*core_, text, [this](Frame frame) { send_frame(std::move(frame)); });
    }
    void ended() override { core_->remove_platform_peer(peer_id_); }

    std::string label_;
    std::uint64_t peer_id_ = 0;
};

}  // namespace

void open_ipc_session(const std::shared_ptr<Core>& core, beast::tcp_stream stream, UpgradeRequest request, std::string label) {
    std::make_shared<IpcSession>(core, std::move(stream), std::move(label))->accept(std::move(request));
}

void open_platform_session(const std::shared_ptr<Core>& core, beast::tcp_stream stream, UpgradeRequest request) {
    std::make_shared<PlatformSession>(core, std::move(stream))->accept(std::move(request));
}

}  // namespace ovik::platform::bridge
