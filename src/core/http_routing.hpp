#pragma once
// One server's options and rows as every connection of it sees them, whatever the protocol
// version, and the judgement of a request before its handler runs.
#include <optional>
#include <string>
#include <vector>

#include "core/http_serve.hpp"

namespace ovik::core {

struct HttpServerCore {
    HttpServerCore(Runtime& r, HttpServeOptions o, std::vector<HttpRoute> rows)
        : rt(r), options(std::move(o)), routes(std::move(rows)) {}
    Runtime& rt;  // outlives every server
    HttpServeOptions options;
    std::vector<HttpRoute> routes;

    // The reply with the server's finishing touch (headers every reply carries).
    HttpReply finished(HttpReply r) const;
    // The Allow text of a row's path.
    std::string allow_of(const HttpRoute& route) const;
};

struct HttpJudged {
    std::optional<HttpReply> refusal;  // set: this goes out instead of the handler's reply
    const HttpRoute* route = nullptr;  // the row, when not refused
};

// The server's guard, the row of the path, its method, the body cap, the row's input checks
// (when the body is read with the head) and its guard, in that order. HEAD counts as GET
// where the server lets GET rows answer it.
HttpJudged judge_request(const HttpServerCore& server, const HttpRequest& req);

}  // namespace ovik::core
