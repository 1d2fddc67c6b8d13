#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (a free port) for tests. It routes by method and path,
// records every request it receives, and lets a handler stream a body as slowly as it likes.
// Each connection is served on its own thread; the destructor ends them all.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ovik::fakes {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The name of every thread the fake runs (as /proc/self/task/*/comm shows it).
inline constexpr const char* kFakeThreadName = "fake-http";

struct ReceivedRequest {
    std::string method;
    std::string target;  // as sent: path and query
    std::string path;    // the target without its query
    std::string query;   // after the '?', or empty
    Headers headers;
    std::string body;

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

// The answer to one request. A handler calls respond() once, or start() and then write() as
// often as it likes; a started body that the handler leaves open is finished for it.
class HttpReply {
public:
    struct Impl;
    explicit HttpReply(Impl& impl) : impl_(impl) {}

    void respond(unsigned status, std::string body = {}, const Headers& headers = {});
    // Starts a streamed body: chunked, or raw bytes after a Content-Length when one is given (a
    // body left shorter than that ends with the connection: a cut-off body).
    void start(unsigned status, const Headers& headers = {}, std::optional<std::size_t> content_length = {});
    // False once the client has gone or the server is stopping.
    bool write(std::string_view data);
    void finish();
    // Drops the connection without ending the response (a body cut short).
    void abort();
    // Sends `bytes` as they are in place of a response (a head no well-behaved server would
    // write, say), then closes the connection.
    void raw(std::string_view bytes);
    // Waits, but no longer than until the server stops; false when it stopped.
    bool sleep_for(std::chrono::milliseconds d);

private:
    Impl& impl_;
};

using Handler = std::function<void(const ReceivedRequest&, HttpReply&)>;

class HttpServer {
public:
    HttpServer();  // listening once constructed
    // On that port of 127.0.0.1 (a real service's); throws when it is taken.
    explicit HttpServer(std::uint16_t port);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // `method` "*" takes every method; a `path` ending in '*' takes every path it begins. A
    // request without a route is answered 404.
    void route(std::string method, std::string path, Handler handler);

    std::uint16_t port() const;
    std::string base_url() const;  // "http://127.0.0.1:PORT"
    std::string url(std::string_view path) const { return base_url() + std::string(path); }

    std::vector<ReceivedRequest> requests() const;

    // Closes the listener and every connection, waking sleeping handlers; idempotent.
    void stop();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace ovik::fakes
