#include "platform/single_instance.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <thread>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "platform/instance_lock.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Local = asio::local::stream_protocol;

namespace ovik::platform {
namespace {

constexpr std::size_t kMaxMessage = 1024 * 1024;
constexpr auto kPeerDeadline = std::chrono::seconds(5);
constexpr std::string_view kAck = "ok\n";

bool same_user(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::getuid();
}

}  // namespace

fs::path handover_socket_path(const fs::path& data_dir) {
    fs::path lock = instance_lock_path(data_dir);
    fs::path folder = lock;
    folder.replace_extension(".d");
    return folder / "handover.sock";
}

struct HandoverServer::Impl : std::enable_shared_from_this<Impl> {
    core::Runtime& runtime;
    Local::acceptor acceptor;
    std::function<void(LaunchHandover)> on_launch;
    std::optional<core::CancelOnStop> stop_accepting;

    Impl(core::Runtime& rt, std::function<void(LaunchHandover)> cb)
        : runtime(rt), acceptor(rt.make_strand()), on_launch(std::move(cb)) {}

    core::Task<void> accept_loop() {
        auto self = shared_from_this();
        for (;;) {
            boost::system::error_code ec;
            Local::socket peer = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
            if (ec) continue;
            if (!same_user(peer.native_handle())) continue;  // closed unanswered
            auto executor = peer.get_executor();
            runtime.spawn_on(executor, "launch hand-over", serve(std::move(peer)));
        }
    }

    core::Task<void> serve(Local::socket accepted) {
        auto self = shared_from_this();
        // Shared with the two ways of ending it early, which may run after this frame has gone.
        auto peer = std::make_shared<Local::socket>(std::move(accepted));
        auto deadline = std::make_shared<asio::steady_timer>(peer->get_executor(), kPeerDeadline);
        deadline->async_wait([peer](boost::system::error_code ec) {
            if (!ec) peer->close(ec);
        });
        core::CancelOnStop stop(runtime.stop_token(), peer->get_executor(), [peer] {
            boost::system::error_code ignored;
            peer->close(ignored);
        });
        std::string text;
        char buf[16384];
        for (;;) {
            boost::system::error_code ec;
            const std::size_t n = co_await peer->async_read_some(asio::buffer(buf), asio::redirect_error(asio::use_awaitable, ec));
            text.append(buf, n);
            if (text.size() > kMaxMessage) co_return;
            if (ec == asio::error::eof) break;
            if (ec) co_return;
        }
        auto launch = parse(text);
        if (!launch) co_return;
        boost::system::error_code ec;
        co_await asio::async_write(*peer, asio::buffer(kAck.data(), kAck.size()), asio::redirect_error(asio::use_awaitable, ec));
        deadline->cancel();
        if (!ec && on_launch) on_launch(std::move(*launch));
    }
};

HandoverServer::HandoverServer(core::Runtime& runtime, const fs::path& socket_path,
                               std::function<void(LaunchHandover)> on_launch)
    : impl_(std::make_shared<Impl>(runtime, std::move(on_launch))) {
    std::error_code fec;
    fs::create_directories(socket_path.parent_path(), fec);
    if (fec) throw Error(os_error_text(fec));
    if (::chmod(socket_path.parent_path().c_str(), 0700) != 0) throw_os_error(errno);
    fs::remove(socket_path, fec);
    boost::system::error_code ec;
    impl_->acceptor.open(Local(), ec);
    // Narrowed right after bind; until then the 0700 folder keeps everyone else out.
    if (!ec) impl_->acceptor.bind(Local::endpoint(socket_path.string()), ec);
    if (ec) throw Error(ec.message());
    if (::chmod(socket_path.c_str(), 0600) != 0) throw_os_error(errno);
    impl_->acceptor.listen(16, ec);
    if (ec) throw Error(ec.message());
    // Weak: the listener holds this callback, so a strong hold would keep it alive for ever.
    impl_->stop_accepting.emplace(runtime.accept_token(), impl_->acceptor.get_executor(),
                                  [weak = std::weak_ptr<Impl>(impl_)] {
                                      boost::system::error_code ignored;
                                      if (auto impl = weak.lock()) impl->acceptor.close(ignored);
                                  });
    runtime.spawn_on(impl_->acceptor.get_executor(), "launch hand-over listener", impl_->accept_loop());
}

HandoverServer::~HandoverServer() {
    asio::post(impl_->acceptor.get_executor(), [impl = impl_] {
        boost::system::error_code ignored;
        impl->acceptor.close(ignored);
    });
}

std::optional<LaunchHandover> HandoverServer::parse(std::string_view text) {
    nlohmann::json doc;
    try {
        doc = core::json_read_strict(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!doc.is_object() || doc.size() != 2) return std::nullopt;
    auto argv = doc.find("argv");
    auto cwd = doc.find("cwd");
    if (argv == doc.end() || !argv->is_array() || cwd == doc.end() || !cwd->is_string()) return std::nullopt;
    LaunchHandover out;
    for (const auto& a : *argv) {
        if (!a.is_string()) return std::nullopt;
        out.argv.push_back(a.get<std::string>());
    }
    out.cwd = cwd->get<std::string>();
    return out;
}

bool hand_over(const fs::path& socket_path, const LaunchHandover& launch, std::chrono::milliseconds timeout) {
    const std::string message = nlohmann::json{{"argv", launch.argv}, {"cwd", launch.cwd}}.dump(
        -1, ' ', false, nlohmann::json::error_handler_t::replace);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_path.string().size() >= sizeof addr.sun_path) return false;
    std::strcpy(addr.sun_path, socket_path.c_str());
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto left_ms = [&] {
        return static_cast<int>(std::max<long long>(
            0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
    };
    int fd = -1;
    // Before the event loop exists: a plain blocking client with a deadline.
    while (fd < 0) {
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return false;
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
        ::close(fd);
        fd = -1;
        if (left_ms() == 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    bool ok = false;
    std::size_t sent = 0;
    while (sent < message.size()) {
        const ssize_t n = ::send(fd, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    if (sent == message.size() && ::shutdown(fd, SHUT_WR) == 0) {
        std::string reply;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            const int r = ::poll(&p, 1, left_ms());
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            char buf[16];
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            reply.append(buf, static_cast<std::size_t>(n));
            if (reply.size() >= kAck.size()) break;
        }
        ok = reply.starts_with(kAck);
    }
    ::close(fd);
    return ok;
}

}  // namespace ovik::platform
