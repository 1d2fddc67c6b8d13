// Whole chat saves and loads on a real vault database.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/clock.hpp"
#include "storage/vode_delta.hpp"
#include "storage/vode_support.hpp"
#include "vault/crypto.hpp"

using namespace ovik;
using namespace ovik::test;
using Json = nlohmann::json;

namespace {

// Puts card-1 in place before each test, because a save is refused when the chat's card has no
// row.
class VodeSave : public ::testing::Test {
protected:
    ChatLibrary lib;
    void SetUp() override { lib.add_card("card-1"); }
    std::int64_t chat_rows() { return lib.number("SELECT COUNT(*) FROM chats"); }
};

TEST_F(VodeSave, StoresTheTextByteForByteSealedUnderTheSafeId) {
    // Odd spacing, key order, escapes and non-ASCII text must come back exactly.
    const std::string text =
        "{ \"title\" :\"Tea \\u00e9 — ☕\",\n  \"id\":\"a/b\\\\c:d\", \"card_id\":\"card-1\",\n"
        "\"messages\":[ {\"role\":\"user\",\"content\":\"hi\"} , {\"role\":\"assistant\",\"content\":\"😀\"} ],\"z\":1.50 }";
    // The doubled backslash is JSON escaping, so the id holds a single one. Loading takes this
    // decoded id, not the form used in the file name.
    const auto meta = lib.save_text(text);
    EXPECT_EQ(meta.id, "a/b\\c:d");
    EXPECT_EQ(meta.msg_count, 2);
    EXPECT_EQ(lib.load("a/b\\c:d"), text);

    // Slash, backslash and colon each turn into an underscore in the file name, while the row
    // keeps the id unchanged.
    const std::string file = lib.blobs() + "/vode_a_b_c_d.blob";
    ASSERT_TRUE(std::filesystem::exists(file));
    const std::string sealed = read_file(file);
    EXPECT_TRUE(sealed.starts_with("OVIK1"));
    // The title is plain text in the document, so finding it here would mean the file was written
    // unsealed.
    EXPECT_EQ(sealed.find("Tea"), std::string::npos);
    EXPECT_EQ(lib.text("SELECT blob_path FROM chats"), file);
}

// An empty string still counts as an id, unlike a missing or non-text one, which is refused. Its
// file name is then just the prefix and the extension.
TEST_F(VodeSave, EmptyIdIsAChatToo) {
    lib.save(chat_doc("", "card-1"));
    EXPECT_TRUE(std::filesystem::exists(lib.blobs() + "/vode_.blob"));
    EXPECT_EQ(Json::parse(lib.load("")).at("id"), "");
}

// One document variation with the row columns and the returned meta it must produce. The two are
// listed apart because they differ: a group of one is stored as 1 in the row but left out of the
// meta.
struct RowCase {
    const char* name;
    Json fields;  // merged into a chat document of card-1
    const char* title;
    std::optional<std::string> note;
    std::string temp_persona;  // row value
    std::int64_t group_size;   // row value
    std::optional<std::string> art;
    Json meta_extra;  // the optional fields VodeMeta must carry (and no others)
};

TEST_F(VodeSave, DerivesTheIndexRow) {
    const std::string hex32(32, 'a');
    const std::string note250 = std::string(250, 'n');
    // The long note is trimmed first and then cut, so the two leading spaces do not use up any of
    // the 200 characters. A blank displayName gives way to the trimmed name, but just when the
    // persona's id equals personaId. Group members count as distinct non-empty strings: "a", "a",
    // "b", "" and 7 make 2. An art id of 31 digits is dropped, one of 32 gets the prefix.
    const RowCase cases[] = {
        {"no title", {{"title", nullptr}}, "New chat", {}, "", 0, {}, Json::object()},
        {"empty title", {{"title", ""}}, "", {}, "", 0, {}, Json::object()},
        {"blank note", {{"note", "   "}}, "T", {}, "", 0, {}, Json::object()},
        {"long note", {{"note", "  " + note250}}, "T", std::string(200, 'n'), "", 0, {}, {{"note", std::string(200, 'n')}}},
        {"persona name", {{"personaId", "p"}, {"tempPersona", {{"id", "p"}, {"displayName", " "}, {"name", " Ann "}}}}, "T", {}, "Ann", 0, {},
         {{"temp_persona", "Ann"}}},
        {"persona other id", {{"personaId", "q"}, {"tempPersona", {{"id", "p"}, {"name", "Ann"}}}}, "T", {}, "", 0, {}, Json::object()},
        {"group of two", {{"groupMembers", {"a", "a", "b", "", 7}}}, "T", {}, "", 2, {}, {{"group_size", 2}}},
        {"group of one", {{"groupMembers", {"a"}}}, "T", {}, "", 1, {}, Json::object()},
        {"art 31 digits", {{"art", {{"id", std::string(31, 'a')}}}}, "T", {}, "", 0, {}, Json::object()},
        {"art 32 digits", {{"art", {{"id", hex32}, {"mime", "image/webp"}}}}, "T", {}, "", 0, "chatimg_" + hex32,
         {{"art", "chatimg_" + hex32}}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "row-" + std::to_string(n++);
        Json doc = chat_doc(id, "card-1", Json::array({msg("user", "x")}));
        // Replaces the title that chat_doc builds from the id, so the expected title is the same
        // in each case that does not set its own.
        doc["title"] = "T";
        for (auto it = c.fields.begin(); it != c.fields.end(); ++it) {
            // A null in the case removes the key from the document, which is how "no title" gets a
            // document without one instead of a null title.
            if (it.value().is_null())
                doc.erase(it.key());
            else
                doc[it.key()] = it.value();
        }
        const auto meta = lib.save(doc);
        const std::string where = " FROM chats WHERE id='" + id + "'";
        EXPECT_EQ(lib.text("SELECT title" + where), c.title);
        EXPECT_EQ(lib.text("SELECT note" + where), c.note);
        EXPECT_EQ(lib.text("SELECT temp_persona" + where), c.temp_persona);
        EXPECT_EQ(lib.number("SELECT group_size" + where), c.group_size);
        EXPECT_EQ(lib.text("SELECT art" + where), c.art);
        EXPECT_EQ(lib.number("SELECT msg_count" + where), 1);

        // The whole object is compared, so an optional field that should be absent fails the case
        // as much as a wrong value. The time is taken from the meta itself because the clock can't
        // be predicted.
        Json expected = {{"id", id}, {"card_id", "card-1"}, {"title", c.title}, {"msg_count", 1}, {"updated_at", meta.updated_at}};
        expected.update(c.meta_extra);
        EXPECT_EQ(Json(meta), expected);
    }
}

TEST_F(VodeSave, MetaFieldsKeepTheirOrderInAnOrderedWriter) {
    // A plain json object sorts its keys and would hide the writing order, so the ordered kind is
    // used. The second value shows that empty optionals and a group size of 1 are omitted, and
    // that hash comes last.
    storage::VodeMeta m{"i", "c", "t", 3, 9, "n", "P", 2, "chatimg_x"};
    EXPECT_EQ(nlohmann::ordered_json(m).dump(),
              R"({"id":"i","card_id":"c","title":"t","msg_count":3,"updated_at":9,"note":"n","temp_persona":"P","group_size":2,"art":"chatimg_x"})");
    storage::VodeDeltaMeta d{{"i", "c", "t", 0, 1, {}, {}, 1, {}}, "h"};
    EXPECT_EQ(nlohmann::ordered_json(d).dump(), R"({"id":"i","card_id":"c","title":"t","msg_count":0,"updated_at":1,"hash":"h"})");
}

TEST_F(VodeSave, LaterSaveKeepsCreatedAtAndPathAndMovesUpdatedAt) {
    lib.save(chat_doc("c1", "card-1"));
    const auto path = lib.text("SELECT blob_path FROM chats WHERE id='c1'");
    // Old times make the effect of the next save visible; two saves within the same second could
    // otherwise carry equal times.
    lib.set_times("c1", 100, 200);
    Json doc = chat_doc("c1", "card-1", Json::array({msg("user", "one")}));
    const auto meta = lib.save(doc);
    EXPECT_EQ(lib.number("SELECT created_at FROM chats WHERE id='c1'"), 100);
    // The five seconds leave room for a clock tick between the save and this check.
    EXPECT_GE(meta.updated_at, static_cast<std::int64_t>(core::now_secs()) - 5);
    EXPECT_EQ(lib.number("SELECT updated_at FROM chats WHERE id='c1'"), meta.updated_at);
    EXPECT_EQ(lib.text("SELECT blob_path FROM chats WHERE id='c1'"), path);
    EXPECT_EQ(lib.number("SELECT msg_count FROM chats WHERE id='c1'"), 1);
}

TEST_F(VodeSave, KeepUpdatedAtIsNeverStoredAndTrueKeepsTheTime) {
    lib.save(chat_doc("c1", "card-1"));
    lib.set_times("c1", 100, 200);

    // The flag has to be taken out before storing, so this text can't be kept byte for byte as
    // other saves are. The repeated z, with its keys out of order, shows what the rewriting does
    // to the rest.
    const std::string kept = R"({"title":"T","keepUpdatedAt":true,"id":"c1","card_id":"card-1","z":{"b":1,"a":2},"z":{"y":1,"x":2}})";
    auto meta = lib.save_text(kept);
    EXPECT_EQ(meta.updated_at, 200);
    EXPECT_EQ(lib.number("SELECT updated_at FROM chats WHERE id='c1'"), 200);
    // The preview row carries the same time as the chat row, so a kept time must reach both
    // tables.
    EXPECT_EQ(lib.number("SELECT at FROM vode_preview WHERE vode_id='c1'"), 200);
    // Re-written compactly with keys in byte order at every depth; a repeated key keeps its last value.
    EXPECT_EQ(lib.load("c1"), R"({"card_id":"card-1","id":"c1","title":"T","z":{"x":2,"y":1}})");

    meta = lib.save_text(R"({"id":"c1","card_id":"card-1","keepUpdatedAt":false,"b":1,"a":0})");
    // A false flag is removed from the stored text as well, but the save takes the current time.
    EXPECT_NE(meta.updated_at, 200);
    EXPECT_EQ(lib.load("c1"), R"({"a":0,"b":1,"card_id":"card-1","id":"c1"})");

    // A chat without a row takes now.
    meta = lib.save_text(R"({"id":"new","card_id":"card-1","keepUpdatedAt":true})");
    EXPECT_GE(meta.updated_at, static_cast<std::int64_t>(core::now_secs()) - 5);
}

TEST_F(VodeSave, RefusalsWriteNothing) {
    const std::pair<std::string, std::string> cases[] = {
        {R"({"id":"c1","card_id":"card-1")", "parse error"},
        {R"(["c1"])", "vode has no id"},
        {R"({"card_id":"card-1"})", "vode has no id"},
        {R"({"id":5,"card_id":"card-1"})", "vode has no id"},
        {R"({"id":"c1"})", "this chat's character no longer exists, so the chat can't be saved"},
        {R"({"id":"c1","card_id":"gone"})", "this chat's character no longer exists, so the chat can't be saved"},
    };
    for (const auto& [text, failure] : cases) {
        SCOPED_TRACE(text);
        // The failure is searched for as a part of the message, since the parser's own text says
        // more than "parse error".
        const std::string got = failure_of([&] { lib.save_text(text); });
        EXPECT_NE(got.find(failure), std::string::npos) << got;
    }
    EXPECT_EQ(chat_rows(), 0);
    // Even the blobs folder is absent, so each refusal comes before anything is created on disk.
    EXPECT_FALSE(std::filesystem::exists(lib.blobs()));
}

TEST_F(VodeSave, LockedVaultAndMissingStateFailWithTheirTexts) {
    // Wiping the key leaves the vault locked while the database stays open, so the save fails for
    // want of the key and the row count can still be read.
    lib.v.vault.take_and_wipe();
    EXPECT_EQ(failure_of([&] { lib.save(chat_doc("c1", "card-1")); }), "vault is locked");
    EXPECT_EQ(chat_rows(), 0);

    // Each of the objects here is default-made and never opened or set, so the calls must report
    // the missing state themselves.
    db::DataRoot unset;
    const std::string doc = chat_doc("c1", "card-1").dump();
    EXPECT_EQ(failure_of([&] { storage::vode_save(unset, lib.v.vault, lib.db, doc); }), "data root is not set");
    db::Db closed;
    EXPECT_EQ(failure_of([&] { storage::vode_save(lib.root, lib.v.vault, closed, doc); }), "db not initialized");
    EXPECT_EQ(failure_of([&] { storage::vode_load(lib.v.vault, closed, "c1"); }), "db not initialized");
    EXPECT_EQ(failure_of([&] { storage::vode_set_timestamps(lib.v.vault, closed, "c1", 1, 2); }), "db not initialized");
}

TEST_F(VodeSave, AnIdNeverTakesOverAnotherItemsFile) {
    const std::string refused = "this chat's id names the same saved file as another item, so the chat can't be saved";
    lib.save(chat_doc("a/b", "card-1", Json::array({msg("user", "first")})));
    // These ids differ from "a/b" as text, yet each becomes vode_a_b.blob once its special
    // characters are replaced. Without the refusal, the later save would overwrite the first
    // chat's file and leave two rows pointing at it.
    for (const char* clash : {"a_b", "a\\b", "a:b"}) {
        SCOPED_TRACE(clash);
        EXPECT_EQ(failure_of([&] { lib.save(chat_doc(clash, "card-1")); }), refused);
    }
    // Reads the first chat again to show that the refused saves touched neither its file nor the
    // number of rows.
    EXPECT_EQ(Json::parse(lib.load("a/b")).at("messages").at(0).at("content"), "first");
    EXPECT_EQ(chat_rows(), 1);

    // A card kept from before the reserved-prefix rule owns "vode_x.blob".
    lib.add_card("vode:x");
    // With its colon replaced, the card's id gives the same name as chat "x". The helper stores a
    // different blob_path for that card, so the clash has to be found from the id and not from the
    // path in the row.
    EXPECT_EQ(failure_of([&] { lib.save(chat_doc("x", "card-1")); }), refused);

    // Other kinds' prefixes name other files.
    for (const char* fine : {"story_1", "forge_1", "wb_1", "vode_1"}) EXPECT_EQ(failure_of([&] { lib.save(chat_doc(fine, "card-1")); }), "");
    // The chat itself saves again.
    EXPECT_EQ(failure_of([&] { lib.save(chat_doc("a/b", "card-1")); }), "");
}

TEST_F(VodeSave, WritesThePreviewRowForTheSavedTime) {
    auto meta = lib.save(chat_doc("c1", "card-1", Json::array({msg("user", "hello there")})));
    EXPECT_EQ(lib.number("SELECT at FROM vode_preview WHERE vode_id='c1'"), meta.updated_at);
    EXPECT_EQ(Json::parse(*lib.text("SELECT preview FROM vode_preview WHERE vode_id='c1'")).at("text"), "hello there");

    meta = lib.save(chat_doc("c1", "card-1"));
    // A chat without shown text keeps its preview row with an empty string. The helper returns
    // nothing for an absent row, so equality with "" also proves that the row is there.
    EXPECT_EQ(lib.text("SELECT preview FROM vode_preview WHERE vode_id='c1'"), "");
}

TEST_F(VodeSave, LoadFailures) {
    EXPECT_EQ(failure_of([&] { lib.load("nope"); }), "vode not found: nope");

    lib.save(chat_doc("c1", "card-1"));
    const auto path = *lib.text("SELECT blob_path FROM chats WHERE id='c1'");
    // Removes the file but leaves the row, so the load finds the chat and then fails on its data,
    // with a different message from that of an unknown id.
    std::filesystem::remove(path);
    EXPECT_EQ(failure_of([&] { lib.load("c1"); }),
              "The saved data file for this item is missing (it was moved or deleted). Cards can be restored by "
              "re-importing them.");

    // The byte 0xFF can't occur in UTF-8. The text is sealed with the right key, so unsealing
    // succeeds and the failure comes from the check of the text afterwards.
    const std::string bad = "{\"id\":\"c1\",\"x\":\"\xff\"}";
    const auto sealed = vault::seal_with_vault_key(lib.v.vault, core::as_bytes(bad));
    write_file(path, std::string(sealed.begin(), sealed.end()));
    EXPECT_EQ(failure_of([&] { lib.load("c1"); }), "vode blob is not valid UTF-8");

    write_file(path, "not sealed at all");
    EXPECT_EQ(failure_of([&] { lib.load("c1"); }), "not an OVIK blob");
}

TEST_F(VodeSave, SetTimestamps) {
    lib.save(chat_doc("c1", "card-1"));
    lib.set_times("c1", 10, 20);
    // An absent time leaves its column as it was: created_at stays 10 while updated_at moves from
    // 20 to 30.
    storage::vode_set_timestamps(lib.v.vault, lib.db, "c1", std::nullopt, 30);
    EXPECT_EQ(lib.number("SELECT created_at FROM chats WHERE id='c1'"), 10);
    EXPECT_EQ(lib.number("SELECT updated_at FROM chats WHERE id='c1'"), 30);
    // An unknown id is accepted silently; no row matches and nothing is reported.
    EXPECT_EQ(failure_of([&] { storage::vode_set_timestamps(lib.v.vault, lib.db, "nobody", 1, 2); }), "");
}

// Saves racing on one chat must leave the row describing the file that won.
TEST_F(VodeSave, ConcurrentSavesLeaveRowAndFileTogether) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < 5; ++k) {
                Json messages = Json::array();
                // The counts t * 5 + k + 1 run from 1 to 40 without a repeat, so the number of
                // messages identifies one save out of the forty.
                for (int m = 0; m < t * 5 + k + 1; ++m) messages.push_back(msg("user", "m"));
                lib.save(chat_doc("race", "card-1", messages));
            }
        });
    }
    // The row and the file may be compared just after the last save has finished; before that, a
    // running save could change one between the two reads.
    for (auto& th : threads) th.join();
    const auto stored = Json::parse(lib.load("race"));
    // Which save wins is left open. A row from one save beside a file from another would show as
    // two different counts.
    EXPECT_EQ(lib.number("SELECT msg_count FROM chats WHERE id='race'"), static_cast<std::int64_t>(stored.at("messages").size()));
}

}  // namespace
