// Delta saves: one splice of the stored message list, checked against the stored copy's hash.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>

#include "core/sha256.hpp"
#include "storage/vode_delta.hpp"
#include "storage/vode_stored_messages.hpp"
#include "storage/vode_support.hpp"
#include "vault/crypto.hpp"

using namespace ovik;
using namespace ovik::test;
using Json = nlohmann::json;

namespace {

// One change as a caller sends it. len is the message count the caller expects afterwards, so it
// must equal the stored count minus delete_count plus the number of items: appending one message
// to three is {3, 0, {item}, 4}.
struct Splice {
    std::uint64_t start = 0, delete_count = 0;
    std::vector<std::string> items;
    std::uint64_t len = 0;
};

class VodeDelta : public ::testing::Test {
protected:
    ChatLibrary lib;
    // Serves as the fields of every delta that gives none of its own. A delta keeps this text's
    // key order, so expected documents that use it have "id" before "card_id".
    const std::string head = R"({"id":"c1","card_id":"card-1","title":"Tea"})";

    // Saving needs the chat's card to exist; without it the save is refused.
    void SetUp() override { lib.add_card("card-1"); }

    // A stored chat of messages m0..m{n-1}; answers its hash.
    std::string store(int n) {
        Json messages = Json::array();
        // Roles alternate, beginning with the user at index 0, and the contents m0, m1 and so on
        // tell stored messages from the n0, n1 that new ones carry.
        for (int i = 0; i < n; ++i) messages.push_back(msg(i % 2 ? "assistant" : "user", "m" + std::to_string(i)));
        Json doc = Json::parse(head);
        doc["messages"] = messages;
        // dump() writes keys in sorted order, so the stored text does not have the key order of
        // head. The hash is taken from this same string because the save stores it unchanged.
        const std::string text = doc.dump();
        lib.save_text(text);
        return sha(text);
    }
    storage::VodeDeltaMeta delta(const std::string& base, const Splice& s, const std::string& fields = "", const std::string& id = "c1") {
        // Empty fields stand for head, so a case that tests only the splice can leave them out.
        return storage::vode_save_delta(lib.root, lib.v.vault, lib.db, id, base,
                                        fields.empty() ? head : fields, s.start, s.delete_count, s.items, s.len);
    }
    static std::string m(int i, const char* role = "user") { return msg(role, "n" + std::to_string(i)).dump(); }
};

TEST_F(VodeDelta, AppendGivesTheDocumentAWholeSaveWouldStore) {
    const std::string base = store(3);
    // The fields carry white space outside the object and inside it. The outer space must vanish,
    // while the space after "Tea", and the one after [1], must stay, as the expected text shows.
    const auto reply = delta(base, {3, 0, {m(3, "assistant")}, 4}, "  {\"id\":\"c1\",\"card_id\":\"card-1\",\"title\":\"Tea\", \"x\": [1] }\n");

    const std::string expected =
        R"({"id":"c1","card_id":"card-1","title":"Tea", "x": [1] ,"messages":[{"content":"m0","role":"user"},{"content":"m1","role":"assistant"},{"content":"m2","role":"user"},{"content":"n3","role":"assistant"}]})";
    EXPECT_EQ(lib.load("c1"), expected);
    EXPECT_EQ(reply.hash, sha(expected));
    EXPECT_EQ(reply.meta.msg_count, 4);
    EXPECT_EQ(lib.number("SELECT msg_count FROM chats WHERE id='c1'"), 4);
    // The cached preview must already come from the appended message, the last one in the list.
    EXPECT_EQ(Json::parse(*lib.text("SELECT preview FROM vode_preview WHERE vode_id='c1'")).at("text"), "n3");

    // The same text saved whole gives the same row.
    const auto whole = lib.save_text(expected);
    Json same = reply.meta;
    // The two saves happen at different times, so the time is copied over and all other reply
    // fields are compared.
    same["updated_at"] = whole.updated_at;
    EXPECT_EQ(Json(whole), same);
    EXPECT_EQ(lib.load("c1"), expected);

    // The reply's hash is the base of the next change.
    const auto next = delta(reply.hash, {4, 0, {m(4)}, 5});
    // The second change was based on the first reply's hash alone, without loading the chat in
    // between; a wrong hash would have been refused as stale.
    EXPECT_EQ(Json::parse(lib.load("c1")).at("messages").size(), 5u);
    EXPECT_EQ(next.hash, sha(lib.load("c1")));
}

TEST_F(VodeDelta, SplicesOfTheStoredList) {
    struct Case {
        const char* name;
        Splice splice;
        std::vector<std::string> contents;
    };
    // All cases start from m0, m1, m2. "replace the middle" removes one message at index 1 and
    // puts two there, so its length is 3 - 1 + 2 = 4.
    const Case cases[] = {
        {"remove every message", {0, 3, {}, 0}, {}},
        {"replace the middle", {1, 1, {m(7), m(8)}, 4}, {"m0", "n7", "n8", "m2"}},
        {"insert at the start", {0, 0, {m(9)}, 4}, {"n9", "m0", "m1", "m2"}},
        {"drop the tail", {2, 1, {}, 2}, {"m0", "m1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Stored anew for each case, since the previous one has changed both the text and its
        // hash.
        const std::string base = store(3);
        delta(base, c.splice);
        const Json doc = Json::parse(lib.load("c1"));
        std::vector<std::string> got;
        for (const auto& e : doc.at("messages")) got.push_back(e.at("content"));
        EXPECT_EQ(got, c.contents);
    }
    store(3);
    delta(sha(lib.load("c1")), {0, 3, {}, 0});
    // An emptied chat keeps its "messages" key with an empty list, placed after the fields in the
    // order head gives them.
    EXPECT_TRUE(lib.load("c1").ends_with(R"("title":"Tea","messages":[]})"));
}

TEST_F(VodeDelta, KeptMessagesKeepTheirInnerSpacingButNotTheSpaceAroundThem) {
    // White space stands both inside the messages and between them. Only the inner kind belongs to
    // a message's text, so the result joins the messages with bare commas but keeps the newline
    // inside the first. The title in the result comes from the head, as the stored text has none.
    const std::string text = "{\"id\":\"c1\",\"card_id\":\"card-1\",\"messages\":[ {\"role\": \"user\",\n \"content\":\"a\"} ,\n\t{ \"role\":\"user\",\"content\":\"b\" } ]}";
    lib.save_text(text);
    delta(sha(text), {2, 0, {m(2)}, 3});
    EXPECT_EQ(lib.load("c1"), std::string(R"({"id":"c1","card_id":"card-1","title":"Tea","messages":[)") +
                                  "{\"role\": \"user\",\n \"content\":\"a\"},{ \"role\":\"user\",\"content\":\"b\" }," + m(2) + "]}");
}

TEST_F(VodeDelta, AStaleCopyIsRefusedAndChangesNothing) {
    const std::string base = store(2);
    const std::string before = lib.load("c1");
    // The hash comparison is exact, so the right digits in capital letters do not count as a
    // match.
    std::string upper = base;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Besides another text's hash, the list tries an empty one and one short by a single
    // character, so a missing or cut hash can't pass as a match. The splice itself would fit,
    // which leaves the hash as the only reason to refuse.
    for (const std::string& stale : {sha("something else"), upper, std::string(), base.substr(1)}) {
        EXPECT_EQ(failure_of([&] { delta(stale, {2, 0, {m(2)}, 3}); }), "vode_stale: the chat changed since this copy was read");
    }
    // Both the sealed text and the row are looked at, since a save writes the two.
    EXPECT_EQ(lib.load("c1"), before);
    EXPECT_EQ(lib.number("SELECT msg_count FROM chats WHERE id='c1'"), 2);
}

TEST_F(VodeDelta, MalformedChangesAreRefusedBeforeAnyWrite) {
    const std::string fits = "the change does not fit the stored chat";
    const std::string other = "the change names another chat";
    const std::string item = "a changed message is not a JSON object";
    struct Case {
        const char* name;
        Splice splice;
        std::string fields;
        std::string failure;
    };
    // The chat holds two messages. One appended item must give length 3, so both 2 and 4 are
    // refused. In the overflowing case 1 + UINT64_MAX wraps to 0 in 64 bits, and a bounds check on
    // that sum would let it through. The two NUL cases build their text from std::string parts,
    // because a plain literal would end at the NUL and never carry it.
    const Case cases[] = {
        {"len too small", {2, 0, {m(2)}, 2}, "", fits},
        {"len too large", {2, 0, {m(2)}, 4}, "", fits},
        {"splice past the end", {2, 1, {}, 1}, "", fits},
        {"start past the end", {3, 0, {}, 2}, "", fits},
        {"overflowing splice", {1, UINT64_MAX, {}, 0}, "", fits},
        {"head without id", {2, 0, {}, 2}, R"({"card_id":"card-1"})", other},
        {"head of another chat", {2, 0, {}, 2}, R"({"id":"c2","card_id":"card-1"})", other},
        {"head with a numeric id", {2, 0, {}, 2}, R"({"id":1})", other},
        {"head is an array", {2, 0, {}, 2}, R"([{"id":"c1"}])", "the chat's fields are not a JSON object"},
        {"head is not JSON", {2, 0, {}, 2}, R"({"id":"c1")", "the chat's fields are not a JSON object"},
        {"head after a byte-order mark", {2, 0, {}, 2}, "\xEF\xBB\xBF{\"id\":\"c1\"}", "the chat's fields are not a JSON object"},
        {"head carries messages", {2, 0, {}, 2}, R"({"id":"c1","messages":[]})", "the chat's fields carry its messages"},
        {"item with a leading space", {2, 0, {" " + m(2)}, 3}, "", item},
        {"item is an array", {2, 0, {"[1]"}, 3}, "", item},
        {"item is not JSON", {2, 0, {"{\"a\":"}, 3}, "", item},
        {"empty item", {2, 0, {""}, 3}, "", item},
        {"head with a repeated key", {2, 0, {}, 2}, R"({"id":"other","id":"c1","card_id":"card-1"})",
         "the chat's fields are not a JSON object"},
        {"head nested too deeply", {2, 0, {}, 2}, R"({"id":"c1","x":)" + std::string(200, '[') + std::string(200, ']') + "}",
         "the chat's fields are not a JSON object"},
        {"head followed by a NUL", {2, 0, {}, 2}, std::string(R"({"id":"c1","card_id":"card-1"})") + '\0', "the chat's fields are not a JSON object"},
        {"item with a repeated key", {2, 0, {R"({"role":"user","role":"x"})"}, 3}, "", item},
        {"item followed by a NUL", {2, 0, {m(2) + std::string(1, '\0') + "zz"}, 3}, "", item},
    };
    // One stored chat serves every case: a refused change leaves the base hash valid for the next.
    // Were one accepted, the later cases would report a stale copy instead of their own failure.
    const std::string base = store(2);
    const std::string before = lib.load("c1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The base is always right here, so each failure comes from the change itself.
        EXPECT_EQ(failure_of([&] { delta(base, c.splice, c.fields); }), c.failure);
    }
    EXPECT_EQ(lib.load("c1"), before);
}

TEST_F(VodeDelta, AStoredChatWithoutMessagesHasNone) {
    const std::string text = R"({"id":"c1","card_id":"card-1"})";
    lib.save_text(text);
    // A document with no "messages" key counts as having an empty list, so start 0 is in range and
    // one added item makes length 1.
    delta(sha(text), {0, 0, {m(0)}, 1});
    EXPECT_EQ(lib.load("c1"), R"({"id":"c1","card_id":"card-1","title":"Tea","messages":[)" + m(0) + "]}");
}

TEST_F(VodeDelta, KeepUpdatedAtKeepsTheTimeAndHashesWhatWasStored) {
    const std::string base = store(1);
    lib.set_times("c1", 5, 50);
    // The flag is an instruction to the save and not part of the chat, so it must not end up in
    // the stored text.
    const auto reply = delta(base, {1, 0, {m(1)}, 2}, R"({"keepUpdatedAt":true,"id":"c1","card_id":"card-1","title":"Tea"})");
    EXPECT_EQ(reply.meta.updated_at, 50);
    EXPECT_EQ(lib.number("SELECT updated_at FROM chats WHERE id='c1'"), 50);
    const std::string stored = lib.load("c1");
    // Taking the flag out means the document is written again with its keys sorted, so it begins
    // with "card_id" although the head began with the flag and "id".
    EXPECT_TRUE(stored.starts_with(R"({"card_id":"card-1","id":"c1","messages":[)")) << stored;
    // The hash must be of this rewritten text. One taken from the text as spliced would make the
    // client's next change look stale.
    EXPECT_EQ(reply.hash, sha(stored));
}

TEST_F(VodeDelta, MissingRowFileOrCardFailWithTheirTexts) {
    // The hash is wrong as well, yet the missing row is what gets reported.
    EXPECT_EQ(failure_of([&] { delta("x", {0, 0, {}, 0}, "", "nope"); }), "vode not found: nope");

    store(1);
    // The hash and the splice are both right, so the unknown card is the only thing left to
    // refuse.
    EXPECT_EQ(failure_of([&] {
                  delta(sha(lib.load("c1")), {1, 0, {}, 1}, R"({"id":"c1","card_id":"gone"})");
              }),
              "this chat's character no longer exists, so the chat can't be saved");

    // Done last because the check above still has to load the chat from this file.
    std::filesystem::remove(*lib.text("SELECT blob_path FROM chats WHERE id='c1'"));
    // The missing file is reported before the hash is compared.
    EXPECT_EQ(failure_of([&] { delta("stale", {0, 0, {}, 0}); }),
              "The saved data file for this item is missing (it was moved or deleted). Cards can be restored by "
              "re-importing them.");
}

TEST_F(VodeDelta, AStoredDocumentOfAnotherIdIsNotSpliced) {
    store(1);
    const std::string foreign = R"({"id":"c9","messages":[]})";
    // Sealed with the vault's own key, so the file opens normally and only the id inside it is
    // wrong.
    const auto sealed = vault::seal_with_vault_key(lib.v.vault, core::as_bytes(foreign));
    write_file(*lib.text("SELECT blob_path FROM chats WHERE id='c1'"), std::string(sealed.begin(), sealed.end()));
    // The hash matches the foreign document and the head names c1 as the row does. Only comparing
    // the id in the stored document can catch this.
    EXPECT_EQ(failure_of([&] { delta(sha(foreign), {0, 0, {}, 0}); }), "the change names another chat");
}

TEST(StoredMessages, CutsEachMessageAsItsExactText) {
    // The "messages" inside "a" is nested and must not be taken for the chat's list. The first
    // message holds brackets and an escaped quote within a string, none of which may end it early.
    // The id comes after the list and is written in escapes.
    const std::string text = "{\"a\":{\"messages\":1},\"messages\":[ {\"x\":[1,{\"y\":\"]}\\\"\"}]} ,2.5e3,\"s\", null ,[],{}],\"id\":\"\\u0063\\ud83d\\ude00\"}";
    const auto got = storage::stored_messages_read(text);
    EXPECT_EQ(got.id, "c\xF0\x9F\x98\x80");
    ASSERT_EQ(got.messages.size(), 6u);
    EXPECT_EQ(got.messages[0], "{\"x\":[1,{\"y\":\"]}\\\"\"}]}");
    EXPECT_EQ(got.messages[1], "2.5e3");
    EXPECT_EQ(got.messages[3], "null");
    // A null id reads the same as none at all.
    EXPECT_EQ(storage::stored_messages_read("{\"id\":null}").id, std::nullopt);
    EXPECT_TRUE(storage::stored_messages_read(" {} ").messages.empty());
}

TEST(StoredMessages, LongStringsEndAndFailWhereTheirSpecialByteIs) {
    const std::string plain(40, 'x');
    // Moves the special byte through every position of a 40-byte run, both ends included, so a
    // scan that takes several bytes at a time meets it at each offset.
    for (std::size_t at = 0; at <= plain.size(); ++at) {
        SCOPED_TRACE(at);
        // An escaped quote in the middle and an escaped backslash further on: neither may end the
        // string, and the plain run after them must still belong to it.
        const std::string escaped = plain.substr(0, at) + "\\\"" + plain.substr(at) + "\\\\" + plain;
        const std::string text = "{\"messages\":[\"" + escaped + "\",1]}";  // the cut messages are views into it
        const auto got = storage::stored_messages_read(text);
        ASSERT_EQ(got.messages.size(), 2u);
        EXPECT_EQ(got.messages[0], "\"" + escaped + "\"");
        const std::string control = plain.substr(0, at) + "\x01" + plain.substr(at);
        const std::string failure =
            failure_of([&] { storage::stored_messages_read("{\"messages\":[\"" + control + "\"]}"); });
        EXPECT_NE(failure.find("control character"), std::string::npos) << failure;
        // The opening `{"messages":["` is 14 characters long, so the string's first character is
        // column 15 and the control character stands at 15 + at.
        EXPECT_NE(failure.find("column " + std::to_string(15 + at)), std::string::npos) << failure;
    }
}

TEST(StoredMessages, RefusesWhatIsNotAStoredChat) {
    // Each pair is a text and a part of the failure it must give. In `[01]` the 0 is already a
    // complete number, so the reader complains about the 1 standing where a comma or bracket
    // should be.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 11"},
        {R"({"x":1,"x":2})", "duplicate field `x`"},
        {R"({"id":3})", "invalid type: number, expected a string"},
        {R"({"messages":{}})", "invalid type: map, expected a sequence"},
        {R"([])", "invalid type: sequence, expected a JSON object"},
        {"{\"messages\":[1,]}", "expected value"},
        {"{\"messages\":[{\"a\":1 \"b\":2}]}", "expected `,` or `}`"},
        {"{\"messages\":[\"a\nb\"]}", "control character"},
        {"{\"messages\":[01]}", "expected `,` or `]`"},
        {"{\"messages\":[{\"a\":tru}]}", "expected value"},
        {"{\"id\":\"\\ud800\"}", "lone leading surrogate"},
        {"{} x", "trailing characters"},
        {"{\"messages\":[[[[", "EOF while parsing a value"},
        {"", "EOF while parsing a value"},
    };
    for (const auto& [text, failure] : cases) {
        SCOPED_TRACE(text);
        const std::string got = failure_of([&] { storage::stored_messages_read(text); });
        EXPECT_NE(got.find(failure), std::string::npos) << got;
        // Every failure must also say where in the text it happened.
        EXPECT_NE(got.find(" at line "), std::string::npos) << got;
    }
    // Deep nesting is scanned without recursion.
    const std::string deep = "{\"messages\":[" + std::string(200000, '[') + std::string(200000, ']') + "]}";
    // The brackets balance, so all 400000 of them form a single message. A reader making one call
    // per level could run out of stack here.
    EXPECT_EQ(storage::stored_messages_read(deep).messages.size(), 1u);
}

}  // namespace
