#pragma once
// A small HTTPS server on 127.0.0.1 for tests of TLS clients: its certificate is signed by a
// throw-away CA made at start (the client is given `ca_pem()`), each request is answered 200
// with a fixed body, and the Host header of every request is recorded. One thread serves the
// connections one at a time; the destructor ends it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ovik::fakes {

class HttpsServer {
public:
    // `names`: the DNS names or IP addresses the certificate holds.
    HttpsServer(const std::vector<std::string>& names, std::string body);
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    std::uint16_t port() const;
    const std::string& ca_pem() const;
    std::vector<std::string> hosts() const;  // the Host header of each request served

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace ovik::fakes
