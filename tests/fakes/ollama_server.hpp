#pragma once
// A loopback stand-in for the user's Ollama: /api/version, /api/tags, /api/ps and /v1/models
// answer what the test set (404 until set), /api/generate records each body and answers the
// scripted status and body, and /api/pull streams a scripted answer: its pieces in order, then
// an end (finished, cut off, or held open until the client goes or the server stops).
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/http_server.hpp"

namespace ovik::fakes {

struct CannedAnswer {
    unsigned status = 200;
    std::string body;
};

struct PullPlan {
    unsigned status = 200;
    std::vector<std::string> pieces;  // written as they are, one write each
    enum class End { Finish, Cut, Hold } end = End::Finish;
    std::chrono::milliseconds pause{5};  // after each piece
};

class OllamaServer {
public:
    // On a free port, or on `port` (throws when it is taken).
    explicit OllamaServer(std::uint16_t port = 0);

    std::string root() const { return http_.base_url(); }
    std::uint16_t port() const { return http_.port(); }
    HttpServer& http() { return http_; }

    void set(const std::string& path, CannedAnswer answer);
    void set_generate(CannedAnswer answer);
    void set_pull(PullPlan plan);
    // Bodies /api/generate and /api/pull received, in order.
    std::vector<std::string> generate_bodies() const;
    std::vector<std::string> pull_bodies() const;
    // Waits until a held pull has started writing; false on time-out.
    bool wait_pull_started(std::chrono::milliseconds timeout);

    // A full answer set: version 0.12.3, two downloaded models, one loaded.
    void answer_everything();

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::pair<std::string, CannedAnswer>> canned_;
    CannedAnswer generate_;
    PullPlan pull_;
    std::vector<std::string> generate_bodies_, pull_bodies_;
    int pulls_started_ = 0;
    HttpServer http_;  // last: its threads stop before the members above go
};

// A loopback stand-in for LM Studio's server: the native listings /api/v1/models and
// /api/v0/models and the OpenAI-shaped /v1/models, each answering what the test set.
class LmStudioServer {
public:
    explicit LmStudioServer(std::uint16_t port = 0);
    std::string root() const { return http_.base_url(); }
    void set(const std::string& path, CannedAnswer answer);

private:
    mutable std::mutex m_;
    std::vector<std::pair<std::string, CannedAnswer>> canned_;
    HttpServer http_;
};

}  // namespace ovik::fakes
