/*
 * Runs the shared centre of the bridge: it opens the listening socket, routes events and frames
 * between the application and the connections, and limits how many scheme jobs run at once.
 * Separate mutexes guard the exit state, the scheme queue, the handlers and the peer lists;
 * handlers and peers are copied out under their lock and called after it is released. The thread
 * in run() sleeps until exit(), then waits for the running scheme jobs. shutdown() also calls
 * exit(), drops the handlers and closes the listener and the web views.
 */
#include "platform/bridge_core.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <iostream>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include "core/crypto.hpp"
#include "core/error.hpp"
#include "core/random.hpp"
#include "platform/bridge_file.hpp"
#include "platform/bridge_http.hpp"
#include "platform/mcp_gate.hpp"

namespace ovik::platform::bridge {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Compact, on one line. Bytes that are not valid UTF-8 are replaced, since the default handler
// would throw on them.
std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump_value(const ipc::OrderedJson& value) {
    return value.dump(-1, ' ', false, ipc::OrderedJson::error_handler_t::replace);
}

std::string event_frame(const std::string& name, const ipc::EventPayload& payload) {
    // Joined by hand so the payload keeps its member order: name ping with payload 1 gives
    // {"t":"event","name":"ping","payload":1}.
    return R"({"t":"event","name":)" + dump_json(name) + R"(,"payload":)" + dump_value(payload) + "}";
}

namespace {

// Collects the live peers that match and skips expired ones. The returned shared_ptrs keep them
// alive once the lock is gone. The predicate runs under the lock, so it must not call anything
// that takes the same mutex.
template <class Pred>
std::vector<std::shared_ptr<IpcPeer>> peers_where(std::mutex& m, const std::map<std::uint64_t, std::weak_ptr<IpcPeer>>& peers, Pred pred) {
    std::vector<std::shared_ptr<IpcPeer>> out;
    std::lock_guard lock(m);
    for (const auto& [id, weak] : peers) {
        auto peer = weak.lock();
        if (peer && pred(*peer)) out.push_back(std::move(peer));
    }
    return out;
}

}  // namespace

Core::Core(HeadlessOptions opts, core::Runtime& rt)
    : options(std::move(opts)), runtime(rt), strand_(rt.make_strand()) {}

Core::~Core() = default;

// A throw before the listener is stored leaves listener_ empty and closes the local acceptor, so
// start() can be tried again.
void Core::start() {
    if (listener_) throw Error("the bridge is already started");
    boost::system::error_code ec;
    const auto address = net::ip::make_address(options.bind_address, ec);
    if (ec) throw Error("invalid bridge address " + options.bind_address);
    const tcp::endpoint endpoint(address, options.port);
    const std::string where = options.bind_address + ":" + std::to_string(options.port);

    tcp::acceptor acceptor(strand_);
    if (acceptor.open(endpoint.protocol(), ec); ec) throw Error("could not open the bridge socket: " + os_error_text(ec.value()));
    // A failure here is ignored: bind overwrites ec, and its own result decides.
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (acceptor.bind(endpoint, ec); ec) throw Error("could not bind the bridge to " + where + ": " + os_error_text(ec.value()));
    if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec)
        throw Error("could not listen on " + where + ": " + os_error_text(ec.value()));
    // Read back from the socket, because a requested port of 0 lets the system choose one; the
    // bridge line must carry the real number.
    port = acceptor.local_endpoint().port();

    token = core::random_token(32);
    const std::string line = bridge_line(port, token);
    // Announced only after listen() succeeded, so a client that reads the line and connects at
    // once is queued by the system until accepting begins.
    if (options.bridge_file) write_bridge_file(*options.bridge_file, line);
    if (options.print_bridge_line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        // Without the flush, a reader on a pipe might not see the line until the buffer fills.
        std::fflush(stdout);
    }
    // The runtime's first shutdown step: no new connection is taken.
    on_stop_accepting_.emplace(runtime.accept_token(), [weak = weak_from_this()] {
        // The weak pointer keeps this callback, a member of the core, from holding the core alive.
        if (auto self = weak.lock()) self->close_acceptor();
    });
    listener_ = serve_bridge(shared_from_this(), std::move(acceptor));
    if (options.account_gated) bridge_set_active(true);
}

// Connections still open when the listener closes get this long to finish (the page's own
// close, a last answer) before they are cut.
constexpr auto kCloseGrace = std::chrono::seconds(2);

