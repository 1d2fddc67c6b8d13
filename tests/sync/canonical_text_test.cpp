// The canonical text taken straight from JSON text must be the tree writer's, byte for byte,
// for every text the strict reader takes, and must refuse every text it refuses.
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "core/crypto.hpp"
#include "core/sha256.hpp"
#include "sync/ledger/canonical_json.hpp"
#include "sync/ledger/canonical_text.hpp"

using namespace ovik;

namespace {

// The tree road: the strict reader, then the writer over its tree.
std::optional<std::string> via_tree(std::string_view text, core::JsonRepeats repeats) {
    // A refusal becomes nullopt, so that it can be compared with the optional the direct road
    // returns. An exception of another type is not caught here and fails the test.
    try {
        return sync::canonical_json(core::json_read_strict(text, repeats));
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Checks one text under both repeat policies. A failed ASSERT returns from this helper alone, so a
// caller's loop goes on to its next text.
void expect_same(const std::string& text) {
    // The policies part on repeated names: {"a":1,"a":2} is refused under Refuse and becomes
    // {"a":2} under LaterWins.
    for (const auto repeats : {core::JsonRepeats::Refuse, core::JsonRepeats::LaterWins}) {
        const auto tree = via_tree(text, repeats);
        const auto direct = sync::canonical_json_of_text(text, repeats);
        // Two empty optionals compare equal, so this line also demands that both roads refuse the
        // same texts.
        ASSERT_EQ(direct, tree) << "text: " << text << " refuse: " << (repeats == core::JsonRepeats::Refuse);
        if (!tree) continue;
        // Canonical text read again is itself, and its hash is the hash of the text.
        ASSERT_EQ(sync::canonical_json_of_text(*tree, repeats), tree);
        ASSERT_EQ(sync::content_hash_of_text(text, repeats), core::bytes_sha256_hex(core::as_bytes(*tree)));
        // The same pass notes the outer object's members: without one of them, they read as
        // the tree without it.
        sync::TopMembers top;
        // Passing `top` must not change the hash; it is filled as a by-product of the same pass.
        ASSERT_EQ(sync::content_hash_of_text(text, repeats, core::kStrictJsonDepth, &top),
                  core::bytes_sha256_hex(core::as_bytes(*tree)));
        auto value = core::json_read_strict(text, repeats);
        ASSERT_EQ(top.object, value.is_object());
        // An empty result means there is nothing to compare. The erase below depends on that for
        // arrays and scalars, since erasing by key throws on a value that is not an object.
        const auto rest = top.text_without("a");
        if (!rest) continue;
        value.erase("a");
        // The comparison is between parsed values, so the spacing and member order of the
        // remaining text do not matter.
        ASSERT_EQ(core::json_read_strict(*rest, repeats), value) << "text: " << text;
    }
}

// JSON text with the spacing, member order, repeats, escapes and number forms stored text
// may hold, now and then broken.
class TextMaker {
public:
    // One seed gives one sequence of texts with a given standard library, so a failing text can be
    // produced again.
    explicit TextMaker(std::uint64_t seed) : rng_(seed) {}

    // About one document in four starts with a depth limit of 140, which sends `value` down its
    // deep chain; the rest may nest up to 6. About one in ten is then damaged by a single byte.
    std::string document() {
        std::string out;
        value(out, 0, pick(4) == 0 ? 140 : 6);
        if (pick(10) == 0) damage(out);
        return out;
    }

private:
    // Gives a number from 0 to n - 1. n must be at least 1, because n - 1 wraps round to the
    // largest size for 0.
    std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

    void space(std::string& out) {
        static const char* const kSpaces[] = {"", "", "", " ", "\n", "\t ", "\r\n  "};
        out += kSpaces[pick(std::size(kSpaces))];
    }

    // Appends one value with optional space on both sides. At the depth limit `what` is drawn from
    // 2 to 5, which leaves out objects and arrays, and so the recursion ends.
    void value(std::string& out, int depth, int max_depth) {
        space(out);
        const auto what = depth >= max_depth ? 2 + pick(4) : pick(6);
        if (max_depth > 100 && depth < max_depth) {
            // A deep chain, around the nesting limit.
            out += pick(2) ? "[" : "{\"k\":";
            // Read before the recursive call, which appends to `out`. The object opening ends in a
            // colon, so the last byte tells which closing bracket is due.
            const bool array = out.back() == '[';
            // The limit drops by one at about one level in three while the depth grows by one at
            // each, so chains that start from the same limit end at different depths.
            value(out, depth + 1, max_depth - static_cast<int>(pick(3) == 0));
            out += array ? "]" : "}";
            return;
        }
        switch (what) {
            case 0: {
                out.push_back('{');
                const auto n = pick(5);
                // The comma goes before every member but the first, so n = 0 gives an empty object
                // and no comma is left trailing.
                for (std::size_t i = 0; i < n; ++i) {
                    if (i) out.push_back(',');
                    space(out);
                    name(out);
                    space(out);
                    out.push_back(':');
                    value(out, depth + 1, max_depth);
                }
                space(out);
                out.push_back('}');
                break;
            }
            case 1: {
                out.push_back('[');
                const auto n = pick(5);
                for (std::size_t i = 0; i < n; ++i) {
                    if (i) out.push_back(',');
                    value(out, depth + 1, max_depth);
                }
                space(out);
                out.push_back(']');
                break;
            }
            case 2: string(out); break;
            // Two of the six draws lead to a number, which makes it the likeliest kind of value.
            case 3:
            case 4: number(out); break;
            default: {
                static const char* const kWords[] = {"true", "false", "null"};
                out += kWords[pick(3)];
            }
        }
        space(out);
    }

    // Few names, so that objects repeat them, some spelled with escapes.
    void name(std::string& out) {
        static const char* const kNames[] = {"\"a\"", "\"b\"", "\"B\"", "\"aa\"", "\"\"", "\"\\u0061\"",
                                             "\"\xC3\xA9\"", "\"\\u00e9\"", "\"z\"", "\"a\\u0000\""};
        if (pick(3)) {
            out += kNames[pick(std::size(kNames))];
        } else {
            string(out);
        }
    }

    // The pieces are valid string content, so a string is refused only through the rare fault,
    // added to about one in sixty.
    void string(std::string& out) {
        static const char* const kPieces[] = {
            "plain", "x", " ", "/", "\\/", "\\\"", "\\\\", "\\n", "\\t", "\\b", "\\f", "\\r", "\\u0001", "\\u001F",
            "\\u007f", "\\u00E9", "\\u4e2d", "\\uD83D\\uDE00", "\\ud800\\udc00", "\xC3\xA9", "\xE4\xB8\xAD",
            "\xF0\x9F\x98\x80", "\x7F", "a long run of plain text past eight bytes",
        };
        // Bytes and escapes that are not valid in a JSON string: halves of a surrogate pair alone,
        // an unknown or short escape, a raw control byte, and UTF-8 that is cut short, overlong,
        // an encoded surrogate or past the last code point.
        static const char* const kFaults[] = {"\\ud800", "\\udc00", "\\ud800x", "\\x", "\x01", "\xC3", "\xC0\x80",
                                              "\xED\xA0\x80", "\xF5\x80\x80\x80", "\\u12"};
        out.push_back('"');
        const auto n = pick(6);
        for (std::size_t i = 0; i < n; ++i) out += kPieces[pick(std::size(kPieces))];
        if (pick(60) == 0) out += kFaults[pick(std::size(kFaults))];
        out.push_back('"');
    }

    // Zeros may come first here, so callers put a nonzero digit, a point or an exponent mark
    // before it.
    void digits(std::string& out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>('0' + pick(10)));
    }

    // One number in four comes from the table, which mixes range edges with forms JSON does not
    // allow, such as 01 and +1. The others are built to follow the JSON grammar.
    void number(std::string& out) {
        static const char* const kEdges[] = {
            "0", "-0", "-0.0", "0.0", "0e0", "-0E-3", "18446744073709551615", "18446744073709551616",
            "-9223372036854775808", "-9223372036854775809", "9223372036854775808", "1e400", "-1e400", "1e-400",
            "4.9e-324", "2.2250738585072014e-308", "1.7976931348623157e308", "1e15", "1e16", "0.000001",
            "123456789012345.6", "0.30000000000000004", "1E+2", "1e-05", "100", "01", "1.", ".5", "-", "1e", "+1",
        };
        if (pick(4) == 0) {
            out += kEdges[pick(std::size(kEdges))];
            return;
        }
        if (pick(2)) out.push_back('-');
        // JSON allows no leading zero, so a number starts with a lone 0 or with a digit from 1 to
        // 9. Up to 20 more digits make 21, past the 20 digits of 2^64-1, so some whole numbers are
        // too large for an integer.
        if (pick(5) == 0) {
            out.push_back('0');
        } else {
            out.push_back(static_cast<char>('1' + pick(9)));
            digits(out, pick(21));
        }
        if (pick(2)) {
            out.push_back('.');
            digits(out, 1 + pick(18));
        }
        if (pick(3) == 0) {
            out.push_back(pick(2) ? 'e' : 'E');
            static const char* const kSigns[] = {"", "+", "-"};
            out += kSigns[pick(3)];
            // At least one digit must follow the exponent mark. Three digits reach 999, far
            // outside the range of a double in either direction.
            digits(out, 1 + pick(3));
        }
    }

    // One byte dropped, doubled or replaced: mostly a fault, sometimes still JSON.
    void damage(std::string& out) {
        // An empty text has no byte to change, and pick(0) would draw from a huge range.
        if (out.empty()) return;
        const auto at = pick(out.size());
        static const char kBytes[] = {',', ':', '"', '\\', '{', ']', '\0', ' ', '\xFF', '1'};
        switch (pick(3)) {
            case 0: out.erase(at, 1); break;
            case 1: out.insert(at, 1, out[at]); break;
            // `sizeof` counts the bytes of the array, the NUL in its middle included. The new byte
            // may equal the old one, and then the text is unchanged.
            default: out[at] = kBytes[pick(sizeof kBytes)];
        }
    }

    std::mt19937_64 rng_;
};

}  // namespace

TEST(CanonicalText, AgreesWithTheTreeWriterOnGeneratedTexts) {
    TextMaker maker(20261227);
    for (int i = 0; i < 4000; ++i) expect_same(maker.document());
}

// `expect_same` asks only that the two roads agree, so the assertions after the loop fix some
// outcomes outright: a depth of 129 and a repeated name are refused.
TEST(CanonicalText, RefusesWhatTheStrictReaderRefuses) {
    const std::string deepest = std::string(128, '[') + std::string(128, ']');
    const std::string too_deep = std::string(129, '[') + std::string(129, ']');
    // The texts with a NUL inside are built with an explicit length, because a string made from a
    // plain literal would end at that NUL.
    const std::string cases[] = {
        deepest, too_deep, "", " ", "{\"a\":1,\"a\":2}", "{\"a\":1,\"\\u0061\":{\"b\":[]}}",
        "{\"b\":1,\"a\":2,\"b\":3}", std::string("[1,\0]", 5), std::string("\"a\0\"", 4), "\xEF\xBB\xBF{\"a\":1}",
        "\xEF\xBB{}", "[1,]", "{\"a\"1}", "{,}", "[1 2]", "nul", "truex", "\"\\ud83d\\ude00\"", "\"\\uDE00\\uD83D\"",
        "1 ", "\t\"x\"\n", "\"\x80\"", "\"\xF4\x90\x80\x80\"", "-01", "2.5e", "{\"a\":{\"a\":{\"a\":1}}}",
    };
    for (const auto& c : cases) expect_same(c);
    EXPECT_FALSE(sync::canonical_json_of_text(too_deep));
    EXPECT_FALSE(sync::canonical_json_of_text("{\"a\":1,\"a\":2}"));
    EXPECT_EQ(sync::canonical_json_of_text("{\"a\":1,\"b\":0,\"a\":2}", core::JsonRepeats::LaterWins), "{\"a\":2,\"b\":0}");
    // The last argument is the nesting limit: [[1]] has two levels, one more than the 1 allowed.
    EXPECT_EQ(sync::canonical_json_of_text("[[1]]", core::JsonRepeats::Refuse, 1), std::nullopt);
}

TEST(CanonicalText, HashesLargeTextsInPieces) {
    // Long runs go to the hash unbuffered and the buffer empties in chunks: texts well past a
    // chunk, with members in order and out of order.
    for (const char* order : {"{\"a\":%,\"b\":1}", "{\"b\":1,\"a\":%}"}) {
        // The percent sign marks where the large array goes. In the second text "a" follows "b",
        // so the large member has to be moved to the front before it is hashed.
        std::string text = order;
        std::string items = "[";
        // Strings of 100 to 299 letters make a text of more than 600 KB. The 1.50 in each round
        // has to be rewritten as 1.5, which breaks up the runs that could be passed on unchanged.
        for (int i = 0; i < 3000; ++i)
            items += (i ? "," : "") + std::string("\"") + std::string(100 + i % 200, 'x') + "\\n\",1.50," +
                     std::to_string(i);
        items += "]";
        text.replace(text.find('%'), 1, items);
        EXPECT_EQ(sync::content_hash_of_text(text), sync::content_hash(core::json_read_strict(text))) << order;
    }
}

TEST(CanonicalText, SortsOnlyTheOutermostMembersWhenOnlyTheyAreOutOfOrder) {
    // Text a delta save writes: a chat's messages last, after members that sort above them. The
    // outermost members are sorted as pieces of their own canonical text; each case must give
    // the tree writer's text, with the rest of the text in order, rewritten, spaced, repeated,
    // or out of order further in (then the whole document takes the sorting road).
    std::string messages = "[";
    // The members inside a message are already in order: at, content, n, role. Contents grow from
    // 50 to 1247 letters; every seventh message adds escapes that must be rewritten, and 1.50
    // becomes 1.5 in all but every fifth.
    for (int i = 0; i < 400; ++i)
        messages += (i ? "," : "") + std::string(R"({"at":)") + std::to_string(i) + R"(,"content":")" +
                    std::string(50 + i * 3, 'x') + (i % 7 ? "" : "\\u00e9\\/") + R"(","n":)" + (i % 5 ? "1.50" : "2") +
                    R"(,"role":"user"})";
    messages += "]";
    // In the first case id, card_id, title, messages must come out as card_id, id, messages,
    // title. Others add a byte order mark, an escaped name, a repeated "z", disorder further in,
    // broken text, and an array as the outermost value.
    const std::string cases[] = {
        R"({"id":"v","card_id":"c","title":"T","messages":)" + messages + "}",
        R"({"title":"T","id":"v","messages":)" + messages + R"(,"card_id":"c"})",
        "\xEF\xBB\xBF { \"id\" : \"v\" ,\n \"messages\" : " + messages + " , \"card_id\":1.0e1 }\n",
        R"({"t\u0069tle":"T","id":"v","messages":)" + messages + "}",
        R"({"z":1,"id":"v","z":2,"messages":)" + messages + "}",
        R"({"id":"v","messages":)" + messages + R"(,"card_id":{"b":1,"a":[)" + messages + "]}}",
        R"({"id":"v","messages":[{"b":1,"a":2}],"card_id":"c"})",
        R"({"b":[],"a":{}})",
        R"({"b":1,"a":2,)",
        R"({"b":1,"a":"\u12"})",
        R"([{"b":1,"a":2},{"id":"v","card_id":"c"}])",
    };
    for (const auto& c : cases) {
        expect_same(c);
        for (const auto repeats : {core::JsonRepeats::Refuse, core::JsonRepeats::LaterWins}) {
            // Stays empty when the strict reader refuses the text. `expect_same` skips the hash
            // for such texts, so this is where `content_hash_of_text` is held to returning nothing
            // for them.
            std::optional<std::string> want;
            try {
                want = sync::content_hash(core::json_read_strict(c, repeats));
            } catch (const Error&) {
            }
            // The message shows 80 characters, because the texts with messages run to hundreds of
            // kilobytes.
            EXPECT_EQ(sync::content_hash_of_text(c, repeats), want) << c.substr(0, 80);
        }
    }
}

