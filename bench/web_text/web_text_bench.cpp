// Page text reduction on 16 MiB: a wiki-shaped article and a page of unbalanced tags, each
// against one lower-casing pass plus one substring scan of the same bytes (the least any
// reduction must do). Prints "{page}: X ms, baseline: Y ms, ratio: Z (goal <= 30: linear)".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "extract/html_text.hpp"

namespace {

using Clock = std::chrono::steady_clock;

std::string article() {
    const std::string para =
        "<p>The <b>fox</b> is a small omnivore &amp; lives on every continent.<sup class=\"reference\">[1]</sup></p>\n"
        "<h2>Habitat<span class=\"mw-editsection\">[edit]</span></h2><div class=\"toc\"><ul><li>x</li></ul></div>\n";
    std::string page = "<html><head><title>Fox</title></head><body><div class=\"mw-parser-output\">";
    while (page.size() < (16u << 20)) page += para;
    return page + "</div></body></html>";
}

// Deeply nested tags closed at once, with the next opening far behind the closings: the shape
// on which searching for the next opening again after every closing turns quadratic.
std::string unbalanced() {
    const std::size_t depth = (16u << 20) / 11;
    std::string page = "<p>kept</p><div class=\"toc\">";
    page.reserve(16u << 20);
    for (std::size_t i = 0; i < depth; ++i) page += "<div>";
    for (std::size_t i = 0; i < depth; ++i) page += "</div>";
    return page + "</div><div>end</div>";
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double baseline(const std::string& page) {
    const auto start = Clock::now();
    std::string lower = page;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    std::size_t hits = 0;
    for (std::size_t at = lower.find("</div"); at != std::string::npos; at = lower.find("</div", at + 1)) ++hits;
    const double took = ms(Clock::now() - start);
    if (hits == 12345678) std::puts("");  // keeps the scan
    return took;
}

void run(const char* label, const std::string& page) {
    const double base = baseline(page);
    const auto start = Clock::now();
    const std::string text = ovik::extract::html_to_text(page);
    const double took = ms(Clock::now() - start);
    std::printf("%s: %.1f ms, baseline: %.1f ms, ratio: %.1f (goal <= 30: linear; %zu bytes of text)\n", label, took, base,
                took / std::max(base, 0.001), text.size());
}

}  // namespace

int main() {
    run("article 16MiB", article());
    run("unbalanced 16MiB", unbalanced());
}
