/*
 * Finds a free loopback port for a server and asks that server whether its API answers. Picking
 * binds a short-lived listener; the preferred port is tried first, then one the system chooses.
 * The readiness check makes a single request and does not retry, so waiting for a slow start is up
 * to the caller.
 */
#include "models/ready_probe.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "core/app_version.hpp"

namespace ovik::models {
namespace {

// A listener on 127.0.0.1:port; the port it got, or nothing.
std::optional<std::uint16_t> try_listen(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    // Without this option, connections of an earlier server still in TIME_WAIT could make the bind
    // fail.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::optional<std::uint16_t> got;
    socklen_t len = sizeof addr;
    // getsockname writes the bound address back into addr; with port 0 that is where the assigned
    // port comes from.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        got = ntohs(addr.sin_port);
    ::close(fd);
    return got;
}

}  // namespace

std::optional<std::uint16_t> koboldcpp_port_pick(std::uint16_t preferred) {
    if (preferred != 0)
        if (auto p = try_listen(preferred)) return p;
    return try_listen(0);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): engine outlives the runtime's tasks
core::Task<bool> models_route_answers(core::HttpEngine& engine, std::uint16_t port, std::chrono::milliseconds timeout) {
    core::HttpSpec spec;
    spec.url = "http://127.0.0.1:" + std::to_string(port) + "/v1/models";
    spec.user_agent = "qel-vode/" + core::app_version();
    spec.no_proxy = true;
    spec.total_timeout = timeout;
    core::HttpExchange exchange(engine, std::move(spec));
    if (co_await exchange.head() != core::HttpExchange::Step::Ready) co_return false;
    // The body is read to its end, so the answer counts only once it has fully arrived.
    std::string piece;
    core::HttpExchange::Step step;
    do {
        step = co_await exchange.next_piece(piece);
    } while (step == core::HttpExchange::Step::Piece);
    // A body cut short gives false even after a 200, and so does a complete 404 or 503.
    co_return step == core::HttpExchange::Step::End && exchange.status() >= 200 && exchange.status() <= 299;
}

}  // namespace ovik::models
