/*
 * Runs a WebSocket server on one background thread: accept_loop() spawns serve() for each
 * connection, which does the handshakes, spawns read_loop() and then plays the connection's script
 * step by step. The coroutines of a connection share a WriteTurn, which keeps their writes apart,
 * and an alive flag, which the reader clears when the connection ends. Those two need no lock,
 * since just the io thread touches them; the scripts, records and senders that test threads also
 * reach are guarded by the mutex. Tests send through the newest connection by posting to the io
 * thread.
 */
#include "fakes/discord_gateway.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "fakes/test_tls.hpp"

namespace ovik::fakes {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {
// Makes operations return their error code as a value, so a client that goes away is a branch in
// the code and not an exception.
auto tuple_awaitable() { return asio::as_tuple(asio::use_awaitable); }

// The fake's one writer rule: a connection writes one frame at a time.
struct WriteTurn {
    // Beast allows one write at a time on a stream. A plain flag will do, as nothing suspends
    // between finding it false and setting it, and all coroutines run on one thread.
    bool busy = false;
    bool ack = true;
    bool unread = false;  // a close frame left unfinished: the reader has stopped
};

// A server's close frame (unmasked), with the code or without one.
std::string close_frame_bytes(std::optional<std::uint16_t> code) {
    // 0x88 is a final frame with the close opcode; the second byte is the payload length with the
    // mask bit clear. The code follows high byte first: 4004 is 0x0FA4, so the frame is 88 02 0F
    // A4.
    std::string out{static_cast<char>(0x88), static_cast<char>(code ? 2 : 0)};
    if (code) {
        out.push_back(static_cast<char>(*code >> 8));
        out.push_back(static_cast<char>(*code & 0xff));
    }
    return out;
}

}  // namespace

struct DiscordGateway::Impl {
    Transport transport;
    TestTls tls;
    // Declared before the acceptor, which is built on it and has to be destroyed first.
    asio::io_context io;
    asio::ssl::context ssl{asio::ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::thread thread;

    mutable std::mutex m;
    mutable std::condition_variable cv;
    // Stays non-empty, since script() ignores an empty list; serve() relies on that when it picks
    // the last entry.
    std::vector<GatewayScript> scripts{GatewayScript{GatewayStep::hello(45000), GatewayStep::hold()}};
    std::vector<GatewayFrame> frames;
    std::vector<std::string> targets;
    int accepted = 0;
    std::function<void(std::string)> send_newest;
    std::function<void(int, std::function<std::string(int)>)> send_many_newest;

    void record(GatewayFrame f) {
        {
            std::lock_guard lock(m);
            frames.push_back(std::move(f));
        }
        cv.notify_all();
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable());
            // An accept error ends the loop, and no further connection is taken.
            if (ec) co_return;
            error_code nodelay_ec;
            socket.set_option(tcp::no_delay(true), nodelay_ec);
            int index = 0;
            {
                std::lock_guard lock(m);
                // Numbered from 0 before any handshake, so a connection that fails its handshake
                // still counts and uses up its script.
                index = accepted++;
            }
            cv.notify_all();
            if (transport == Transport::Tls) {
                auto ws = std::make_shared<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(std::move(socket), ssl);
                asio::co_spawn(io, serve(ws, index, true), asio::detached);
            } else {
                auto ws = std::make_shared<websocket::stream<beast::tcp_stream>>(std::move(socket));
                asio::co_spawn(io, serve(ws, index, false), asio::detached);
            }
        }
    }