void Core::close_acceptor() {
    // Closed before this returns, so the port is free again, unless this runs on the loop
    // (which must not wait on itself).
    if (!listener_) return;
    // Can run twice, from the stop callback and from shutdown(), because listener_ stays set; the
    // handle has to accept a repeated call.
    listener_->shutdown(kCloseGrace);
    // A stopped loop is not waited for either, as it would no longer run the work that finishes
    // the close.
    if (!runtime.on_io_thread() && !runtime.io_context().stopped()) listener_->wait_listener_closed();
}

int Core::run() {
    {
        std::unique_lock lock(exit_mutex_);
        exit_cv_.wait(lock, [this] { return exited_; });
    }
    // Scheme handlers use the application's state, which may go as soon as run() returns:
    // let the running ones end and drop those still queued (their requests get no answer).
    close_schemes();
    std::unique_lock lock(scheme_mutex_);
    scheme_idle_.wait(lock, [this] { return scheme_running_ == 0; });
    // Taken with scheme_mutex_ still held, so nothing may lock scheme_mutex_ while holding
    // exit_mutex_.
    std::lock_guard exit_lock(exit_mutex_);
    return exit_code_;
}

void Core::exit(int code) {
    std::lock_guard lock(exit_mutex_);
    // The first code wins: after exit(3), a later exit(0) still makes run() return 3.
    if (!exited_) exit_code_ = code;
    exited_ = true;
    exit_cv_.notify_all();
}

void Core::shutdown() {
    exit(0);  // keeps the code of an earlier exit()
    if (options.account_gated) bridge_set_active(false);
    // Destroying the callback waits for one running on another thread, so it cannot overlap the
    // steps below.
    on_stop_accepting_.reset();
    {
        std::lock_guard lock(handlers_mutex_);
        invoke_ = nullptr;
        window_events_ = nullptr;
        schemes_.clear();
        listeners_.clear();
    }
    close_schemes();
    close_acceptor();
    // Closed from a copy of the list, so a peer that removes itself during close() does not meet a
    // held lock.
    for (auto& peer : peers_where(peers_mutex_, peers_, [](const IpcPeer&) { return true; })) peer->close();
    std::lock_guard lock(peers_mutex_);
    parked_.clear();
}

void Core::on_loop(std::function<void()> task) { net::dispatch(strand_, std::move(task)); }

void Core::later(std::function<void()> task) { net::post(strand_, std::move(task)); }

bool Core::authorized(std::string_view candidate) const {
    // Before start() the token is empty; without the first test an empty candidate would equal it.
    return !token.empty() && core::same_secret(candidate, token);
}

void Core::set_invoke_handler(InvokeHandler h) {
    std::lock_guard lock(handlers_mutex_);
    invoke_ = std::move(h);
}

void Core::set_window_event_handler(WindowEventHandler h) {
    std::lock_guard lock(handlers_mutex_);
    window_events_ = std::move(h);
}

void Core::register_scheme(const std::string& scheme, SchemeHandler h) {
    std::lock_guard lock(handlers_mutex_);
    schemes_[scheme] = std::move(h);
}

void Core::listen(const std::string& event, EventListener l) {
    std::lock_guard lock(handlers_mutex_);
    // Listeners add up and run in the order they were registered, whereas a second handler for the
    // same scheme replaces the first.
    listeners_.emplace(event, std::move(l));
}

InvokeHandler Core::invoke_handler() const {
    std::lock_guard lock(handlers_mutex_);
    // A copy, so the caller can run it without the lock and shutdown() can clear the member
    // meanwhile.
    return invoke_;
}

std::optional<SchemeHandler> Core::scheme(const std::string& name) const {
    std::lock_guard lock(handlers_mutex_);
    auto it = schemes_.find(name);
    if (it == schemes_.end()) return std::nullopt;
    return it->second;
}

void Core::deliver_window_event(const WindowEvent& ev) {
    WindowEventHandler handler;
    {
        std::lock_guard lock(handlers_mutex_);
        // Copied so the handler runs unlocked and may itself call the functions that set or read
        // handlers.
        handler = window_events_;
    }
    if (!handler) return;
    try {
        handler(ev);
    } catch (const std::exception& e) {
        std::cerr << "[bridge] window event " << ev.kind << " of " << ev.label << " failed: " << error_text(e) << "\n";
    }
}

void Core::deliver_shell_event(const std::string& name, const Json& payload) {
    std::vector<EventListener> targets;
    {
        std::lock_guard lock(handlers_mutex_);
        auto [first, last] = listeners_.equal_range(name);
        for (auto it = first; it != last; ++it) targets.push_back(it->second);
    }
    for (auto& listener : targets) {
        // Caught per listener, so one that throws does not keep the rest from hearing the event.
        try {
            listener(payload);
        } catch (const std::exception& e) {
            std::cerr << "[bridge] listener of " << name << " failed: " << error_text(e) << "\n";
        }
    }
}

