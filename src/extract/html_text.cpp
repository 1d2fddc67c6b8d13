/*
 * Reduces an HTML page to lines of readable text by string scanning, without building a tree.
 * html_to_text runs the passes in a fixed order: ranges are cut out first, then line breaks are
 * marked, then xml_to_text drops the tags, and character references come last. The cutting passes
 * search the lower-cased half of a Page and cut both halves at the same offsets, so those halves
 * must stay equal in length. element_end tells these passes where an element stops.
 */
#include "extract/html_text.hpp"

#include <algorithm>
#include <array>

#include "core/ascii.hpp"
#include "core/utf8.hpp"
#include "extract/attachment_text.hpp"

namespace ovik::extract {
namespace {

constexpr std::size_t npos = std::string_view::npos;

constexpr std::array<std::string_view, 15> kRemoved = {"script", "style",  "noscript", "svg",      "head",
                                                       "nav",    "footer", "aside",    "form",     "iframe",
                                                       "template", "button", "table",  "sup",      "figure"};
// Looked for as whole words anywhere in an opening tag's attributes, not in the class alone.
constexpr std::array<std::string_view, 10> kClutter = {"references", "reflist",  "toc",     "navbox",
                                                       "mw-editsection", "catlinks", "hatnote", "shortdescription",
                                                       "infobox",    "printfooter"};
// Elements without a closing tag. element_end would look for one in vain and take the rest of the
// page with it.
constexpr std::array<std::string_view, 12> kVoid = {"br",   "hr",   "img",  "wbr",   "col",   "meta",
                                                    "link", "area", "input", "track", "embed", "source"};
// Compared as prefixes, so "</p" also breaks the line at "</pre>".
constexpr std::array<std::string_view, 11> kBreaks = {"</p",  "</div", "</li", "</tr", "</h1", "</h2",
                                                      "</h3", "</h4",  "</h5", "</h6", "<br"};
constexpr std::string_view kArticle = "mw-parser-output";
// Rejected markers count too. The limit bounds the work, as one look may scan to the end of the
// page.
constexpr std::size_t kArticleLooks = 8;

// What must follow a tag name for it to be complete; without this test "<head" would also match
// "<header>".
bool name_boundary(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '/' || c == '>'; }
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool word_char(char c) { return alnum(c) || c == '-' || c == '_'; }
bool is_void(std::string_view name) { return std::find(kVoid.begin(), kVoid.end(), name) != kVoid.end(); }

// Empty for "</div" and "<!doctype", since '/' and '!' are not alphanumeric; callers take an empty
// name to mean that no element opens here. The result is a view into `lower`.
std::string_view tag_name(std::string_view lower, std::size_t lt) {
    std::size_t end = lt + 1;
    while (end < lower.size() && alnum(lower[end])) ++end;
    return lower.substr(lt + 1, end - lt - 1);
}

// A position found by a forward search, searched again only once the scan has passed it.
class NextFind {
public:
    NextFind(std::string_view text, std::string_view what) : text_(text), what_(what) {}
    // `from` must not decrease between calls. After a search from 10 that hit at 50, calls with 20
    // or 50 return 50 at once and 51 searches again. A npos is kept for good, which spares
    // repeated scans to the end of the text.
    std::size_t at_or_after(std::size_t from) {
        if (!valid_ || (pos_ != npos && pos_ < from)) {
            pos_ = text_.find(what_, from);
            valid_ = true;
        }
        return pos_;
    }

private:
    std::string_view text_, what_;
    std::size_t pos_ = npos;
    // Tells "not searched yet" from "searched and not found", as `pos_` is npos in both cases.
    bool valid_ = false;
};

std::string strip_comments(std::string_view html) {
    std::string out;
    std::size_t at = 0;
    while (true) {
        const std::size_t open = html.find("<!--", at);
        if (open == npos) break;
        out.append(html.substr(at, open - at));
        // Searching from `open` itself lets the short form "<!-->" count as a complete comment.
        const std::size_t close = html.find("-->", open);
        // A comment that is never closed swallows the rest of the page.
        if (close == npos) return out;
        at = close + 3;
    }
    out.append(html.substr(at));
    return out;
}

// The page and its lower-cased copy, cut in step: the steps that drop ranges keep both, so the
// text is lower-cased once.
struct Page {
    std::string text, lower;
    void keep(const Page& from, std::size_t at, std::size_t n) {
        text.append(from.text, at, n);
        lower.append(from.lower, at, n);
    }
};

void remove_element(Page& page, std::string_view name) {
    const std::string open = "<" + std::string(name);
    std::size_t hit = page.lower.find(open);
    if (hit == npos) return;  // nothing to copy
    Page out;
    std::size_t at = 0;
    for (; hit != npos; hit = page.lower.find(open, at)) {
        const std::size_t after = hit + open.size();
        if (after < page.lower.size() && name_boundary(page.lower[after])) {
            out.keep(page, at, hit - at);
            // Resumes after the whole element, nested content included; if it is never closed,
            // this is the end of the page.
            at = element_end(page.lower, hit, name);
        } else {
            // A longer name that only starts the same way: the matched part is kept and the search
            // goes on behind it.
            out.keep(page, at, after - at);
            at = after;
        }
    }
    if (at < page.text.size()) out.keep(page, at, npos);
    page = std::move(out);
}

// Narrows the page to the longest element whose opening tag contains the marker; the first wins a
// tie. Without such an element the page stays whole.
void article_region(Page& page) {
    const std::string& lower = page.lower;
    std::size_t best_from = 0, best_len = 0;
    bool found = false;
    std::size_t at = 0;
    for (std::size_t looks = 0; looks < kArticleLooks; ++looks) {
        const std::size_t marker = lower.find(kArticle, at);
        if (marker == npos) break;
        at = marker + kArticle.size();
        const std::size_t lt = marker == 0 ? npos : lower.rfind('<', marker - 1);
        if (lt == npos) continue;
        const std::size_t gt = lower.find('>', lt);
        const std::string_view name = tag_name(lower, lt);
        // `gt < marker` means that the nearest tag closed before the marker, which is then plain
        // text and not an attribute.
        if (gt == npos || name.empty() || gt < marker || is_void(name)) continue;
        const std::size_t end = element_end(lower, lt, name);
        if (!found || end - lt > best_len) {
            found = true;
            best_from = lt;
            best_len = end - lt;
        }
    }
    if (!found) return;
    page.text = page.text.substr(best_from, best_len);
    page.lower = page.lower.substr(best_from, best_len);
}

// A hit counts only with no letter, digit, '-' or '_' on either side: "toc" is found in
// class="toc" but not in class="toc-list".
bool clutter_in(std::string_view attrs) {
    for (std::string_view word : kClutter)
        for (std::size_t at = attrs.find(word); at != npos; at = attrs.find(word, at + 1)) {
            const bool before_ok = at == 0 || !word_char(attrs[at - 1]);
            const std::size_t after = at + word.size();
            const bool after_ok = after >= attrs.size() || !word_char(attrs[after]);
            if (before_ok && after_ok) return true;
        }
    return false;
}

void remove_clutter(Page& page) {
    // `lower`, `name` and `next_gt` all refer to the page's own string, so the result is gathered
    // in `out` and the page replaced only after the loop.
    const std::string& lower = page.lower;
    NextFind next_gt(lower, ">");
    Page out;
    std::size_t at = 0;
    while (true) {
        const std::size_t lt = lower.find('<', at);
        if (lt == npos) break;
        out.keep(page, at, lt - at);
        const std::string_view name = tag_name(lower, lt);
        const std::size_t gt = next_gt.at_or_after(lt + 1);
        if (gt == npos) {
            // No '>' is left, so the tail from this '<' on is kept as it stands by the copy below
            // the loop.
            at = lt;
            break;
        }
        const std::size_t name_end = lt + 1 + name.size();
        // Closing tags, tags without attributes and void elements are copied through; only the tag
        // is copied, so its content is still scanned.
        if (name.empty() || name_end == gt || is_void(name) ||
            !clutter_in(std::string_view(lower).substr(name_end, gt - name_end))) {
            out.keep(page, lt, gt + 1 - lt);
            at = gt + 1;
        } else if (lower[gt - 1] == '/') {
            // A self-closed tag has no content to skip, so only the tag itself goes.
            at = gt + 1;
        } else {
            at = element_end(lower, lt, name);
        }
    }
    if (at < page.text.size()) out.keep(page, at, npos);
    page = std::move(out);
}

std::string mark_breaks(const Page& page) {
    const std::string& text = page.text;
    const std::string& lower = page.lower;
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    std::size_t at = 0;
    for (std::size_t lt = lower.find('<'); lt != npos; lt = lower.find('<', lt + 1)) {
        const std::string_view rest = std::string_view(lower).substr(lt);
        if (std::any_of(kBreaks.begin(), kBreaks.end(), [&](std::string_view p) { return rest.starts_with(p); })) {
            out.append(text, at, lt - at);
            out += '\n';
            // The tag stays in the output behind its line feed, for xml_to_text to strip: "a<br>b"
            // becomes "a\n<br>b" and then two lines.
            at = lt;
        }
    }
    out.append(text, at, npos);
    return out;
}

int digit_value(char c, bool hex) {
    if (c >= '0' && c <= '9') return c - '0';
    if (hex && c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (hex && c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string numeric_references(const std::string& text) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t amp = text.find("&#"); amp != npos; amp = text.find("&#", at)) {
        out.append(text, at, amp - at);
        std::size_t digits = amp + 2;
        const bool hex = digits < text.size() && (text[digits] == 'x' || text[digits] == 'X');
        if (hex) ++digits;
        const std::size_t semi = text.find(';', digits);
        // At most six characters before the semicolon, a '+' included, so `value` cannot exceed
        // 0xFFFFFF and never overflows.
        bool ok = semi != npos && semi - digits >= 1 && semi - digits <= 6;
        std::uint32_t value = 0;
        if (ok) {
            std::size_t i = digits;
            if (text[i] == '+') ++i;
            ok = i < semi;
            for (; ok && i < semi; ++i) {
                const int d = digit_value(text[i], hex);
                if (d < 0) ok = false;
                else value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
            }
            // Surrogates and values above the Unicode range are no characters and cannot be
            // encoded as UTF-8.
            ok = ok && value <= 0x10FFFF && !(value >= 0xD800 && value <= 0xDFFF);
        }
        if (ok) {
            core::append_utf8(out, static_cast<char32_t>(value));
            at = semi + 1;
        } else {
            // A refused reference stays as written; going on right behind "&#" still finds a valid
            // one that follows.
            out += "&#";
            at = amp + 2;
        }
    }
    out.append(text, at, npos);
    return out;
}

std::string replace_nbsp(const std::string& text) {
    std::string out;
    std::size_t at = 0;
    for (std::size_t hit = text.find("&nbsp;"); hit != npos; hit = text.find("&nbsp;", at)) {
        out.append(text, at, hit - at);
        out += ' ';
        at = hit + 6;
    }
    out.append(text, at, npos);
    return out;
}

}  // namespace

// `at` is the '<' of the opening tag, and the result is the offset just past the matching closing
// tag. Depth counts nested elements of the same name: for "<div><div>x</div>y</div>z" and at 0, it
// rises to 2 at offset 5, falls to 1 after the first closing tag, and 24, the offset of "z", is
// returned. `scan` only moves forward, as NextFind requires.
std::size_t element_end(std::string_view lower, std::size_t at, std::string_view name) {
    const std::string open = "<" + std::string(name);
    const std::string close = "</" + std::string(name);
    NextFind next_open(lower, open), next_close(lower, close);
    std::size_t depth = 1;
    std::size_t scan = at + open.size();
    while (true) {
        const std::size_t c = next_close.at_or_after(scan);
        // Unclosed elements reach to the end of the page.
        if (c == npos) return lower.size();
        const std::size_t o = next_open.at_or_after(scan);
        const std::size_t after = o == npos ? npos : o + open.size();
        if (o != npos && o < c && after < lower.size() && name_boundary(lower[after])) {
            ++depth;
            scan = after;
            continue;
        }
        const std::size_t gt = lower.find('>', c);
        scan = gt == npos ? lower.size() : gt + 1;
        if (--depth == 0) return scan;
    }
}

std::string html_to_text(std::string_view html) {
    Page page;
    page.text = strip_comments(html);
    page.lower = core::ascii_lower(page.text);
    // Done before article_region, so that scripts, tables and the like do not count towards the
    // length by which it chooses.
    for (std::string_view name : kRemoved) remove_element(page, name);
    article_region(page);
    remove_clutter(page);
    std::string text = mark_breaks(page);
    // Frees both copies of the page before xml_to_text makes its own.
    page = Page();
    text = xml_to_text(text, "p");
    // Must follow the tag stripping: "&#60;" becomes a '<', which would otherwise open a tag and
    // hide the text behind it.
    text = numeric_references(text);
    return replace_nbsp(text);
}

}  // namespace ovik::extract
