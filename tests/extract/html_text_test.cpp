// A web page reduced to its text: removed elements, the article region, clutter, breaks,
// references; and the element-end search on nesting and unbalanced tags.
#include "extract/html_text.hpp"

#include <gtest/gtest.h>

namespace ovik::extract {
namespace {

TEST(HtmlText, PagesReduceToTheirReadableText) {
    // Classes match as whole words, so "toc" goes while "toc-list" and "my_toc" stay. Of several
    // article regions the one with the longest text wins, and the first on a tie. An unclosed
    // script or comment swallows the rest of the page. Numeric references that name no character,
    // such as 1234567 (above 1114111) or the surrogate D800, stay as written.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<p>One</p><p>Two</p>", "One\nTwo"},
        {"<script>x</script><style>y</style><nav>z</nav>", ""},
        {"a<!-- hidden -->b<!-->c<!-- open", "abc"},
        {"<HEAD><title>T</title></HEAD><header>Kept</header>", "Kept"},
        {"<p>before</p><script>never closed <p>after</p>", "before"},
        {"<div class=\"toc\">gone</div><div class='mw-editsection x'>gone</div><div class=\"toc-list\">a</div>"
         "<div class=\"my_toc\">b</div>",
         "a\nb"},
        {"x<img class=\"infobox\"/>y<span class=\"hatnote\"/>z", "xyz"},
        {"<div><div class=\"mw-parser-output\"><p>Article</p><div class=\"reflist\">refs</div></div></div><p>Other</p>",
         "Article"},
        {"<b class=\"mw-parser-output\">short</b><i class=\"mw-parser-output\">longer text</i>", "longer text"},
        {"<b class=\"mw-parser-output\">aa</b><i class=\"mw-parser-output\">bb</i>", "aa"},
        {"&#65;&#x41;&#X41;&#+66;|&#1234567;|&#xD800;|&#;|&#+;", "AAAB|&#1234567;|&#xD800;|&#;|&#+;"},
        {"&amp;amp; &amp;#65; &amp;lt; a&amp;nbsp;b &mdash;", "&amp; A < a b &mdash;"},
        {"<table><tr><td>cell</td></tr></table><ul><li>one</li><li>two</li></ul>", "one\ntwo"},
        {"<p>x<br>y</p><pre>z</pre>", "x\ny\nz"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(html_to_text(in), want) << in;
}

TEST(HtmlText, ElementEndCountsNestingAndStopsAtTheEnd) {
    // The result is the offset just past the matching close, or the text's length when there is
    // none. "divx" doesn't count as a nested div: 5 + 6 + 6 = 17.
    const std::vector<std::tuple<std::string, std::size_t, std::string, std::size_t>> cases = {
        {"<div><div></div></div>tail", 0, "div", 22},
        {"<div><divx></div>tail", 0, "div", 17},
        {"<div>open", 0, "div", 9},
        {"<div></div", 0, "div", 10},
        {"<b><b><b></b>", 0, "b", 13},
    };
    for (const auto& [text, at, name, want] : cases) EXPECT_EQ(element_end(text, at, name), want) << text;
    // Unbalanced tags: the search stays linear (the next opening is kept, not searched again).
    std::string many;
    for (int i = 0; i < 200'000; ++i) many += "<div>";
    many += "</div>";
    // One close against 200,000 openings leaves the depth at 199,999, so the search ends at the
    // full length, 5 * 200,000 + 6 = 1,000,006.
    EXPECT_EQ(element_end(many, 0, "div"), many.size());
    EXPECT_EQ(html_to_text("<p>" + many + "words</p>"), "words");
}

}  // namespace
}  // namespace ovik::extract