void Core::raise_window_event(WindowEvent ev) {
    later([this, ev = std::move(ev)] { deliver_window_event(ev); });
}

std::uint64_t Core::add_peer(std::weak_ptr<IpcPeer> peer) {
    std::lock_guard lock(peers_mutex_);
    // Web views and platform connections draw from the same counter, so an id is never used in
    // both maps.
    const std::uint64_t id = next_peer_++;
    peers_.emplace(id, std::move(peer));
    return id;
}

void Core::remove_peer(std::uint64_t id) {
    std::lock_guard lock(peers_mutex_);
    peers_.erase(id);
}

void Core::broadcast(Frame frame, std::optional<std::string> label) {
    // Straight to each connection's strand, so an event keeps its place among the answers the
    // same thread sends.
    for (auto& peer : peers_where(peers_mutex_, peers_, [&](const IpcPeer& p) { return !label || p.label() == *label; }))
        peer->send(frame);
}

void Core::close_peers(const std::string& label) {
    for (auto& peer : peers_where(peers_mutex_, peers_, [&](const IpcPeer& p) { return p.label() == label; })) peer->close();
}

std::uint64_t Core::add_platform_peer(std::weak_ptr<IpcPeer> peer) {
    std::lock_guard lock(peers_mutex_);
    const std::uint64_t id = next_peer_++;
    platform_peers_.emplace(id, std::move(peer));
    return id;
}

void Core::remove_platform_peer(std::uint64_t id) {
    std::lock_guard lock(peers_mutex_);
    platform_peers_.erase(id);
}

std::size_t Core::send_platform(Frame frame) {
    auto targets = peers_where(peers_mutex_, platform_peers_, [](const IpcPeer&) { return true; });
    for (auto& peer : targets) peer->send(frame);
    // Counts the live connections the frame was handed to, not confirmed deliveries. The dialog
    // broker takes 0 as nobody to ask.
    return targets.size();
}

std::uint64_t Core::park(std::shared_ptr<void> object) {
    std::lock_guard lock(peers_mutex_);
    const std::uint64_t id = next_parked_++;
    parked_.emplace(id, std::move(object));
    return id;
}

std::shared_ptr<void> Core::unpark(std::uint64_t id) {
    std::lock_guard lock(peers_mutex_);
    auto it = parked_.find(id);
    if (it == parked_.end()) return nullptr;
    // Ownership moves to the caller and the entry goes, so each id works once; a second unpark()
    // gets nullptr.
    auto object = std::move(it->second);
    parked_.erase(it);
    return object;
}

void Core::close_schemes() {
    std::lock_guard lock(scheme_mutex_);
    // The flag and the clearing share one lock, so no job can slip into the queue afterwards.
    scheme_closed_ = true;
    scheme_queue_.clear();
}

void Core::run_scheme_job(std::function<void()> job) {
    std::lock_guard lock(scheme_mutex_);
    if (scheme_closed_) return;
    // A setting of 0 still allows one job; otherwise each job would be queued with none running to
    // start it. With 2 workers, a third job waits until one of the two ends.
    if (scheme_running_ >= std::max(1u, options.scheme_workers)) {
        scheme_queue_.push_back(std::move(job));
        return;
    }
    start_scheme_job(std::move(job));
}

void Core::start_scheme_job(std::function<void()> job) {
    // Counted before the job is posted, so the limit holds even while the pool has not begun it.
    ++scheme_running_;
    runtime.post_blocking([self = shared_from_this(), job = std::move(job)] {
        // The exception stops here so that scheme_job_done() still runs. A missed decrement would
        // use up a worker slot for good and leave run() waiting forever.
        try {
            job();
        } catch (const std::exception& e) {
            std::cerr << "[bridge] scheme job failed: " << error_text(e) << "\n";
        }
        self->scheme_job_done();
    });
}

void Core::scheme_job_done() {
    std::lock_guard lock(scheme_mutex_);
    --scheme_running_;
    // The freed slot goes to the oldest queued job, which raises the count again before the idle
    // test below. With one worker the count goes 1, 0, 1 under the lock, and run() is not woken
    // early.
    if (!scheme_closed_ && !scheme_queue_.empty()) {
        auto next = std::move(scheme_queue_.front());
        scheme_queue_.pop_front();
        start_scheme_job(std::move(next));
    }
    if (scheme_running_ == 0) scheme_idle_.notify_all();
}

}  // namespace ovik::platform::bridge
