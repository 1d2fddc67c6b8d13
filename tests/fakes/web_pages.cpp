/*
 * Registers canned answers on loopback servers: each constructor adds routes to its own
 * HttpServer, and the handlers keep no state between requests. The page routes try a fetcher's
 * handling of status, size, time and redirects; the search routes echo a request, fail, or return
 * bodies around 4 MiB. body_of() streams the 16 MiB pages in pieces, while the 4 MiB bodies are
 * built whole.
 */
#include "fakes/web_pages.hpp"

#include <nlohmann/json.hpp>

namespace ovik::fakes {
namespace {

constexpr std::size_t kSixteenMiB = 16u << 20;
constexpr std::size_t kFourMiB = 4u << 20;

const char* kArticle = R"(<!DOCTYPE html><html><head><title>Fox - Wiki</title><script>var x = 1;</script></head>
<body><nav><a href="/">Main page</a></nav>
<div id="content"><h1>Fox</h1>
<div class="mw-body-content"><div class="mw-content-ltr mw-parser-output" lang="en">
<div class="shortdescription">Small omnivore</div>
<table class="infobox"><tr><td>Kingdom</td><td>Animalia</td></tr></table>
<p>The <b>fox</b> is a small omnivore.<sup class="reference">[1]</sup></p>
<h2>Habitat<span class="mw-editsection">[edit]</span></h2>
<p>Foxes live on every continent &amp; adapt well.</p>
<div class="reflist"><ol><li>A source</li></ol></div>
</div></div></div>
<footer>Text is available under a licence.</footer></body></html>)";

void body_of(HttpReply& reply, std::size_t size) {
    reply.start(200, {{"Content-Type", "text/html"}});
    const std::string chunk(64 * 1024, 'a');
    std::string first = "<p>";
    reply.write(first);
    // The opening tag counts towards size: 16 MiB is 3 bytes, then 255 full chunks of 65,536 and a
    // last one of 65,533.
    std::size_t sent = first.size();
    while (sent < size) {
        const std::size_t n = std::min(chunk.size(), size - sent);
        // A write that returns false ends the body at once, without finish().
        if (!reply.write(std::string_view(chunk).substr(0, n))) return;
        sent += n;
    }
    reply.finish();
}

}  // namespace

// Must change together with kArticle: it keeps the paragraphs and "Habitat", drops the h1, the
// infobox, "[1]" and "[edit]", and has &amp; decoded.
const char* FakeWebPages::article_text() { return "The fox is a small omnivore.\nHabitat\nFoxes live on every continent & adapt well."; }

FakeWebPages::FakeWebPages() {
    server_.route("GET", "/wiki/Fox", [](const ReceivedRequest&, HttpReply& r) {
        r.respond(200, kArticle, {{"Content-Type", "text/html; charset=UTF-8"}});
    });
    server_.route("GET", "/missing", [](const ReceivedRequest&, HttpReply& r) { r.respond(404, "<p>no</p>"); });
    server_.route("GET", "/odd", [](const ReceivedRequest&, HttpReply& r) { r.respond(599, "<p>odd</p>"); });
    server_.route("GET", "/declared-huge", [](const ReceivedRequest&, HttpReply& r) {
        // Declares 16,777,217 bytes but writes only 20, so the declared length alone can tell a
        // client that the page is too big.
        r.start(200, {{"Content-Type", "text/html"}}, kSixteenMiB + 1);
        r.write("<p>only a little</p>");
        r.abort();
    });
    server_.route("GET", "/exact", [](const ReceivedRequest&, HttpReply& r) { body_of(r, kSixteenMiB); });
    server_.route("GET", "/over", [](const ReceivedRequest&, HttpReply& r) { body_of(r, kSixteenMiB + 1); });
    server_.route("GET", "/slow", [](const ReceivedRequest&, HttpReply& r) {
        r.start(200, {{"Content-Type", "text/html"}});
        r.write("<p>first words");
        // Status and first words are written before the wait, so a client's time limit has to
        // cover the body too.
        r.sleep_for(std::chrono::seconds(20));
        r.finish();
    });
    server_.route("GET", "/scripts-only", [](const ReceivedRequest&, HttpReply& r) {
        r.respond(200, "<script>a()</script><style>p{}</style><nav>menu</nav>");
    });
    // The handler holds this object's address and asks its server for the absolute URL per
    // request, so the object must stay where it was constructed.
    server_.route("GET", "/redirect", [this](const ReceivedRequest&, HttpReply& r) {
        r.respond(302, "", {{"Location", server_.url("/wiki/Fox")}});
    });
}

FakeSearchService::FakeSearchService() {
    server_.route("*", "/echo", [](const ReceivedRequest& req, HttpReply& r) {
        nlohmann::json headers = nlohmann::json::object();
        for (const auto& [k, v] : req.headers) headers[k] = v;
        // dump() throws on strings that are not valid UTF-8, so a request to be echoed must be
        // UTF-8 throughout.
        r.respond(200, nlohmann::json{{"method", req.method}, {"headers", headers}, {"body", req.body}}.dump(),
                  {{"Content-Type", "application/json"}});
    });
    server_.route("*", "/fail", [](const ReceivedRequest&, HttpReply& r) { r.respond(500, "{\"error\":\"busy\"}"); });
    server_.route("*", "/exact", [](const ReceivedRequest&, HttpReply& r) { r.respond(200, std::string(kFourMiB, 'x')); });
    server_.route("*", "/big", [](const ReceivedRequest&, HttpReply& r) { r.respond(200, std::string(kFourMiB + 1, 'x')); });
}

}  // namespace ovik::fakes