    template <class Ws>
    asio::awaitable<void> serve(std::shared_ptr<Ws> ws, int index, bool tls) {
        // The plain stream has no TLS handshake to call, so this branch must not even be compiled
        // for it.
        if constexpr (!std::is_same_v<Ws, websocket::stream<beast::tcp_stream>>) {
            auto [hec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::server, tuple_awaitable());
            if (hec) co_return;
        }
        (void)tls;
        beast::flat_buffer head;
        beast::http::request<beast::http::string_body> req;
        // The upgrade request is read here and handed to async_accept() below, so that its target
        // can be recorded.
        auto [rec, rn] = co_await beast::http::async_read(ws->next_layer(), head, req, tuple_awaitable());
        if (rec) co_return;
        // 64 MiB, that is 67108864 bytes; a larger message makes the read fail.
        ws->read_message_max(64u << 20);
        auto [aec] = co_await ws->async_accept(req, tuple_awaitable());
        if (aec) co_return;
        {
            std::lock_guard lock(m);
            targets.emplace_back(req.target());
        }
        cv.notify_all();

        auto turn = std::make_shared<WriteTurn>();
        auto alive = std::make_shared<bool>(true);
        {
            std::lock_guard lock(m);
            // The newest connection is the last one to finish its handshakes. The closures share
            // ownership of the stream, so it outlives its coroutines; write() sends nothing once
            // alive is false.
            send_newest = [this, ws, turn, alive](std::string text) {
                asio::co_spawn(io, write(ws, turn, alive, std::move(text), false), asio::detached);
            };
            send_many_newest = [this, ws, turn, alive](int count, std::function<std::string(int)> make) {
                asio::co_spawn(io, write_many(ws, turn, alive, count, std::move(make)), asio::detached);
            };
        }
        // Started before the script: AwaitOp depends on the frames it records, and Beast handles
        // the client's pings and close frames during reads.
        asio::co_spawn(io, read_loop(ws, index, alive, turn), asio::detached);

        GatewayScript script;
        {
            std::lock_guard lock(m);
            // The last script repeats: with two scripts, connections 0, 1 and 2 get the first,
            // second and second. The copy keeps a later script() call from changing a running one.
            script = scripts[std::min<std::size_t>(static_cast<std::size_t>(index), scripts.size() - 1)];
        }
        std::size_t seen = 0;  // frames of this connection already matched by await_op
        asio::steady_timer timer(io);
        for (const auto& step : script) {
            if (!*alive) co_return;
            switch (step.kind) {
                case GatewayStep::Kind::Send:
                case GatewayStep::Kind::Binary:
                    co_await write(ws, turn, alive, step.text, step.kind == GatewayStep::Kind::Binary);
                    break;
                case GatewayStep::Kind::AwaitOp: {
                    // When the time runs out the script simply goes on with its next step.
                    const auto until = std::chrono::steady_clock::now() + step.ms;
                    bool found = false;
                    while (!found && *alive && std::chrono::steady_clock::now() < until) {
                        {
                            std::lock_guard lock(m);
                            std::size_t k = 0;
                            for (const auto& f : frames) {
                                if (f.connection != index || f.close) continue;
                                // Each poll walks all frames again and skips those already looked
                                // at. A wait uses up the frames it passes: after ops 1 and 2
                                // arrived, waiting for 2 sets seen to 2, and a following wait for
                                // 1 needs a new frame.
                                if (k++ < seen) continue;
                                ++seen;
                                auto j = nlohmann::json::parse(f.text, nullptr, false);
                                if (j.is_object() && j.value("op", -1) == step.op) {
                                    found = true;
                                    break;
                                }
                            }
                        }
                        if (!found) {
                            // The lock is already released here. Held across the suspension, it
                            // would block the reader, which runs on this same thread and needs it
                            // to record frames.
                            timer.expires_after(std::chrono::milliseconds(2));
                            co_await timer.async_wait(tuple_awaitable());
                        }
                    }
                    break;
                }
                case GatewayStep::Kind::Sleep:
                    timer.expires_after(step.ms);
                    co_await timer.async_wait(tuple_awaitable());
                    break;
                case GatewayStep::Kind::Close: {
                    websocket::close_reason reason;
                    if (step.code) reason.code = *step.code;
                    // Waits for its turn, as a close is a write too.
                    while (turn->busy) {
                        timer.expires_after(std::chrono::milliseconds(1));
                        co_await timer.async_wait(tuple_awaitable());
                    }
                    turn->busy = true;
                    co_await ws->async_close(reason, tuple_awaitable());
                    turn->busy = false;
                    co_return;
                }
                case GatewayStep::Kind::CloseFrame: {
                    while (turn->busy) {
                        timer.expires_after(std::chrono::milliseconds(1));
                        co_await timer.async_wait(tuple_awaitable());
                    }
                    // The reader stops first, so that no answer of the client is read (a read
                    // would answer its close frame and finish the handshake).
                    turn->unread = true;
                    // The pending read completes with an error; the reader then finds unread set
                    // and leaves without clearing alive or recording a close.
                    beast::get_lowest_layer(*ws).cancel();
                    const std::string bytes = close_frame_bytes(step.code);
                    turn->busy = true;
                    // Written below the WebSocket layer, so Beast does not take part in a closing
                    // handshake.
                    co_await asio::async_write(ws->next_layer(), asio::buffer(bytes), tuple_awaitable());
                    turn->busy = false;
                    break;
                }
                case GatewayStep::Kind::Drop: {
                    error_code ec;
                    // Ends the connection with neither a close frame nor, under TLS, a
                    // close_notify.
                    beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ec);
                    beast::get_lowest_layer(*ws).socket().close(ec);
                    co_return;
                }
                case GatewayStep::Kind::Shut: {
                    error_code ec;
                    // Closes the sending side alone: the client sees the end of the stream, while
                    // frames it sends are still read and recorded, and the script goes on.
                    beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_send, ec);
                    break;
                }
                case GatewayStep::Kind::Reset: {
                    error_code ec;
                    // With a linger time of zero, closing sends a TCP reset and throws away unsent
                    // data.
                    beast::get_lowest_layer(*ws).socket().set_option(asio::socket_base::linger(true, 0), ec);
                    beast::get_lowest_layer(*ws).socket().close(ec);
                    co_return;
                }
                case GatewayStep::Kind::NoAck:
                    turn->ack = false;
                    break;
                case GatewayStep::Kind::Hold:
                    co_return;  // the reader keeps the connection until the client ends it
            }
        }
    }

    template <class Ws>
    asio::awaitable<void> write(std::shared_ptr<Ws> ws, std::shared_ptr<WriteTurn> turn, std::shared_ptr<bool> alive,
                                std::string text, bool binary) {
        asio::steady_timer timer(io);
        while (turn->busy) {
            timer.expires_after(std::chrono::milliseconds(1));
            co_await timer.async_wait(tuple_awaitable());
        }
        // Checked after the wait, during which the connection may have ended. `text` is a
        // parameter by value because the buffer below just points to it, and the coroutine keeps
        // it until the write is done.
        if (!*alive) co_return;
        turn->busy = true;
        // A setting of the whole stream, so it is made once the turn is held; earlier it could
        // change another message's type.
        ws->binary(binary);
        co_await ws->async_write(asio::buffer(text), tuple_awaitable());
        turn->busy = false;
    }

    template <class Ws>
    asio::awaitable<void> write_many(std::shared_ptr<Ws> ws, std::shared_ptr<WriteTurn> turn, std::shared_ptr<bool> alive,
                                     int count, std::function<std::string(int)> make) {
        // The turn is taken anew for each message, so a heartbeat answer may go out in between.
        // `make` runs on the io thread.
        for (int i = 0; i < count && *alive; ++i) co_await write(ws, turn, alive, make(i), false);
    }

    template <class Ws>
    asio::awaitable<void> read_loop(std::shared_ptr<Ws> ws, int index, std::shared_ptr<bool> alive,
                                    std::shared_ptr<WriteTurn> turn) {
        for (;;) {
            beast::flat_buffer buffer;
            auto [ec, n] = co_await ws->async_read(buffer, tuple_awaitable());
            GatewayFrame f;
            f.connection = index;
            f.at = std::chrono::steady_clock::now();
            if (ec) {
                if (turn->unread) co_return;  // stopped on purpose: the connection lives on
                *alive = false;
                f.close = true;
                // Known just when a close frame came; after a broken connection the field keeps
                // its default.
                if (ec == websocket::error::closed) f.close_code = static_cast<std::uint16_t>(ws->reason().code);
                record(std::move(f));
                co_return;
            }
            f.text = beast::buffers_to_string(buffer.data());
            // Parsed before the frame is moved into the record.
            const auto j = nlohmann::json::parse(f.text, nullptr, false);
            record(std::move(f));
            // Op 1 is a heartbeat and op 11 its answer. The write is spawned, not awaited, so
            // reading goes on while it waits for its turn.
            if (turn->ack && j.is_object() && j.value("op", -1) == 1)
                asio::co_spawn(io, write(ws, turn, alive, R"({"op":11})", false), asio::detached);
        }
    }
};

