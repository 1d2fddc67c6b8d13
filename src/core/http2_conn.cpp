/*
 * Drives an nghttp2 server session over one connection, turning its callbacks into requests and
 * its queued frames into socket writes. run() feeds the bytes it reads to the session; the
 * callbacks build an H2Stream per request and put its id in ready_, from which run() starts
 * handle_request(). A reply's head enters the session through submit_head(), its body waits in
 * H2Stream::out until read_body() frames it, and flush() writes what the session has queued. State
 * is shared on the connection's strand without locks, so it can change across a co_await. Queuing
 * a frame sends nothing until a flush() follows.
 */
#include "core/http2_conn.hpp"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/ascii.hpp"
#include "core/http_routing.hpp"

namespace ovik::core {

namespace net = boost::asio;
using namespace net::experimental::awaitable_operators;

namespace {

constexpr auto kH2Tuple = net::as_tuple(net::use_awaitable);
// Streams one connection may have open at once.
constexpr std::uint32_t kH2MaxStreams = 100;
// Body bytes a streamed reply may have waiting for the peer's window before its source waits.
constexpr std::size_t kH2PendingMost = 256 * 1024;

// A one-way event on the strand: waiters complete once it fires (or at once when it has).
class H2Signal {
public:
    explicit H2Signal(const IoStrand& strand) : timer_(strand, net::steady_timer::time_point::max()) {}
    void fire() {
        // The flag goes up before the cancel, because cancel() wakes just the waits already
        // pending; a later wait() sees the flag and does not suspend.
        fired_ = true;
        timer_.cancel();
    }
    void reset() {
        fired_ = false;
        // Setting the expiry also cancels waits still pending; those wake, find fired_ false and
        // wait again in their loop.
        timer_.expires_at(net::steady_timer::time_point::max());
    }
    bool fired() const { return fired_; }
    Task<void> wait() {
        while (!fired_) {
            co_await timer_.async_wait(kH2Tuple);
            // A waiter that lost a race (`||`) stops here instead of waiting again.
            const auto state = co_await net::this_coro::cancellation_state;
            if (state.cancelled() != net::cancellation_type::none) co_return;
        }
    }

private:
    bool fired_ = false;
    net::steady_timer timer_;
};

// Headers that belong to one HTTP/1.1 connection and have no place in HTTP/2.
bool h2_hop_by_hop(std::string_view name) {
    return name == "connection" || name == "keep-alive" || name == "proxy-connection" || name == "transfer-encoding" ||
           name == "upgrade";
}

// Shared between streams_ and the task that answers the request, so that task can still read
// `closed` after on_stream_close() has erased the map entry.
struct H2Stream {
    explicit H2Stream(const IoStrand& strand) : gone(strand), drained(strand) {}
    HttpRequest req;
    std::size_t head_bytes = 0;
    bool dispatched = false;
    bool closed = false;
    // The reply body not yet framed, from `sent` on; `eof` once it is whole.
    std::string out;
    // An offset into `out`: with 1000 bytes in `out` and 400 framed, pending() is 600. read_body()
    // puts both back to empty once they meet, so `sent` does not pass out.size().
    std::size_t sent = 0;
    bool eof = false;
    bool deferred = false;  // the library waits for more of `out`
    bool answered = false;  // the reply's head went to the library
    bool body_refused = false;  // dispatched before its body ended, which is not read
    // Goes true in ready() and false when on_frame_send() releases the request early, so that
    // stream_ended() runs once for a request.
    bool counted = false;       // among the connection's open requests
    bool admitted = false;      // its head was shown to the connection's ticket
    H2Signal gone;            // the stream closed (or the connection went)
    H2Signal drained;         // the library took some of `out`
    std::size_t pending() const { return out.size() - sent; }
};

// Must be owned by a shared_ptr: flush(), run() and handle_request() take shared_from_this() to
// keep the object alive while they are suspended. The session holds a raw pointer to this object
// for its callbacks and is freed in the destructor.
class H2Conn : public std::enable_shared_from_this<H2Conn> {
public:
    H2Conn(std::shared_ptr<const HttpServerCore> server, std::shared_ptr<ListenerHandle> handle, std::shared_ptr<Conn> c,
           std::shared_ptr<AdmissionTicket> ticket)
        : server_(std::move(server)),
          handle_(std::move(handle)),
          c_(std::move(c)),
          ticket_(std::move(ticket)),
          idle_(c_->strand),
          write_done_(c_->strand) {
        write_done_.fire();
    }
    ~H2Conn() {
        if (session_) nghttp2_session_del(session_);
    }
    H2Conn(const H2Conn&) = delete;
    H2Conn& operator=(const H2Conn&) = delete;

