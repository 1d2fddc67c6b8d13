#include "platform/bridge_core.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/crypto.h>

#include "core/error.hpp"
#include "core/random.hpp"
#include "platform/bridge_file.hpp"
#include "platform/bridge_http.hpp"

namespace ovik::platform::bridge {

namespace net = boost::asio;
using tcp = net::ip::tcp;

std::string dump_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump_value(const ipc::OrderedJson& value) {
    return value.dump(-1, ' ', false, ipc::OrderedJson::error_handler_t::replace);
}

std::string event_frame(const std::string& name, const Json& payload) {
    return R"({"t":"event","name":)" + dump_json(name) + R"(,"payload":)" + dump_json(payload) + "}";
}

Core::Core(HeadlessOptions opts) : options(std::move(opts)), work_(net::make_work_guard(ioc)) {}

Core::~Core() = default;

void Core::start() {
    if (acceptor_) throw Error("the bridge is already started");
    boost::system::error_code ec;
    const auto address = net::ip::make_address(options.bind_address, ec);
    if (ec) throw Error("invalid bridge address " + options.bind_address);
    const tcp::endpoint endpoint(address, options.port);
    const std::string where = options.bind_address + ":" + std::to_string(options.port);

    tcp::acceptor acceptor(ioc);
    if (acceptor.open(endpoint.protocol(), ec); ec) throw Error("could not open the bridge socket: " + os_error_text(ec.value()));
    acceptor.set_option(net::socket_base::reuse_address(true), ec);
    if (acceptor.bind(endpoint, ec); ec) throw Error("could not bind the bridge to " + where + ": " + os_error_text(ec.value()));
    if (acceptor.listen(net::socket_base::max_listen_connections, ec); ec)
        throw Error("could not listen on " + where + ": " + os_error_text(ec.value()));
    port = acceptor.local_endpoint().port();
    acceptor_.emplace(std::move(acceptor));

    token = core::random_token(32);
    const std::string line = bridge_line(port, token);
    if (options.bridge_file) write_bridge_file(*options.bridge_file, line);
    if (options.print_bridge_line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    scheme_pool_ = std::make_unique<net::thread_pool>(std::max(1u, options.scheme_workers));
    accept();
}

void Core::accept() {
    acceptor_->async_accept([this](boost::system::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted || !acceptor_->is_open()) return;
        if (!ec) {
            serve_connection(*this, std::move(socket));
            accept();
            return;
        }
        // Out of descriptors and the like: try again shortly instead of spinning.
        std::cerr << "[bridge] accept failed: " << ec.message() << "\n";
        auto timer = std::make_shared<net::steady_timer>(ioc, std::chrono::milliseconds(100));
        timer->async_wait([this, timer](boost::system::error_code) { accept(); });
    });
}

int Core::run() {
    loop_thread_.store(std::this_thread::get_id());
    for (;;) {
        try {
            ioc.run();
            break;
        } catch (const std::exception& e) {
            // A failing handler must not take the event loop down with it.
            std::cerr << "[bridge] event-loop task failed: " << error_text(e) << "\n";
        }
    }
    loop_thread_.store(std::thread::id{});
    // Scheme handlers use the application's state, which may go as soon as run() returns:
    // let the running ones end and drop those still queued (their requests die with the loop).
    stop_scheme_pool();
    return exit_code_.load();
}

void Core::exit(int code) {
    exit_code_.store(code);
    ioc.stop();
}

void Core::stop_scheme_pool() {
    if (!scheme_pool_) return;
    scheme_pool_->stop();
    scheme_pool_->join();
    scheme_pool_.reset();
}

void Core::shutdown() {
    ioc.stop();
    stop_scheme_pool();
    if (acceptor_ && loop_thread_.load() == std::thread::id{}) {
        boost::system::error_code ec;
        acceptor_->close(ec);
    }
}

void Core::on_loop(std::function<void()> task) {
    if (on_loop_thread())
        task();
    else
        net::post(ioc, std::move(task));
}

void Core::later(std::function<void()> task) { net::post(ioc, std::move(task)); }

bool Core::authorized(std::string_view candidate) const {
    if (token.empty() || candidate.size() != token.size()) return false;
    return CRYPTO_memcmp(candidate.data(), token.data(), token.size()) == 0;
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
    listeners_.emplace(event, std::move(l));
}

InvokeHandler Core::invoke_handler() const {
    std::lock_guard lock(handlers_mutex_);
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
    const std::uint64_t id = next_peer_++;
    peers_.emplace(id, std::move(peer));
    return id;
}

void Core::remove_peer(std::uint64_t id) { peers_.erase(id); }

void Core::broadcast(Frame frame, std::optional<std::string> label) {
    on_loop([this, frame = std::move(frame), label = std::move(label)] {
        for (auto& [id, weak] : peers_) {
            auto peer = weak.lock();
            if (peer && (!label || peer->label() == *label)) peer->send(frame);
        }
    });
}

void Core::close_peers(const std::string& label) {
    on_loop([this, label] {
        std::vector<std::shared_ptr<IpcPeer>> doomed;
        for (auto& [id, weak] : peers_) {
            auto peer = weak.lock();
            if (peer && peer->label() == label) doomed.push_back(std::move(peer));
        }
        for (auto& peer : doomed) peer->close();
    });
}

std::uint64_t Core::park(std::shared_ptr<void> object) {
    const std::uint64_t id = next_parked_++;
    parked_.emplace(id, std::move(object));
    return id;
}

std::shared_ptr<void> Core::unpark(std::uint64_t id) {
    auto it = parked_.find(id);
    if (it == parked_.end()) return nullptr;
    auto object = std::move(it->second);
    parked_.erase(it);
    return object;
}

void Core::run_scheme_job(std::function<void()> job) {
    if (scheme_pool_) net::post(*scheme_pool_, std::move(job));
}

}  // namespace ovik::platform::bridge
