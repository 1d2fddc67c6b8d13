/*
 * Turns a FakeRelease into routes on the loopback HTTP server: publish() builds the release JSON
 * once, registers it under the API path, and registers a handler that streams the asset's body,
 * directly or behind a redirect. The handlers own copies of what they serve, so the caller's
 * release need not outlive the call. The mutex guards the request counter and the flag through
 * which release_body() lets a held download go on.
 */
#include "fakes/code_host.hpp"

#include <algorithm>
#include <cctype>
#include <span>

#include <nlohmann/json.hpp>

#include "core/sha256.hpp"

namespace ovik::fakes {
namespace {

// The API path, the download path and the engine_repo given to the client are all built from this,
// so they agree.
constexpr const char* kRepo = "owner/engine";

}  // namespace

std::string sha256_hex(const std::string& bytes) {
    return core::bytes_sha256_hex(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

FakeCodeHost::FakeCodeHost() = default;

core::CodeHost FakeCodeHost::endpoints() const {
    core::CodeHost h;
    h.api_base = server_.base_url();
    h.web_origin = server_.base_url();
    h.web_host = "127.0.0.1";
    h.api_host = "127.0.0.1";
    // The ".invalid" top-level name is reserved and does not resolve.
    h.user_content_domain = "usercontent.invalid";
    h.engine_repo = kRepo;
    h.secure_scheme = "http";
    return h;
}

// Tag and asset name go into the paths unescaped. The default release is found at
// "/owner/engine/releases/download/v1.98.1/koboldcpp-linux-x64-nocuda".
void FakeCodeHost::publish(const FakeRelease& r) {
    const std::string file_path = std::string("/") + kRepo + "/releases/download/" + r.tag + "/" + r.asset_name;
    const std::string served_path = "/files/" + r.asset_name;

    nlohmann::json asset = {{"name", r.asset_name}, {"browser_download_url", server_.url(file_path)}};
    std::string digest = sha256_hex(r.body);
    switch (r.digest) {
        case FakeRelease::Digest::Good: asset["digest"] = "sha256:" + digest; break;
        case FakeRelease::Digest::GoodUpperCase:
            std::transform(digest.begin(), digest.end(), digest.begin(),
                           [](unsigned char c) { return std::toupper(c); });
            asset["digest"] = "sha256:" + digest;
            break;
        // A well-formed digest of 64 digits, but of the body with one more byte.
        case FakeRelease::Digest::Wrong: asset["digest"] = "sha256:" + sha256_hex(r.body + "x"); break;
        // Still the SHA-256 digits; just the label names another algorithm.
        case FakeRelease::Digest::OtherAlgorithm: asset["digest"] = "sha512:" + digest; break;
        case FakeRelease::Digest::Missing: break;
    }
    if (r.state_size) asset["size"] = r.body.size();
    const nlohmann::json release = {{"tag_name", r.tag}, {"assets", nlohmann::json::array({asset})}};
    server_.route("GET", std::string("/repos/") + kRepo + "/releases/latest",
                  [text = release.dump()](const ReceivedRequest&, HttpReply& reply) {
                      reply.respond(200, text, {{"Content-Type", "application/json"}});
                  });

    auto serve_file = [this, r](const ReceivedRequest&, HttpReply& reply) {
        {
            std::lock_guard lock(mutex_);
            // Counted before the first byte is sent, so a download the client breaks off counts
            // too.
            ++file_requests_;
        }
        reply.start(200, {{"Content-Type", "application/octet-stream"}}, r.body.size());
        // Held, a body of 600000 bytes goes out as 262144 and 37856, then after the release as
        // 262144 and 37856 again. Not held, half is the whole size and the second loop has nothing
        // to do.
        const std::size_t half = r.hold_half_way ? r.body.size() / 2 : r.body.size();
        constexpr std::size_t kPiece = 256 * 1024;
        for (std::size_t off = 0; off < half; off += kPiece)
            if (!reply.write(std::string_view(r.body).substr(off, std::min(kPiece, half - off)))) return;
        if (r.hold_half_way) {
            std::unique_lock lock(mutex_);
            while (!released_) {
                // The lock is dropped during the sleep so that release_body() can set the flag.
                // Nothing resets that flag, so later held downloads run straight through.
                lock.unlock();
                if (!reply.sleep_for(std::chrono::milliseconds(10))) return;
                lock.lock();
            }
        }
        for (std::size_t off = half; off < r.body.size(); off += kPiece)
            if (!reply.write(std::string_view(r.body).substr(off, std::min(kPiece, r.body.size() - off)))) return;
        reply.finish();
    };

    switch (r.route) {
        case FakeRelease::Route::Direct: server_.route("GET", file_path, serve_file); break;
        case FakeRelease::Route::Redirect:
            server_.route("GET", file_path, [to = server_.url(served_path)](const ReceivedRequest&, HttpReply& reply) {
                reply.respond(302, "", {{"Location", to}});
            });
            server_.route("GET", served_path, serve_file);
            break;
        case FakeRelease::Route::RedirectElsewhere: {
            // The same server and port under another host name, so a client that compares hosts
            // sees a foreign one. The file is served there all the same, so following the redirect
            // shows in file_requests().
            const std::string to = "http://localhost:" + std::to_string(server_.port()) + served_path;
            server_.route("GET", file_path, [to](const ReceivedRequest&, HttpReply& reply) {
                reply.respond(302, "", {{"Location", to}});
            });
            server_.route("GET", served_path, serve_file);
            break;
        }
    }
}

void FakeCodeHost::fail_api(unsigned status) {
    server_.route("GET", std::string("/repos/") + kRepo + "/releases/latest",
                  [status](const ReceivedRequest&, HttpReply& reply) { reply.respond(status, "{}"); });
}

void FakeCodeHost::release_body() {
    std::lock_guard lock(mutex_);
    released_ = true;
}

std::size_t FakeCodeHost::file_requests() const {
    std::lock_guard lock(mutex_);
    return file_requests_;
}

}  // namespace ovik::fakes
