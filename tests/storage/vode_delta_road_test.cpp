// A delta save reads the row and preview from the head and the messages' text, never parsing
// the rebuilt chat: everything it stores and answers must be what a whole save of the same
// document gives.
#include <gtest/gtest.h>

#include "core/json_strict.hpp"
#include "core/sha256.hpp"
#include "storage/vode_delta.hpp"
#include "storage/vode_message_scan.hpp"
#include "storage/vode_stored_messages.hpp"
#include "storage/vode_preview.hpp"
#include "storage/vode_support.hpp"

using namespace ovik;
using namespace ovik::test;
using Json = nlohmann::json;

namespace {

// The tally is fed from the newest message back to the oldest, the order a reader walking back
// from the end of a chat would use. finish(nullptr) then answers the preview, or nullopt when the
// messages gave nothing to show.
std::optional<storage::VodePreview> scanned(const std::vector<std::string>& messages) {
    storage::VodePreviewTally tally;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) storage::vode_preview_add_message(tally, *it);
    return tally.finish(nullptr);
}

// The reference result: the same texts are joined into one document, parsed in full and handed to
// vode_preview_build. The comma goes before each message but the first, so an empty list gives a
// valid `[]`.
std::optional<storage::VodePreview> parsed(const std::vector<std::string>& messages) {
    std::string doc = "{\"messages\":[";
    for (std::size_t i = 0; i < messages.size(); ++i) doc += (i ? "," : "") + messages[i];
    return storage::vode_preview_build(Json::parse(doc + "]}"));
}

// Messages whose preview facts hide in the corners of JSON text.
const std::vector<std::string> kMessages = {
    R"({"role":"user","content":"plain"})",
    R"({"content":"  spaced \u00e9 \ud83d\ude00\n ","role":"user"})",
    R"({"role":"assistant","content":"<think>hm</think> shown"})",
    R"({"role":"assistant","content":"<\/think> after an escaped slash"})",
    R"({"role":"assistant","content":"a</think>b<</think><thin</think>c <think"})",
    R"({"role":"user","content":"</think"})",
    R"({"role":"user","content":"<</think>"})",
    R"({"role":"assistant","content":"c","swipes":["s0","s1 \"q\""],"swipeIndex":1})",
    R"({"swipeIndex":1,"role":"assistant","swipes":["s0","s1"]})",
    R"({"role":"assistant","swipes":["s0"],"swipeIndex":5})",
    R"({"role":"assistant","swipes":["s0",7],"swipeIndex":1})",
    R"({"role":"assistant","swipes":[],"content":"empty swipes use content"})",
    R"({"role":"assistant","swipes":["a","b"],"swipeIndex":1.0})",
    R"({"role":"assistant","swipes":["a","b"],"swipeIndex":-0})",
    R"({"role":"assistant","swipes":["a","b"],"swipeIndex":-1})",
    R"({"role":"assistant","swipes":["a","b"],"swipeIndex":18446744073709551617})",
    R"({"role":"assistant","swipes":["a","b"],"swipeIndex":"1"})",
    R"({"role":"user","swipes":["ignored for users"],"content":"mine"})",
    R"({"role":"user","content":"","files":[{"text":"file text"},{"name":"x"},3,{"text":5}],"images":["a","b"]})",
    R"({"role":"user","files":{"text":"not a list"},"images":{"a":1}})",
    R"({"role":"user","content":"first","content":"last wins"})",
    R"({"role":"user","role":"system","content":"dropped"})",
    R"({"role":"system","content":"not shown"})",
    R"({"r\u006fle":"assistant","cont\u0065nt":"escaped keys"})",
    R"({"role":"user","content":7})",
    R"({"role":"user","content":"x","files":[{"text":"a","text":"bb"}],"files":[{"text":"ccc"}]})",
    R"({"role":"user","content":"\t\r\n \u2003"})",
    R"({"role":"user","nested":{"content":"not this","role":"assistant"},"content":"outer"})",
    R"({"role":"user","content":"a\\"})",
    R"( { "role" : "user" , "content" : "white space" , "images" : [ [1] , {} ] } )",
    R"({})",
    R"([1,2])",
    R"("text")",
    R"(null)",
};