TEST(CanonicalText, KeepsOrRewritesFloatLiteralsByTheirText) {
    struct Case {
        const char* in;
        const char* out;
    };
    // A literal already in canonical form is kept, up to the 16 digits before the point in
    // 1234567890123456.0. Otherwise it is rewritten: 100.50 loses its last zero, and 0.0000012 is
    // below the plain range and turns into 1.2e-6. The last row does the same for escapes:
    // upper-case hex digits become lower case and \/ becomes a bare slash.
    const Case cases[] = {
        {"[100.50]", "[100.5]"}, {"[0.10]", "[0.1]"}, {"[0.0000100]", "[0.00001]"}, {"[-0.0]", "[-0.0]"},
        {"[123456789012345.0]", "[123456789012345.0]"}, {"[1234567890123456.0]", "[1234567890123456.0]"},
        {"[0.1234567890123456]", "[0.1234567890123456]"}, {"[0.000012]", "[0.000012]"}, {"[0.0000012]", "[1.2e-6]"},
        {"[\"\\u001f\\u001F\\/\"]", "[\"\\u001f\\u001f/\"]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sync::canonical_json_of_text(c.in), c.out) << c.in;
        EXPECT_EQ(via_tree(c.in, core::JsonRepeats::Refuse), c.out) << c.in;
    }
}