    bool start();
    Task<void> run(std::chrono::steady_clock::time_point started);

private:
    static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self);
    static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                         const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* self);
    static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self);
    static int on_data_chunk(nghttp2_session*, std::uint8_t flags, std::int32_t id, const std::uint8_t* data, std::size_t len,
                             void* self);
    static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t code, void* self);
    static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* self);
    static ssize_t read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                             nghttp2_data_source*, void* self);

    std::shared_ptr<H2Stream> stream(std::int32_t id) const {
        auto it = streams_.find(id);
        return it == streams_.end() ? nullptr : it->second;
    }
    void ready(std::int32_t id, H2Stream& st);
    Task<void> flush();
    Task<void> handle_request(std::int32_t id, std::shared_ptr<H2Stream> st);
    Task<std::optional<HttpReply>> answer(const HttpRoute& route, HttpRequest req, std::shared_ptr<H2Stream> st);
    Task<void> pump(std::int32_t id, std::shared_ptr<H2Stream> st, std::shared_ptr<ReplyStream> source);
    void submit(std::int32_t id, H2Stream& st, const HttpReply& reply, bool head_only);
    void submit_head(std::int32_t id, H2Stream& st, unsigned status, const HttpHeaders& headers, bool with_body,
                     std::size_t length, bool has_length);
    void more(std::int32_t id, H2Stream& st);
    void reset(std::int32_t id, std::uint32_t code);
    void arm_idle(std::chrono::steady_clock::duration limit);
    void stream_ended();

    friend class H2StreamOut;

    std::shared_ptr<const HttpServerCore> server_;
    std::shared_ptr<ListenerHandle> handle_;
    std::shared_ptr<Conn> c_;
    std::shared_ptr<AdmissionTicket> ticket_;
    nghttp2_session* session_ = nullptr;
    std::map<std::int32_t, std::shared_ptr<H2Stream>> streams_;
    std::vector<std::int32_t> ready_;
    std::size_t active_ = 0;  // requests dispatched whose streams are still open
    bool writing_ = false;
    bool ended_ = false;
    net::steady_timer idle_;
    H2Signal write_done_;
};

// A lasting reply (an event stream) over one HTTP/2 stream.
class H2StreamOut final : public HttpStreamOut {
public:
    H2StreamOut(std::shared_ptr<H2Conn> conn, std::int32_t id, std::shared_ptr<H2Stream> st)
        : conn_(std::move(conn)), id_(id), st_(std::move(st)) {}
    const IoStrand& strand() const override { return conn_->c_->strand; }
    Task<bool> reply(HttpReply r) override {
        if (st_->closed || st_->answered) co_return false;
        conn_->submit(id_, *st_, r, false);
        co_await conn_->flush();
        co_return !st_->closed;
    }
    Task<bool> head(unsigned status, HttpHeaders headers) override {
        if (st_->closed || st_->answered) co_return false;
        conn_->submit_head(id_, *st_, status, headers, true, 0, false);
        co_await conn_->flush();
        co_return !st_->closed;
    }
    Task<bool> chunk(std::string piece) override {
        if (st_->closed || !st_->answered || st_->eof) co_return false;
        st_->out += piece;
        conn_->more(id_, *st_);
        co_await conn_->flush();
        // The piece is already queued; the wait slows the source down. If 250 KiB are pending and
        // a 16 KiB piece comes, 266 KiB is over the bound, and the caller waits until read_body()
        // has taken at least 10 KiB.
        while (!st_->closed && st_->pending() > kH2PendingMost) {
            // Nothing suspends between the reset and the wait, so a fire() on the strand cannot
            // fall in the gap. The loop tests `closed` first, so the last fire() of a closed
            // stream is not undone.
            st_->drained.reset();
            co_await st_->drained.wait();
        }
        co_return !st_->closed;
    }
    Task<bool> last() override {
        if (st_->closed || !st_->answered || st_->eof) co_return false;
        // The end goes out through read_body(): if the bytes are all framed already, it returns 0
        // with the EOF flag, which makes an empty last DATA frame.
        st_->eof = true;
        conn_->more(id_, *st_);
        co_await conn_->flush();
        co_return !st_->closed;
    }
    Task<void> gone() override { co_await st_->gone.wait(); }

private:
    std::shared_ptr<H2Conn> conn_;
    std::int32_t id_;
    std::shared_ptr<H2Stream> st_;
};

