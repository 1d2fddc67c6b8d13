#pragma once
// The HTTP client of the engine and model downloads, a policy on the HTTP engine: a GET whose
// answer is handed over as soon as its head has arrived, with the body read piece by piece
// afterwards (awaited, holding no thread). Redirects are followed by hand, hop by hop, each
// only when the caller's rule admits the target.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/endpoints.hpp"
#include "core/http_engine.hpp"

namespace ovik::models {

// What download_to_file reads: a body that arrives in pieces.
class BodySource {
public:
    enum class Read { Piece, End, Failed };
    virtual ~BodySource() = default;
    // The declared Content-Length, when the answer has one.
    virtual std::optional<std::uint64_t> content_length() const = 0;
    // Waits for the next piece (replacing `piece`), the end of the body, or a failure.
    virtual core::Task<Read> next_piece(std::string& piece) = 0;
};

// One answer whose head has arrived; the transfer goes on while the body is read.
class HttpAnswer : public BodySource {
public:
    ~HttpAnswer() override;
    long status() const { return status_; }
    const std::string& url() const { return url_; }
    // The absolute target of a redirect answer, or empty.
    const std::string& location() const { return location_; }
    std::optional<std::uint64_t> content_length() const override { return length_; }
    core::Task<Read> next_piece(std::string& piece) override;
    // The whole body, at most `cap` bytes; nothing when reading fails or the body is larger.
    core::Task<std::optional<std::string>> read_all(std::size_t cap);

private:
    friend class DownloadClient;
    explicit HttpAnswer(std::unique_ptr<core::HttpExchange> exchange);
    std::unique_ptr<core::HttpExchange> x_;
    long status_ = 0;
    std::string url_;
    std::string location_;
    std::optional<std::uint64_t> length_;
};

// Why a request got no answer. `connect` is set when no connection could be made at all
// (the name did not resolve, the connection was refused or could not be set up).
struct SendFailure {
    bool connect = false;
    std::string text;
};

using RedirectCheck = std::function<bool(const std::string& url)>;

struct DownloadClientOptions {
    std::chrono::seconds connect_timeout{30};
    // A read that waits this long without data fails.
    std::chrono::seconds read_idle_timeout{60};
    // Redirects followed in a row, at most.
    int max_redirects = 10;
};

class DownloadClient {
public:
    using Result = std::variant<std::unique_ptr<HttpAnswer>, SendFailure>;

    DownloadClient(core::HttpEngine& engine, RedirectCheck check, DownloadClientOptions options = {});
    // GET `url` with the extra header lines ("name: value"). A redirect that is not followed
    // (rule refuses, too many hops, no Location) is itself the answer.
    core::Task<Result> get(std::string url, std::vector<std::string> headers = {}) const;

private:
    core::Task<Result> get_one(std::string url, std::vector<std::string> headers) const;
    core::HttpEngine* engine_;
    RedirectCheck check_;
    DownloadClientOptions options_;
};

// The download client, or the HTTP library's failure text when it cannot be set up.
DownloadClient download_client(core::HttpEngine& engine, RedirectCheck check, DownloadClientOptions options = {});

// https on the code host's web or API host, or below its user-content domain.
bool redirect_allowed_code_host(const core::CodeHost& host, const std::string& url);
// Any host over the hub's secure scheme.
bool redirect_allowed_https(const core::ModelHub& hub, const std::string& url);

// Makes libcurl's process-wide set-up happen once.
void curl_global_once();

}  // namespace ovik::models