TEST(VodeMessageScan, EachMessageGivesThePreviewOfTheParsedDocument) {
    // Each message is checked alone first, so a mismatch is traced to the one text that causes it.
    for (const auto& m : kMessages) {
        SCOPED_TRACE(m);
        EXPECT_EQ(scanned({m}), parsed({m}));
    }
    // The whole list together checks what a single message can't: totals over many messages and
    // the choice of which one is shown.
    EXPECT_EQ(scanned(kMessages), parsed(kMessages));
    EXPECT_EQ(scanned({}), std::nullopt);
}

TEST(VodeUtf16Units, CountsEachScalarValueOnceAndTwiceAboveTheBmp) {
    // Counts by bytes: each byte that is not a continuation byte (10xxxxxx) begins a character and
    // adds one, and a lead byte of 0xF0 or more adds a second for the surrogate pair. The four
    // bytes F0 9F 90 89 therefore give 2 + 0 + 0 + 0 = 2, and C3 A9 gives 1.
    auto naive = [](std::string_view s) {
        std::uint64_t n = 0;
        for (unsigned char c : s) n += ((c & 0xC0) != 0x80) + (c >= 0xF0);
        return n;
    };
    const std::string pieces[] = {"a", "\xC3\xA9", "\xE2\x80\xA8", "\xF0\x9F\x90\x89", "\x7F", "\xEF\xBF\xBF"};
    std::string text;
    // Every length up to a few lane overflows' worth, so each word and tail path is taken.
    for (std::size_t i = 0; text.size() < 8 * 127 * 3 + 13; ++i) {
        text += pieces[(i * 7 + i / 5) % 6];
        // Checked after every appended piece, and ASSERT stops at the first text that differs, so
        // the reported size is the shortest failing one.
        ASSERT_EQ(storage::vode_utf16_units(text), naive(text)) << text.size();
    }
    // Not valid UTF-8, but each of these bytes adds two, the most one byte can, so running sums
    // inside the counter grow as fast as possible: 5000 bytes give 10000 units.
    EXPECT_EQ(storage::vode_utf16_units(std::string(5000, '\xF0')), 10000u);
    EXPECT_EQ(storage::vode_utf16_units(""), 0u);
}

// One change to run down both roads. The splice removes delete_count messages at index start and
// puts items in their place; the list length after it is not kept here but worked out in the test.
struct DeltaCase {
    const char* name;
    std::string stored;  // the chat before the change
    // The chat's fields as the delta sends them: a JSON object without "messages".
    std::string head;
    std::uint64_t start = 0, delete_count = 0;
    std::vector<std::string> items;
};

// Works on text, not on parsed JSON, so the spacing and key order of the fields survive.
// Everything from the last `}` on is cut and the list is added there: {"id":"c1"} with no messages
// becomes {"id":"c1","messages":[]}. The fields must hold at least one key, or the added comma
// would have nothing before it.
std::string chat_text(const std::string& fields, const std::vector<std::string>& messages) {
    std::string doc = fields.substr(0, fields.rfind('}')) + ",\"messages\":[";
    for (std::size_t i = 0; i < messages.size(); ++i) doc += (i ? "," : "") + messages[i];
    return doc + "]}";
}

// What a chat's row, preview cache and stored text hold, the time left out.
Json saved_state(ChatLibrary& lib, const std::string& id) {
    auto conn = lib.db.lock();
    // The LEFT JOIN keeps the chat's row when it has no preview entry, so a missing preview shows
    // up as a difference rather than as no row.
    auto row = conn->prepare(
        "SELECT card_id, title, msg_count, note, temp_persona, art, group_size, p.preview FROM chats "
        "LEFT JOIN vode_preview p ON p.vode_id = chats.id WHERE id=?1");
    row.bind_all(id);
    EXPECT_TRUE(row.step());
    Json out = Json::array();
    // The bound must match the eight selected columns. NULL becomes the word "NULL" so that it
    // does not compare equal to an empty string.
    for (int i = 0; i < 8; ++i) out.push_back(row.get_text_opt(i).value_or("NULL"));
    return out;
}