// Makes the session and queues the server's SETTINGS, which go out with the first flush() in
// run(). On false the connection cannot be served; a session already made is freed by the
// destructor.
bool H2Conn::start() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, on_frame_send);
    const int rv = nghttp2_session_server_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) {
        session_ = nullptr;
        return false;
    }
    // A setting's value is 32 bits wide, so a larger head limit is clamped: 5 GiB is announced as
    // 4294967295.
    const auto head_most = static_cast<std::uint32_t>(std::min<std::size_t>(server_->options.limits.head, UINT32_MAX));
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kH2MaxStreams},
                                               {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, head_most}};
    return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
}

int H2Conn::on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    auto& me = *static_cast<H2Conn*>(self);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_shared<H2Stream>(me.c_->strand);
    st->req.peer = me.c_->stream->peer_address();
    st->req.tls = me.c_->stream->tls();
    st->req.keep_alive = true;
    st->req.version = 20;
    me.streams_[frame->hd.stream_id] = std::move(st);
    return 0;
}

int H2Conn::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* self) {
    auto& me = *static_cast<H2Conn*>(self);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers: ignored
    auto st = me.stream(frame->hd.stream_id);
    if (!st) return 0;
    // The running total is tested at each field, so the field that crosses the limit is not
    // stored. With a limit of 100 and 90 counted, a 4-byte name with a 3-byte value makes 101 and
    // fails.
    st->head_bytes += namelen + valuelen + 4;
    if (st->head_bytes > me.server_->options.limits.head) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // resets the stream
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    HttpRequest& req = st->req;
    if (n == ":method") {
        req.method = std::move(v);
    } else if (n == ":path") {
        // "/a?b=1" gives the path "/a" and the query "b=1". The split is at the first '?', so
        // later ones stay in the query; with none, substr(0, npos) takes the whole text.
        const auto q = v.find('?');
        req.path = v.substr(0, q);
        req.query = q == std::string::npos ? std::string() : v.substr(q + 1);
    } else if (n == ":authority") {
        if (!req.find_header("host")) req.headers.emplace_back("host", std::move(v));
    } else if (n.starts_with(':')) {
        // :scheme, :protocol
    } else if (n == "cookie") {
        // A client may split its cookies over several fields; handlers read one.
        auto it = std::find_if(req.headers.begin(), req.headers.end(), [](const HttpHeader& h) { return h.first == "cookie"; });
        if (it == req.headers.end()) req.headers.emplace_back("cookie", std::move(v));
        else it->second += "; " + v;
    } else {
        req.headers.emplace_back(std::string(n), std::move(v));
    }
    return 0;
}

