/*
 * Plays scripted answers on a loopback HTTP server and splits recorded multipart bodies into
 * parts. Routes are registered under the /api/v10 prefix, while scripts are keyed by method and
 * unprefixed path. A request picks its answer under m_; a delay is spent without the lock, so a
 * slow route does not hold up the others.
 */
#include "fakes/discord_rest.hpp"

namespace ovik::fakes {
namespace {

// Returns the text after the key, up to the closing quote if quoted, else up to a semicolon or
// line end, and "" if the key is absent. The first match counts, and "name=" also matches inside
// "filename=", so the name has to come first.
std::string header_param(std::string_view headers, std::string_view key) {
    const auto at = headers.find(key);
    if (at == std::string_view::npos) return "";
    auto rest = headers.substr(at + key.size());
    if (rest.starts_with("\"")) {
        rest.remove_prefix(1);
        return std::string(rest.substr(0, rest.find('"')));
    }
    return std::string(rest.substr(0, rest.find_first_of(";\r\n")));
}

}  // namespace

std::vector<MultipartPart> multipart_parts(const ReceivedRequest& request) {
    std::vector<MultipartPart> parts;
    const auto type = request.header("Content-Type").value_or("");
    const auto b = type.find("boundary=");
    if (!type.starts_with("multipart/form-data") || b == std::string::npos) return parts;
    std::string boundary = type.substr(b + 9);
    if (boundary.starts_with("\"")) boundary = boundary.substr(1, boundary.find('"', 1) - 1);
    const std::string delimiter = "--" + boundary;
    const std::string& body = request.body;
    std::size_t at = body.find(delimiter);
    while (at != std::string::npos) {
        at += delimiter.size();
        if (body.compare(at, 2, "--") == 0) break;
        at += 2;  // CRLF
        const auto head_end = body.find("\r\n\r\n", at);
        if (head_end == std::string::npos) break;
        const std::string_view head(body.data() + at, head_end - at);
        // The CRLF before a delimiter belongs to the delimiter, so it is kept out of the data. A
        // part with no delimiter after it is dropped.
        const auto next = body.find("\r\n" + delimiter, head_end + 4);
        if (next == std::string::npos) break;
        MultipartPart p;
        p.name = header_param(head, "name=");
        p.filename = header_param(head, "filename=");
        if (auto t = head.find("Content-Type: "); t != std::string_view::npos)
            p.type = std::string(head.substr(t + 14, head.find("\r\n", t) - t - 14));
        p.data = body.substr(head_end + 4, next - head_end - 4);
        parts.push_back(std::move(p));
        // Skips that CRLF, leaving at on the dashes, as the first find did.
        at = next + 2;
    }
    return parts;
}

DiscordRest::DiscordRest() = default;

void DiscordRest::route(const std::string& method, const std::string& path, std::vector<RestAnswer> answers) {
    {
        std::lock_guard lock(m_);
        // Routing the same method and path again replaces the script and restarts it at its first
        // answer.
        scripts_[{method, path}] = Script{std::move(answers), 0};
    }
    server_.route(method, "/api/v10" + path, [this, key = std::make_pair(method, path)](const ReceivedRequest&, HttpReply& reply) {
        RestAnswer a;
        {
            std::lock_guard lock(m_);
            Script& s = scripts_[key];
            if (s.answers.empty()) {
                reply.respond(404, R"({"message":"Unknown","code":0})", {{"Content-Type", "application/json"}});
                return;
            }
            // With two answers, requests get index 0, 1, 1, 1 and so on. The empty check above
            // keeps size() - 1 from wrapping.
            a = s.answers[std::min(s.next, s.answers.size() - 1)];
            ++s.next;
        }
        if (a.delay.count() > 0 && !reply.sleep_for(a.delay)) return;
        Headers headers;
        // An empty type, as RestAnswer::empty sets, adds no Content-Type here.
        if (!a.type.empty()) headers.emplace_back("Content-Type", a.type);
        reply.respond(a.status, a.body, headers);
    });
}

void DiscordRest::redirect(const std::string& method, const std::string& path, const std::string& location) {
    server_.route(method, "/api/v10" + path, [location](const ReceivedRequest&, HttpReply& reply) {
        reply.respond(302, "", {{"Location", location}});
    });
}

std::vector<ReceivedRequest> DiscordRest::requests_to(const std::string& path) const {
    std::vector<ReceivedRequest> out;
    for (auto& r : server_.requests())
        if (r.path == "/api/v10" + path) out.push_back(r);
    return out;
}

}  // namespace ovik::fakes