TEST(VodeDeltaRoad, StoresAndAnswersWhatAWholeSaveOfTheSameDocumentDoes) {
    const std::string head = R"({"id":"c1","card_id":"card-1","title":"Tea"})";
    // Carries the note, persona, group, art and usage fields that head lacks, so cases that swap
    // one for the other must change the row's other columns as well as its messages.
    const std::string rich =
        R"({"id":"c1","card_id":"card-1","title":"Rich","note":"  a note  ","personaId":"p1",)"
        R"("tempPersona":{"id":"p1","displayName":" Me "},"groupMembers":["a","b","a",""],)"
        R"("art":{"id":"0123456789abcdef0123456789abcdef"},"usage":{"prompt":3,"completion":4,"calls":2,"measuredCalls":1}})";
    std::vector<std::string> few(kMessages.begin(), kMessages.begin() + 6);
    // A changed message must be an object, without leading space or repeated keys; the rest can
    // only be stored.
    std::vector<std::string> objects;
    // The strict reader throws on texts it refuses, and the empty catch simply leaves those out.
    // Testing the first byte drops messages with a leading space, which the reader itself may
    // accept.
    for (const auto& m : kMessages) {
        try {
            if (m.front() == '{' && core::json_read_strict(m).is_object()) objects.push_back(m);
        } catch (const std::exception&) {
        }
    }
    // Guards the filter above: if it dropped nearly everything, the case built from these objects
    // would pass while testing little.
    ASSERT_GT(objects.size(), 15u);
    std::vector<std::string> many;
    // 3000 messages of 1000 letters each, so the stored text is over three million bytes.
    for (int i = 0; i < 3000; ++i)
        many.push_back(Json{{"role", i % 2 ? "assistant" : "user"}, {"content", std::string(1000, 'a' + i % 26)}}.dump());

    // Each entry gives name, stored text, head, start, delete_count and items. "replace the
    // middle" keeps messages 0 and 1 of six, drops 2 to 4, adds two and keeps 5, leaving five. In
    // the nesting case the 125 arrays sit in an object, in the message list, in the document: 128
    // levels, which must still be accepted.
    const std::vector<DeltaCase> cases = {
        {"append", chat_text(head, few), head, 6, 0, {R"({"role":"assistant","content":"new"})"}},
        {"append every kind of message", chat_text(head, {}), head, 0, 0, objects},
        {"append to stored messages of every kind", chat_text(head, kMessages), head, kMessages.size(), 0,
         {R"({"role":"assistant","content":"   "})"}},
        {"replace the middle", chat_text(head, few), rich, 2, 3, {R"({"role":"user","content":"swapped"})", "{}"}},
        {"delete all", chat_text(rich, few), rich, 0, 6, {}},
        {"the shown text from before the change", chat_text(head, few), head, 4, 2, {"{}"}},
        {"the shown text from the change, none after it",
         chat_text(head, {R"({"role":"user","content":"a"})", R"({"role":"system","content":"s"})",
                          R"({"role":"user","content":"  "})"}),
         head, 1, 1, {R"({"role":"assistant","content":"new"})"}},
        {"white space in the stored text",
         "{ \"id\" : \"c1\", \"card_id\":\"card-1\" ,\n \"messages\" : [\n {\"role\": \"user\" ,\"content\":\"a\"} ,\t"
         "{\"role\":\"assistant\",\n\"content\":\" b \"}\n ] }\n",
         "\n " + head + " \t", 1, 0, {R"({"role":"user","content":"c"})"}},
        {"a head asking to keep the time", chat_text(head, few), R"({"keepUpdatedAt":true,"id":"c1","card_id":"card-1","title":"K"})",
         6, 0, {R"({"role":"user","content":"kept"})"}},
        {"a chat of a few megabytes", chat_text(head, many), rich, 3000, 0, {R"({"role":"user","content":"one more"})"}},
        {"nesting at the reader's limit", chat_text(head, few), head, 6, 0,
         {"{\"x\":" + std::string(125, '[') + std::string(125, ']') + "}"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Two fresh libraries per case: lib takes the delta, whole takes the complete document,
        // and both start from the same stored chat.
        ChatLibrary lib, whole;
        for (auto* l : {&lib, &whole}) {
            l->add_card("card-1");
            l->save_text(c.stored);
            // Gives both chats the same known update time, 50, which the case that keeps the time
            // must find again after either save.
            l->set_times("c1", 5, 50);
        }
        // The document the change describes: the kept messages' text as stored.
        const std::string_view kept_text = c.stored;
        std::vector<std::string> doc_messages;
        {
            // The cut messages are views into the stored text, so they are copied into
            // doc_messages before being joined with the new ones.
            const auto cut = storage::stored_messages_read(kept_text);
            for (std::size_t i = 0; i < c.start; ++i) doc_messages.emplace_back(cut.messages[i]);
            doc_messages.insert(doc_messages.end(), c.items.begin(), c.items.end());
            for (std::size_t i = c.start + c.delete_count; i < cut.messages.size(); ++i) doc_messages.emplace_back(cut.messages[i]);
        }
        std::string fields = c.head;
        // chat_text keeps whatever stands before the opening brace, so the white space around a
        // head is trimmed here; the delta is expected to store the document without it.
        fields.erase(0, fields.find('{'));
        fields.erase(fields.rfind('}') + 1);
        const std::string document = chat_text(fields, doc_messages);

        // The base is the hash of the stored text, and the last argument is the message count the
        // list must have after the splice.
        const auto reply = storage::vode_save_delta(lib.root, lib.v.vault, lib.db, "c1", sha(c.stored), c.head,
                                                    c.start, c.delete_count, c.items, doc_messages.size());
        const auto expected = whole.save_text(document);

        EXPECT_EQ(lib.load("c1"), whole.load("c1"));
        // Hashed from the other library's text, so the reply must name what a whole save stores
        // and not merely agree with itself.
        EXPECT_EQ(reply.hash, sha(whole.load("c1")));
        EXPECT_EQ(saved_state(lib, "c1"), saved_state(whole, "c1"));
        Json got = reply.meta, want = expected;
        // The two saves run at different moments, so their times can't be compared, except where
        // the head asks to keep the old one and both must answer it.
        if (std::string(c.name) != "a head asking to keep the time") got.erase("updated_at"), want.erase("updated_at");
        EXPECT_EQ(got, want);
    }
}

TEST(VodeDeltaRoad, NestingPastTheReadersLimitFailsAsAWholeSaveDoes) {
    ChatLibrary lib;
    lib.add_card("card-1");
    const std::string stored = R"({"id":"c1","card_id":"card-1","messages":[]})";
    lib.save_text(stored);
    // One array deeper than the accepted case above: 126 arrays, the object, the message list and
    // the document make 129 levels.
    const std::string deep = "{\"x\":" + std::string(126, '[') + std::string(126, ']') + "}";
    const std::string whole = failure_of([&] { lib.save_text(R"({"id":"c1","card_id":"card-1","messages":[)" + deep + "]}"); });
    // Pins the text itself; comparing only the two failures would also pass if both saves failed
    // for some unrelated reason.
    EXPECT_EQ(whole, "recursion limit exceeded");
    EXPECT_EQ(failure_of([&] {
                  storage::vode_save_delta(lib.root, lib.v.vault, lib.db, "c1", sha(stored),
                                           R"({"id":"c1","card_id":"card-1"})", 0, 0, {deep}, 1);
              }),
              whole);
    // Neither refused save may have touched the stored chat.
    EXPECT_EQ(lib.load("c1"), stored);
}

}  // namespace
