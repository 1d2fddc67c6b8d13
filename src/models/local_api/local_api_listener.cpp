#include "models/local_api/local_api_listener.hpp"

#include <future>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace ovik::models {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kHeaderLimit = 8 * 1024;

http::response<http::string_body> beast_reply(core::HttpReply r) {
    http::response<http::string_body> res{http::status::ok, 11};
    res.result(r.status);
    for (const auto& [name, value] : r.headers) res.insert(name, value);
    res.body() = std::move(r.body);
    return res;
}
}  // namespace

// One client connection: its requests in turn, each through the gate before anything else.
class LocalApiConnection : public std::enable_shared_from_this<LocalApiConnection> {
public:
    LocalApiConnection(tcp::socket socket, core::IoStrand strand, const LocalApiServerState& state,
                       PendingRequests& pending, const LocalApiTimes& times)
        : strand_(std::move(strand)), stream_(std::move(socket)), state_(state), pending_(pending), times_(times) {}

    const core::IoStrand& strand() const { return strand_; }

    core::Task<void> serve(std::shared_ptr<LocalApiConnection> self);

    // From any thread: the socket closes and a wait for the page ends unanswered. The flag is set
    // at once, so an answer that reaches the strand before the close is not sent either.
    void close() {
        closed_ = true;
        asio::post(strand_, [self = shared_from_this()] {
            beast::error_code ec;
            self->stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
            self->stream_.socket().close(ec);
            if (self->waiting_) self->waiting_->drop();
        });
    }

private:
    // The response to one request whose head has been read; `keep` says whether the
    // connection can carry another request after it.
    core::Task<core::HttpReply> answer(http::request_parser<http::empty_body>& head, bool& keep);
    core::Task<core::HttpReply> report(http::request_parser<http::empty_body>& head, bool& keep);

    core::IoStrand strand_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    const LocalApiServerState& state_;
    PendingRequests& pending_;
    const LocalApiTimes& times_;
    std::shared_ptr<PendingAnswer> waiting_;
    std::atomic<bool> closed_{false};
};

core::Task<void> LocalApiConnection::serve(std::shared_ptr<LocalApiConnection>) {
    for (;;) {
        http::request_parser<http::empty_body> head;
        head.header_limit(kHeaderLimit);
        // The declared length is the report route's to judge, after the gate.
        head.body_limit(boost::none);
        stream_.expires_after(times_.head_wait);
        auto [ec, n] = co_await http::async_read_header(stream_, buffer_, head, tuple_awaitable);
        if (ec || closed_) break;
        stream_.expires_never();

        bool keep = head.get().keep_alive();
        auto answering = answer(head, keep);
        auto res = beast_reply(co_await std::move(answering));
        if (closed_) break;
        res.keep_alive(keep);
        auto [wec, wn] = co_await http::async_write(stream_, res, tuple_awaitable);
        if (wec || !keep) break;
    }
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): keep, head are the awaiting caller's, which awaits this where it is made
core::Task<core::HttpReply> LocalApiConnection::answer(http::request_parser<http::empty_body>& head, bool& keep) {
    // A body left unread would be taken for the next request.
    if (!head.is_done()) keep = false;
    if (auto refusal = local_api_gate(head.get(), state_)) co_return std::move(*refusal);
    switch (local_api_route(head.get())) {
        case LocalApiRoute::Status: co_return local_api_status_response();
        case LocalApiRoute::WrongMethod: co_return local_api_wrong_method(head.get());
        case LocalApiRoute::NotFound: co_return local_api_not_found();
        case LocalApiRoute::Report: break;
    }
    auto handling = report(head, keep);
    co_return co_await std::move(handling);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): keep, head are the awaiting caller's, which awaits this where it is made