DiscordGateway::DiscordGateway(Transport transport) : impl_(std::make_unique<Impl>()) {
    impl_->transport = transport;
    if (transport == Transport::Tls) {
        impl_->tls = make_test_tls({"127.0.0.1"});
        impl_->ssl.use_certificate_chain(asio::buffer(impl_->tls.cert_pem));
        impl_->ssl.use_private_key(asio::buffer(impl_->tls.key_pem), asio::ssl::context::pem);
    }
    // Port 0 lets the system pick a free one, which port() reads back. Listening starts before the
    // constructor returns, so a client can connect at once.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(endpoint.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(endpoint);
    impl_->acceptor.listen();
    // Has to come before run(), which would return at once with no work queued.
    asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
    impl_->thread = std::thread([this] { impl_->io.run(); });
}

DiscordGateway::~DiscordGateway() {
    // Connections are cut off where they stand, with no close frame; the join makes sure no
    // coroutine still runs when Impl is destroyed.
    impl_->io.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
}

// Applies to connections that have not yet picked their script, which happens after the
// handshakes.
void DiscordGateway::script(std::vector<GatewayScript> scripts) {
    std::lock_guard lock(impl_->m);
    if (!scripts.empty()) impl_->scripts = std::move(scripts);
}

std::uint16_t DiscordGateway::port() const { return impl_->acceptor.local_endpoint().port(); }