// Decides when a request is ready: at the frame that carries END_STREAM, be it the HEADERS of a
// request with no body, the last DATA or a trailer block. nghttp2 calls this for HEADERS after the
// whole header block has been through on_header(), so the head is complete here.
int H2Conn::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    auto& me = *static_cast<H2Conn*>(self);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto st = me.stream(frame->hd.stream_id);
    if (!st || st->dispatched) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !st->admitted) {
        st->admitted = true;
        // No place for the connection: the session fails and the connection closes.
        if (me.ticket_ && !me.ticket_->head(st->req)) return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
        me.ready(frame->hd.stream_id, *st);
        return 0;
    }
    // A declared length over the cap is refused at once, as over HTTP/1.1.
    if (frame->hd.type == NGHTTP2_HEADERS) {
        if (const auto* length = st->req.find_header("content-length")) {
            std::uint64_t n = 0;
            const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
            // The whole value must parse as a number that fits. For other text this early refusal
            // is skipped, and on_data_chunk() counts the bytes as they come.
            if (ec == std::errc() && end == length->data() + length->size() && n > me.server_->options.limits.body) {
                st->req.body_too_long = true;
                st->body_refused = true;
                me.ready(frame->hd.stream_id, *st);
            }
        }
    }
    return 0;
}

int H2Conn::on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len, void* self) {
    auto& me = *static_cast<H2Conn*>(self);
    auto st = me.stream(id);
    if (!st || st->dispatched) return 0;  // the rest of a refused body is dropped
    // A body of exactly the cap is allowed: at a limit of 100 with 90 stored, 10 more bytes pass
    // and 11 refuse the body. The request then goes on with an empty body and `body_too_long` set.
    if (st->req.body.size() + len > me.server_->options.limits.body) {
        st->req.body.clear();
        st->req.body_too_long = true;
        st->body_refused = true;
        me.ready(id, *st);
        return 0;
    }
    st->req.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
}

// Once the refusal of a body over the cap is out, the stream no longer holds the connection
// open: the rest of the upload is dropped as it comes, and the idle deadline runs as after
// any reply (resetting the stream instead would cost some clients the reply they just got).
int H2Conn::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    auto& me = *static_cast<H2Conn*>(self);
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) || !(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
    auto st = me.stream(frame->hd.stream_id);
    if (!st || !st->body_refused || !st->counted) return 0;
    // Cleared here so that on_stream_close() does not count the same request out a second time.
    st->counted = false;
    me.stream_ended();
    return 0;
}

int H2Conn::on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* self) {
    auto& me = *static_cast<H2Conn*>(self);
    auto it = me.streams_.find(id);
    if (it == me.streams_.end()) return 0;
    // This shared_ptr keeps the stream alive past the erase. `closed` is set before the signals
    // fire, so a woken chunk() or pump() sees it and stops.
    auto st = it->second;
    me.streams_.erase(it);
    st->closed = true;
    st->gone.fire();
    st->drained.fire();
    if (st->counted) me.stream_ended();
    return 0;
}

// nghttp2 calls this when it can send DATA for the stream, and takes at most `length` bytes. With
// 20000 bytes pending, `eof` set and a length of 16384, the first call gives 16384 and the second
// 3616 with the EOF flag.
ssize_t H2Conn::read_body(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                          nghttp2_data_source*, void* self) {
    auto& me = *static_cast<H2Conn*>(self);
    auto st = me.stream(id);
    if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t n = std::min(length, st->pending());
    std::memcpy(buf, st->out.data() + st->sent, n);
    st->sent += n;
    if (st->sent == st->out.size()) {
        st->out.clear();
        st->sent = 0;
    }
    if (n > 0) st->drained.fire();
    if (st->pending() == 0 && st->eof) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return static_cast<ssize_t>(n);
    }
    if (n == 0) {
        // Nothing to send now but more to come: the library stops asking for this stream until
        // more() resumes it, and more() acts only when this flag is set.
        st->deferred = true;
        return NGHTTP2_ERR_DEFERRED;
    }
    return static_cast<ssize_t>(n);
}

// Runs inside a library callback, so it only queues the id; the handler starts after
// nghttp2_session_mem_recv() has returned. The first open request marks the ticket busy, and the
// idle deadline stops. `dispatched` keeps later frames from queuing the stream again.
void H2Conn::ready(std::int32_t id, H2Stream& st) {
    st.dispatched = true;
    st.counted = true;
    if (active_++ == 0 && ticket_) ticket_->busy(true);
    idle_.cancel();
    ready_.push_back(id);
}

