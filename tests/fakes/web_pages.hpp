#pragma once
// Public web pages as a loopback site: a wiki-shaped article, 404 and 599 answers, a declared
// length over 16 MiB, bodies of exactly 16 MiB and one byte more, a body slower than any short
// budget, and a redirect to the article.
#include <memory>
#include <string>

#include "fakes/http_server.hpp"

namespace ovik::fakes {

class FakeWebPages {
public:
    FakeWebPages();
    std::string url(std::string_view path) const { return server_.url(path); }
    // The article's own text, as a reader should keep it.
    static const char* article_text();

private:
    HttpServer server_;
};

// A search service that echoes what it got as JSON {"method","headers","body"} on /echo,
// answers 500 with a body on /fail, and bodies of 4 MiB on /exact and 4 MiB + 1 on /big.
class FakeSearchService {
public:
    FakeSearchService();
    std::string url(std::string_view path) const { return server_.url(path); }

private:
    HttpServer server_;
};

}  // namespace ovik::fakes