std::string DiscordGateway::url() const {
    return std::string(impl_->transport == Transport::Tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port());
}

const std::string& DiscordGateway::ca_pem() const { return impl_->tls.ca_pem; }

void DiscordGateway::send(const std::string& text) {
    std::function<void(std::string)> send;
    {
        std::lock_guard lock(impl_->m);
        send = impl_->send_newest;
    }
    // The stream belongs to the io thread, hence the post. Returns before anything is written, and
    // drops the text if no connection has finished its handshakes yet.
    if (send) asio::post(impl_->io, [send, text] { send(text); });
}

void DiscordGateway::send_many(int count, std::function<std::string(int)> make) {
    std::function<void(int, std::function<std::string(int)>)> send;
    {
        std::lock_guard lock(impl_->m);
        send = impl_->send_many_newest;
    }
    if (send) asio::post(impl_->io, [send, count, make = std::move(make)] { send(count, make); });
}

std::vector<GatewayFrame> DiscordGateway::frames() const {
    std::lock_guard lock(impl_->m);
    return impl_->frames;
}

std::vector<std::string> DiscordGateway::targets() const {
    std::lock_guard lock(impl_->m);
    return impl_->targets;
}

int DiscordGateway::accepted() const {
    std::lock_guard lock(impl_->m);
    return impl_->accepted;
}

bool DiscordGateway::wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) const {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(impl_->m);
    while (std::chrono::steady_clock::now() < until) {
        // `done` is called without the lock, since it may call frames() or accepted(), which take
        // the same non-recursive mutex.
        lock.unlock();
        if (done()) return true;
        lock.lock();
        // A notification that comes while `done` runs is missed; the 20 ms limit bounds the delay.
        impl_->cv.wait_for(lock, std::chrono::milliseconds(20));
    }
    lock.unlock();
    // A last look, so a condition met at the very end counts and a limit of zero still checks
    // once.
    return done();
}

// Keeps the order of arrival and skips close records and texts that are not JSON objects; an
// object without "op" counts as -1.
std::vector<nlohmann::json> frames_with_op(const std::vector<GatewayFrame>& frames, int op) {
    std::vector<nlohmann::json> out;
    for (const auto& f : frames) {
        if (f.close) continue;
        auto j = nlohmann::json::parse(f.text, nullptr, false);
        if (j.is_object() && j.value("op", -1) == op) out.push_back(std::move(j));
    }
    return out;
}

}  // namespace ovik::fakes
