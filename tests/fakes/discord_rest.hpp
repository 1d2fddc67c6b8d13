#pragma once
// A stand-in for Discord's REST API on the loopback HTTP fake: each route (method and exact
// path) answers from its own script, in order, the last answer repeated; a route without one
// answers 404. Every request is recorded, multipart parts readable one by one.
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/http_server.hpp"

namespace ovik::fakes {

struct RestAnswer {
    unsigned status = 200;
    std::string body;
    std::string type = "application/json";
    std::chrono::milliseconds delay{0};  // before answering

    RestAnswer after(std::chrono::milliseconds d) const {
        RestAnswer a = *this;
        a.delay = d;
        return a;
    }

    static RestAnswer json(const nlohmann::json& j, unsigned status = 200) { return {status, j.dump()}; }
    static RestAnswer empty(unsigned status = 204) { return {status, "", ""}; }
    static RestAnswer rate_limited(double retry_after) {
        return {429, nlohmann::json{{"retry_after", retry_after}, {"global", false}}.dump()};
    }
    static RestAnswer text(unsigned status, std::string body) { return {status, std::move(body), "text/html"}; }
};

struct MultipartPart {
    std::string name;
    std::string filename;
    std::string type;
    std::string data;
};

// The parts of a multipart/form-data request, in order (empty for any other body).
std::vector<MultipartPart> multipart_parts(const ReceivedRequest& request);

class DiscordRest {
public:
    DiscordRest();

    void route(const std::string& method, const std::string& path, std::vector<RestAnswer> answers);
    // A route that answers `status` with a Location header and never its target.
    void redirect(const std::string& method, const std::string& path, const std::string& location);

    std::string base() const { return server_.base_url() + "/api/v10"; }
    std::vector<ReceivedRequest> requests() const { return server_.requests(); }
    // The requests whose path is `path` (below the base).
    std::vector<ReceivedRequest> requests_to(const std::string& path) const;
    HttpServer& server() { return server_; }

private:
    struct Script {
        std::vector<RestAnswer> answers;
        std::size_t next = 0;
    };
    HttpServer server_;
    std::mutex m_;
    std::map<std::pair<std::string, std::string>, Script> scripts_;
};

}  // namespace ovik::fakes
