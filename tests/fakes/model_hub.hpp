#pragma once
// A loopback model hub: files served at "/{repo}/resolve/main/{path}" (the path as sent,
// percent-encoded), each with its Content-Length; any other path is answered 404.
#include <cstdint>
#include <string>
#include <vector>

#include "fakes/http_server.hpp"

namespace ovik::fakes {

class FakeModelHub {
public:
    FakeModelHub() = default;

    // The base address, ending in "/".
    std::string base() const { return server_.base_url() + "/"; }
    // Serves `bytes` for the file `encoded_path` of `repo`.
    void add_file(const std::string& repo, const std::string& encoded_path, std::string bytes);
    // Paths requested so far, in order.
    std::vector<std::string> requested() const;
    HttpServer& server() { return server_; }

private:
    HttpServer server_;
};

// A base address on 127.0.0.1 where nothing listens (connections are refused).
std::string unreachable_base();

}  // namespace ovik::fakes
