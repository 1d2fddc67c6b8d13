// The shared restore steps: folders merged by parent and name or kept by id, folder items, and
// the naming rules of staged sessions and chats.
#include <gtest/gtest.h>

#include "backup/restore_folders.hpp"
#include "backup/restore_worker.hpp"
#include "backup/staging.hpp"
#include "db/vault_db_support.hpp"
#include "support/temp_folder.hpp"

namespace ovik::backup {
namespace {

using Json = nlohmann::json;

// A staging database in a temp vault folder, with the two counters the restore step fills. The
// connection is declared after the folder, so it is destroyed first and the database is closed
// before its files are removed.
struct Staged {
    test::VaultFolder v;
    std::unique_ptr<db::Connection> conn;
    std::vector<std::string> skipped;
    std::uint64_t folders = 0;
    Staged() {
        // The folder is made before the staging database is opened in it.
        std::filesystem::create_directories(v.dir / "st");
        conn = stage_db_open(v.dir / "st", v.vault);
    }
    // "id|parent|name|kind" of every staged folder, in order.
    std::vector<std::string> rows() {
        std::vector<std::string> out;
        // The order is that of seq, so a test can see in which order folders were placed. A folder
        // at the root shows "-" as its parent.
        for (auto st = conn->prepare("SELECT id, ifnull(parent_id, '-'), name, kind FROM folders ORDER BY seq"); st.step();)
            out.push_back(st.get_text(0) + "|" + st.get_text(1) + "|" + st.get_text(2) + "|" + st.get_text(3));
        return out;
    }
    std::vector<std::string> items() {
        std::vector<std::string> out;
        // Sorted by item id, so the expected lists don't depend on the order of insertion.
        for (auto st = conn->prepare("SELECT kind, item_id, folder_id FROM items ORDER BY item_id"); st.step();)
            out.push_back(st.get_text(0) + "|" + st.get_text(1) + "|" + st.get_text(2));
        return out;
    }
};

// The id "taken" is in use here under another name and kind, which makes the manifest's folder of
// that id a clash and not a match.
const std::vector<VaultFolder> kVault = {{"v1", std::nullopt, "work", "card"}, {"taken", std::nullopt, "Other", "card"}};

TEST(RestoreFolders, MergeModePlacesParentsFirstAndMatchesByFoldedName) {
    Staged s;
    const Json manifest = Json::parse(R"({
      "folders": [
        {"id": "child", "parent_id": "a", "name": "Kid", "kind": "card"},
        {"id": "a", "parent_id": null, "name": " WORK ", "kind": "card"},
        {"id": "taken", "name": "Fresh", "kind": "lorebook"},
        {"id": "blank", "name": "  ", "kind": "card"},
        {"id": "orphan", "parent_id": "blank", "name": "Orphan", "kind": "card"},
        {"id": "c1", "parent_id": "c2", "name": "C1", "kind": "card"},
        {"id": "c2", "parent_id": "c1", "name": "C2", "kind": "card"},
        {"id": "long", "name": "Long", "kind": "card"}
      ],
      "folders_other": [
        {"id": "g", "name": "Gen", "kind": "generator", "hidden": true},
        {"id": "x", "name": "Card kind", "kind": "card"}
      ],
      "folder_items": [
        {"kind": "generator", "item_id": "i1", "folder_id": "g"},
        {"kind": "card", "item_id": "i2", "folder_id": "a"},
        {"kind": "lorebook", "item_id": "i3", "folder_id": "a"},
        {"kind": "lorebook", "item_id": "i4", "folder_id": "nowhere"}
      ]})");
    Json with_long = manifest;
    // Index 7 is the folder "long". Its id is made 129 characters long here, too long to be kept,
    // so it gets a new one.
    with_long["folders"][7]["id"] = std::string(129, 'l');
    // The map leads from the manifest's ids to the ids really used, be they kept, new or the
    // vault's own.
    const auto map = restore_folders(*s.conn, kVault, with_long, s.skipped, s.folders);
    // The name is blank after trimming, so nothing stands between "folder" and the colon.
    EXPECT_EQ(s.skipped, std::vector<std::string>{"folder : Folder name can't be empty."});
    EXPECT_EQ(map.at("a"), "v1");  // " WORK " is the vault's "work"
    EXPECT_NE(map.at("taken"), "taken");
    EXPECT_NE(map.at(std::string(129, 'l')), std::string(129, 'l'));
    EXPECT_FALSE(map.count("blank"));
    // A card folder listed under folders_other is passed over without an entry in skipped.
    EXPECT_FALSE(map.count("x"));
    const auto rows = s.rows();
    // The child is listed before its parent "a" but has to wait until "a" is resolved to v1. The
    // orphan, whose parent was refused, and c1 and c2, which name each other as parent, end up at
    // the root instead of being lost.
    const std::vector<std::string> expected = {
        // the pending list is walked from its end
        map.at(std::string(129, 'l')) + "|-|Long|card", map.at("taken") + "|-|Fresh|card", "child|v1|Kid|card",
        "orphan|-|Orphan|card", "c1|-|C1|card", "c2|-|C2|card", "g|-|Gen|generator"};
    EXPECT_EQ(rows, expected);
    // Seven folders are staged and one is merged into the vault's "work"; the count includes the
    // merged one.
    EXPECT_EQ(s.folders, 8u);
    // An item follows its folder through the map, so i3 in "a" lands in v1. The card item i2 is
    // left out, and so is i4, whose folder doesn't exist.
    EXPECT_EQ(s.items(), (std::vector<std::string>{"generator|i1|g", "lorebook|i3|v1"}));
}

// In sync mode ids are taken as they are and a blank name is stored as empty instead of being
// refused.
TEST(RestoreFolders, SyncModeKeepsIdsAndItemsMayNameVaultFolders) {
    Staged s;
    const Json manifest = Json::parse(R"({"sync": true,
      "folders": [{"id": "n", "name": " ", "kind": "doc_style", "parent_id": "v1"}, {"name": "no id", "kind": "card"}],
      "folders_other": [{"id": "o", "name": "O", "kind": "lorebook"}],
      "folder_items": [{"kind": "lorebook", "item_id": "w", "folder_id": "v1"}]})");
    restore_folders(*s.conn, kVault, manifest, s.skipped, s.folders);
    // The folder without an id and the one in folders_other are dropped, neither with an entry in
    // skipped. The parent v1 is found in the vault, not in the manifest.
    EXPECT_EQ(s.rows(), std::vector<std::string>{"n|v1||doc_style"});
    EXPECT_EQ(s.items(), std::vector<std::string>{"lorebook|w|v1"});
    EXPECT_TRUE(s.skipped.empty());
}