// Counterpart of ready(), acting when the count drops to zero. With two requests open, the first
// to end changes 2 to 1 and returns; the second marks the ticket idle and restarts the deadline or
// ends the session.
void H2Conn::stream_ended() {
    if (active_ > 0) --active_;
    if (active_ > 0) return;
    if (ticket_) ticket_->busy(false);
    if (handle_->closing()) {
        // A stopping server takes no more requests once the open ones are answered.
        nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
        return;
    }
    arm_idle(server_->options.request_timeout);
}

// No open request for that long closes the connection: the pending read is cancelled.
void H2Conn::arm_idle(std::chrono::steady_clock::duration limit) {
    idle_.expires_after(limit);
    // The weak pointer lets the connection go while a deadline is still pending.
    idle_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        auto me = weak.lock();
        // Re-arming or cancelling ends the old wait with an error. A wait that had already expired
        // can still arrive without one, so the count of open requests is tested too.
        if (ec || !me || me->active_ > 0) return;
        boost::system::error_code ignored;
        me->c_->stream->socket().cancel(ignored);
    });
}

// The one writer: whatever the session has to send, until it has nothing.
Task<void> H2Conn::flush() {
    // A second caller returns at once: the running writer asks the session again after each write
    // and so picks up the new frames. A return from flush() thus does not mean that the caller's
    // bytes have been written.
    if (writing_ || ended_) co_return;
    writing_ = true;
    write_done_.reset();
    auto self = shared_from_this();
    for (;;) {
        std::string bytes;
        // The memory behind `data` is valid only until the next send call on the session, so the
        // frames are copied out. Gathering them also lets many small frames share one write.
        for (;;) {
            const std::uint8_t* data = nullptr;
            const ssize_t n = nghttp2_session_mem_send(session_, &data);
            if (n <= 0) break;
            bytes.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        }
        if (bytes.empty() || ended_) break;
        if (!co_await c_->stream->write(bytes)) {
            ended_ = true;
            boost::system::error_code ignored;
            // Ends the read that run() may be waiting in, so the connection closes without waiting
            // for the peer to speak.
            c_->stream->socket().cancel(ignored);
            break;
        }
    }
    writing_ = false;
    write_done_.fire();
}

void H2Conn::submit_head(std::int32_t id, H2Stream& st, unsigned status, const HttpHeaders& headers, bool with_body,
                         std::size_t length, bool has_length) {
    std::vector<std::string> names;
    // `nva` holds pointers into these strings. Without the room reserved up front, growth could
    // move them and leave earlier entries pointing at freed memory.
    names.reserve(headers.size() + 1);
    std::vector<nghttp2_nv> nva;
    nva.reserve(headers.size() + 2);
    const std::string code = std::to_string(status), length_text = std::to_string(length);
    auto add = [&nva](const std::string& n, const std::string& v) {
        nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                       reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    };
    static const std::string status_name = ":status", length_name = "content-length";
    add(status_name, code);
    bool length_given = false;
    for (const auto& [name, value] : headers) {
        // HTTP/2 requires lower-case field names, and both comparisons below rely on that form.
        names.push_back(ascii_lower(name));
        if (h2_hop_by_hop(names.back())) continue;
        length_given = length_given || names.back() == "content-length";
        add(names.back(), value);
    }
    if (has_length && !length_given) add(length_name, length_text);
    st.answered = true;
    if (!with_body) {
        st.eof = true;
        // With no provider nghttp2 ends the stream with the HEADERS frame. It copies the names and
        // values, so the local vectors may go after the call.
        nghttp2_submit_response(session_, id, nva.data(), nva.size(), nullptr);
        return;
    }
    nghttp2_data_provider provider{};
    provider.read_callback = read_body;
    nghttp2_submit_response(session_, id, nva.data(), nva.size(), &provider);
}

