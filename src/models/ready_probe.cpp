#include "models/ready_probe.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "core/app_version.hpp"
#include "models/download_client.hpp"

namespace ovik::models {
namespace {

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

// A listener on 127.0.0.1:port; the port it got, or nothing.
std::optional<std::uint16_t> try_listen(std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::optional<std::uint16_t> got;
    socklen_t len = sizeof addr;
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

bool models_route_answers(std::uint16_t port, std::chrono::milliseconds timeout) {
    curl_global_once();
    CURL* e = curl_easy_init();
    if (!e) return false;
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/v1/models";
    const std::string agent = "qel-vode/" + core::app_version();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    curl_easy_setopt(e, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &discard_body);
    long status = 0;
    const bool sent = curl_easy_perform(e) == CURLE_OK;
    if (sent) curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_cleanup(e);
    return sent && status >= 200 && status <= 299;
}

}  // namespace ovik::models