TEST(RestoreNaming, SessionNamesNotesAndMessageTimes) {
    // The two lengths lie on either side of the cut: 40 characters stay whole, 41 become 40 and an
    // ellipsis.
    const std::string u41(41, 'u'), u40(40, 'u');
    // A name of its own comes first, trimmed. Otherwise the name comes from the card, then from
    // what the user wrote, then from a fallback by mode. "Unnamed character" counts as no name,
    // and the AI's message is passed over, so that session is called "hi".
    const std::pair<std::string, std::string> sessions[] = {
        {R"({"name":"  Mine "})", "Mine"},
        {R"({"mode":"lorebook","card":{"world":{"worldbook_name":" Realm "}}})", "Realm"},
        {R"({"mode":"styles","card":{"doc_styles":[]}})", "Untitled style"},
        {R"({"mode":"story"})", "Untitled session"},
        {R"({"card":{"name":"Unnamed character"},"messages":[{"role":"ai","content":"x"},{"role":"user","content":" hi "}]})", "hi"},
        {R"({"messages":[{"role":"user","content":")" + u41 + R"("}]})", u40 + "\u2026"},
        {R"({"messages":[{"role":"user","content":")" + u40 + R"("}]})", u40},
        {R"({"mode":"generators","card":{"generators":[{"name":"Gen"}]}})", "Gen"},
    };
    for (const auto& [doc, name] : sessions) EXPECT_EQ(forge_session_name(Json::parse(doc)), name) << doc;

    // A note is cut at 200 characters without an ellipsis, and one of mere spaces counts as none.
    EXPECT_EQ(vode_note(Json{{"note", std::string(250, 'n')}}), std::string(200, 'n'));
    EXPECT_EQ(vode_note(Json{{"note", "   "}}), std::nullopt);

    using Times = std::optional<std::pair<std::int64_t, std::int64_t>>;
    // The result is the earliest and the latest time, brought from milliseconds to whole seconds
    // by dropping the rest: 1500.7 gives 1 and 2999 gives 2. The negative number and the text "9"
    // are ignored; counting either would pull the earliest time down to 0.
    EXPECT_EQ(vode_message_times(Json::parse(R"({"messages":[{"ts":2999},{"ts":1500.7},{"ts":-4},{"ts":"9"}]})")),
              Times(std::pair<std::int64_t, std::int64_t>{1, 2}));
    EXPECT_EQ(vode_message_times(Json::parse(R"({"messages":[{}]})")), Times());
}

}  // namespace
}  // namespace ovik::backup