// A reply to HEAD keeps the length of the body it leaves out: a 1200-byte page gives
// content-length 1200 and no DATA, unless the handler set its own length. An empty body gives 0
// and ends with the head.
void H2Conn::submit(std::int32_t id, H2Stream& st, const HttpReply& reply, bool head_only) {
    if (reply.stream && !head_only) {
        submit_head(id, st, reply.status, reply.headers, true, 0, false);
        return;
    }
    const bool body = !head_only && !reply.body.empty();
    if (body) {
        st.out = reply.body;
        st.eof = true;
    }
    submit_head(id, st, reply.status, reply.headers, body, reply.body.size(), !reply.stream);
}

void H2Conn::more(std::int32_t id, H2Stream& st) {
    // A stream that is not deferred needs no resume: the library calls read_body() again by itself
    // and finds the new bytes then.
    if (!st.deferred || st.closed) return;
    st.deferred = false;
    nghttp2_session_resume_data(session_, id);
}

void H2Conn::reset(std::int32_t id, std::uint32_t code) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, code); }

// Moves the source's pieces into `out` one at a time until End, Abort or the close of the stream.
// The state is tested again after each wait, since the peer may have closed the stream while the
// source was working.
Task<void> H2Conn::pump(std::int32_t id, std::shared_ptr<H2Stream> st, std::shared_ptr<ReplyStream> source) {
    std::string piece;
    while (!st->closed && !ended_) {
        piece.clear();
        auto next = source->next(piece);
        const auto step = co_await std::move(next);
        if (st->closed || ended_) break;
        if (step == ReplyStream::Step::Abort) {
            // The peer sees the body break off instead of a normal end.
            reset(id, NGHTTP2_INTERNAL_ERROR);
            break;
        }
        if (step == ReplyStream::Step::End) st->eof = true;
        else st->out += piece;
        more(id, *st);
        co_await flush();
        if (st->eof) break;
        // Holds the source back as H2StreamOut::chunk() does, so a slow peer costs about 256 KiB
        // plus one piece for the stream.
        while (!st->closed && !ended_ && st->pending() > kH2PendingMost) {
            st->drained.reset();
            co_await st->drained.wait();
        }
    }
    co_await flush();
}

// The row's reply; nothing when the row waits on others and the stream went first.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): the row lives in the server's table, which outlives its connections
Task<std::optional<HttpReply>> H2Conn::answer(const HttpRoute& route, HttpRequest req, std::shared_ptr<H2Stream> st) {
    auto task = route.handler(std::move(req));
    if (!route.waits) co_return co_await std::move(task);
    auto gone = st->gone.wait();
    // Whichever finishes first cancels the other. Index 0 is the handler's reply; index 1 means
    // the stream closed while the row was still waiting.
    auto result = co_await (std::move(task) || std::move(gone));
    if (result.index() != 0) co_return std::nullopt;
    co_return std::get<0>(std::move(result));
}

Task<void> H2Conn::handle_request(std::int32_t id, std::shared_ptr<H2Stream> st) {
    auto self = shared_from_this();  // for the stream's writer
    // The request can be moved out because `dispatched` is set: the callbacks no longer add to it.
    HttpRequest req = std::move(st->req);
    const HttpServeOptions& o = server_->options;
    const bool head = o.get_answers_head && req.method == "HEAD";
    auto [refusal, route] = judge_request(*server_, req);
    if (!refusal && route->stream && req.method == "GET") {
        auto out = std::make_shared<H2StreamOut>(self, id, st);
        auto task = route->stream(std::move(req), out);
        co_await std::move(task);
        // A row that returns without ending its reply would leave the client waiting, so the
        // stream is reset. A reply that was ended is left to drain.
        if (!st->closed && (!st->answered || !st->eof)) reset(id, NGHTTP2_CANCEL);
        co_await flush();
        co_return;
    }
    std::optional<HttpReply> got = std::move(refusal);
    if (!got) {
        try {
            auto task = answer(*route, std::move(req), st);
            got = co_await std::move(task);
            if (!got) co_return;  // the stream went: the request is dropped unanswered
        } catch (const std::exception& e) {
            std::cerr << "[" << o.listener.name << "] request failed: " << e.what() << "\n";
        }
    }
    // The handler may have taken long: nothing is sent if the server is cutting, the stream has
    // closed or the connection has ended.
    if (handle_->cutting() || st->closed || ended_) co_return;
    if (!got) {
        // Still empty after an exception: the client gets an error on this stream, and the
        // connection's other requests go on.
        reset(id, NGHTTP2_INTERNAL_ERROR);
        co_await flush();
        co_return;
    }
    HttpReply reply = std::move(*got);
    reply = server_->finished(std::move(reply));
    submit(id, *st, reply, head);
    co_await flush();
    if (reply.stream && !head) {
        auto task = pump(id, st, reply.stream);
        co_await std::move(task);
    }
}