core::Task<core::HttpReply> LocalApiConnection::report(http::request_parser<http::empty_body>& head, bool& keep) {
    if (auto refusal = local_api_report_checks(head.get(), state_.body_limit)) co_return std::move(*refusal);

    // Only now does the client get to send its body.
    if (beast::iequals(head.get()[http::field::expect], "100-continue")) {
        http::response<http::empty_body> go_on{http::status::continue_, 11};
        auto [ec, n] = co_await http::async_write(stream_, go_on, tuple_awaitable);
        if (ec) co_return local_api_too_large();
    }
    http::request_parser<http::string_body> whole(std::move(head));
    whole.body_limit(state_.body_limit);
    // A body that stops arriving ends the read, not the connection: the refusal still goes out.
    // The timer and the read share the strand; `reading` keeps a late expiry off later writes.
    auto reading = std::make_shared<bool>(true);
    asio::steady_timer stalled(strand_);
    stalled.expires_after(times_.body_wait);
    stalled.async_wait([self = shared_from_this(), reading](beast::error_code e) {
        if (!e && *reading) self->stream_.socket().cancel();
    });
    auto [ec, n] = co_await http::async_read(stream_, buffer_, whole, tuple_awaitable);
    *reading = false;
    stalled.cancel();
    if (ec) {
        keep = false;
        co_return local_api_too_large();
    }
    keep = whole.get().keep_alive();
    const std::string content_type(whole.get()[http::field::content_type]);
    std::string& text = whole.get().body();
    std::vector<std::uint8_t> body(text.begin(), text.end());
    text.clear();
    text.shrink_to_fit();

    waiting_ = std::make_shared<PendingAnswer>(strand_);
    const std::string id = pending_.add(std::move(body), waiting_);
    try {
        state_.announce({{"contentType", content_type}, {"req", id}});
    } catch (...) {
        // The request then ends unanswered.
    }
    auto waiting = waiting_->wait(times_.answer_wait);
    auto answer = co_await std::move(waiting);
    pending_.remove(id);
    waiting_.reset();
    if (!answer) co_return local_api_no_answer();
    co_return local_api_answer(answer->status, std::move(answer->body));
}

LocalApiListener::LocalApiListener(core::Runtime& rt, LocalApiServerState state, PendingRequests& pending,
                                   LocalApiTimes times)
    : rt_(rt), strand_(rt.make_strand()), acceptor_(strand_), state_(std::move(state)), pending_(pending), times_(times) {}

LocalApiListener::~LocalApiListener() = default;

std::shared_ptr<LocalApiListener> LocalApiListener::start(core::Runtime& rt, LocalApiServerState state,
                                                          PendingRequests& pending, LocalApiTimes times) {
    std::shared_ptr<LocalApiListener> self(new LocalApiListener(rt, std::move(state), pending, times));
    beast::error_code ec;
    const tcp::endpoint at(asio::ip::address_v4::loopback(), self->state_.port);
    self->acceptor_.open(at.protocol(), ec);
    if (!ec) self->acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) self->acceptor_.bind(at, ec);
    if (!ec) self->acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec) self->acceptor_.non_blocking(true, ec);
    if (ec) return nullptr;
    std::weak_ptr<LocalApiListener> weak = self;
    self->on_stop_.emplace(rt.accept_token(), self->strand_, [weak] {
        if (auto s = weak.lock()) s->close_all();
    });
    rt.spawn_on(self->strand_, "local api listener", self->accept_loop(self));
    return self;
}

core::Task<void> LocalApiListener::accept_loop(std::shared_ptr<LocalApiListener> self) {
    while (acceptor_.is_open()) {
        core::IoStrand strand = rt_.make_strand();
        auto [ec, socket] = co_await acceptor_.async_accept(strand, tuple_awaitable);
        if (!acceptor_.is_open()) break;
        if (ec) continue;
        auto connection = std::make_shared<LocalApiConnection>(std::move(socket), strand, state_, pending_, times_);
        std::erase_if(connections_, [](const auto& c) { return c.expired(); });
        connections_.push_back(connection);
        // The connection keeps the listener (and so the state it reads) alive.
        rt_.spawn_on(connection->strand(), "local api connection",
                     [](std::shared_ptr<LocalApiConnection> c, std::shared_ptr<LocalApiListener>) -> core::Task<void> {
                         auto serving = c->serve(c);
                         co_await std::move(serving);
                     }(connection, self));
    }
}

void LocalApiListener::close_all() {
    beast::error_code ec;
    acceptor_.close(ec);
    for (auto& weak : connections_)
        if (auto c = weak.lock()) c->close();
    connections_.clear();
}

void LocalApiListener::shutdown() {
    if (shut_.exchange(true)) return;
    // Once the program stops accepting, the runtime's own stop closes everything.
    if (rt_.accept_token().stop_requested()) return;
    std::promise<void> closed;
    auto done = closed.get_future();
    asio::dispatch(strand_, [self = shared_from_this(), &closed] {
        self->close_all();
        closed.set_value();
    });
    done.wait();
}

}  // namespace ovik::models
