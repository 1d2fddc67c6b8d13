#pragma once
// A loopback code host: the release API ("/repos/{repo}/releases/latest") and the release
// files below "/{repo}/releases/download/{tag}/". A release's asset may carry a good, a wrong
// or no digest, may be reached through a redirect, and may hold its body back half way until
// the test lets it go.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "core/endpoints.hpp"
#include "fakes/http_server.hpp"

namespace ovik::fakes {

struct FakeRelease {
    enum class Digest { Good, GoodUpperCase, Wrong, Missing, OtherAlgorithm };
    std::string tag = "v1.98.1";
    std::string asset_name = "koboldcpp-linux-x64-nocuda";
    std::string body;
    Digest digest = Digest::Good;
    bool state_size = true;  // the asset's "size" member
    // Where the asset's download address leads: straight to the file, through a redirect the
    // client may follow (same host), or through one to a host it must refuse.
    enum class Route { Direct, Redirect, RedirectElsewhere };
    Route route = Route::Direct;
    bool hold_half_way = false;  // stop after half the body until release_body()
};

class FakeCodeHost {
public:
    FakeCodeHost();

    // Endpoints that point at this host (plain http, hosts "127.0.0.1").
    core::CodeHost endpoints() const;
    void publish(const FakeRelease& release);
    // Answers the release API with this status instead.
    void fail_api(unsigned status);
    void release_body();
    // Number of requests for the asset file (redirect hops not counted).
    std::size_t file_requests() const;
    HttpServer& server() { return server_; }

private:
    HttpServer server_;
    mutable std::mutex mutex_;
    bool released_ = false;
    std::size_t file_requests_ = 0;
};

// The SHA-256 of `bytes` as 64 lower-case hex digits.
std::string sha256_hex(const std::string& bytes);

}  // namespace ovik::fakes