Task<void> H2Conn::run(std::chrono::steady_clock::time_point started) {
    auto self = shared_from_this();
    ConnStream& s = *c_->stream;
    s.expires_never();  // the idle timer keeps the deadline: a stream may last
    // The first deadline is what is left of the timeout: a start 3 seconds ago with 10 allowed
    // leaves 7. When the time has already passed, std::max turns the negative rest into 1 ms.
    const auto& o = server_->options;
    // The first request from the connection's start, as over HTTP/1.1.
    arm_idle(o.first_request_timeout ? std::max<std::chrono::steady_clock::duration>(
                                           started + *o.first_request_timeout - std::chrono::steady_clock::now(),
                                           std::chrono::milliseconds(1))
                                     : o.request_timeout);
    co_await flush();
    char buf[16384];
    while (!ended_) {
        const std::size_t n = co_await s.read_some(buf, sizeof buf);
        if (n == 0) break;
        // Runs the receive callbacks before it returns. A negative result, as after a refusal by
        // the ticket, ends the connection.
        const ssize_t used = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(buf), n);
        if (used < 0) break;
        // Taking the list whole means an id is started once. Its stream may be gone by now, since
        // a request and its reset can come in the same read.
        for (const auto id : std::exchange(ready_, {}))
            if (auto st = stream(id))
                server_->rt.spawn_on(c_->strand, o.listener.name + " stream",
                                     // The task holds the connection until it ends, wherever the reader is.
                                     [](std::shared_ptr<H2Conn> me, std::int32_t sid, std::shared_ptr<H2Stream> s2) -> Task<void> {
                                         auto task = me->handle_request(sid, std::move(s2));
                                         co_await std::move(task);
                                     }(self, id, st));
        co_await flush();
        // When the session wants neither, it is over, for instance after stream_ended() terminated
        // it and the last frames went out.
        if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
    }
    co_await flush();
    // `ended_` and each stream's `closed` are set before its signals fire, so the tasks they wake
    // see the end and stop instead of producing more.
    ended_ = true;
    idle_.cancel();
    for (auto& [id, st] : std::exchange(streams_, {})) {
        st->closed = true;
        st->gone.fire();
        st->drained.fire();
    }
    // Another task may be inside flush(), in which case the flush above returned at once; run()
    // stays until that write has finished.
    co_await write_done_.wait();
}

int h2_alpn_select(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen, void*) {
    // Length-prefixed names in the server's order of preference. Static, because the chosen name
    // may point into this array after the callback has returned.
    static const unsigned char ours[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
    unsigned char* chosen = nullptr;
    if (SSL_select_next_proto(&chosen, outlen, ours, sizeof ours, in, inlen) != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_NOACK;
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
}

}  // namespace

void offer_http2(boost::asio::ssl::context& tls) { SSL_CTX_set_alpn_select_cb(tls.native_handle(), h2_alpn_select, nullptr); }

Task<void> serve_http2(std::shared_ptr<const HttpServerCore> server, std::shared_ptr<ListenerHandle> handle, std::shared_ptr<Conn> c,
                       std::chrono::steady_clock::time_point started, std::shared_ptr<AdmissionTicket> ticket) {
    auto conn = std::make_shared<H2Conn>(std::move(server), std::move(handle), std::move(c), std::move(ticket));
    if (!conn->start()) {
        std::cerr << "[http] HTTP/2 session could not be made\n";
        co_return;
    }
    auto task = conn->run(started);
    co_await std::move(task);
}

}  // namespace ovik::core
