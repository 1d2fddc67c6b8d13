// The sync trash and conflict tables on a real vault database, the label items are shown
// under, and the test that drops conflicts differing only by a folder of the same name.
#include <gtest/gtest.h>

#include "storage/card_library_fixture.hpp"
#include "sync/apply/placement.hpp"
#include "sync/apply/sync_tables.hpp"

using namespace ovik;
using nlohmann::json;
using ovik::test::CardLibrary;

TEST(SyncTables, ItemLabels) {
    struct Row {
        std::string kind;
        json body;
        std::string label;
    };
    // Longer than the 48 characters a "direct" label is cut to, which shows that the cut applies
    // there and not to a lorebook's name.
    const std::string sixty(60, 'x');
    // Each row settles one choice. A blank char_ui_name gives way to the name, but one with text
    // keeps its outer spaces. Title comes before name for a vode. A "direct" item looks at its
    // first user message alone: when that is blank, the later one isn't tried and the id is used.
    // A folder's title is ignored.
    const std::vector<Row> rows = {
        {"card", {{"data", {{"name", "Ann"}, {"metadata", {{"char_ui_name", "  "}}}}}}, "Ann"},
        {"card", {{"data", {{"metadata", {{"char_ui_name", " Bea "}}}}}}, " Bea "},
        {"card", json::array(), "i1"},
        {"vode", {{"title", "T"}, {"name", "N"}}, "T"},
        {"story", {{"name", "N"}}, "N"},
        {"entry", {{"key", "k"}}, "k"},
        {"entry", "plain", "plain"},
        {"entry", "   ", "i1"},
        {"direct", {{"messages", {{{"role", "assistant"}, {"content", "a"}}, {{"role", "user"}, {"content", " "}}, {{"role", "user"}, {"content", "later"}}}}}, "i1"},
        {"direct", {{"messages", {{{"role", "user"}, {"content", sixty}}}}}, std::string(48, 'x')},
        {"lorebook", {{"name", sixty}}, sixty},
        {"folder", {{"title", "T"}}, "i1"},
    };
    for (const auto& r : rows) EXPECT_EQ(sync::item_label(r.kind, "i1", r.body), r.label) << r.kind << " " << r.body;
}

TEST(SyncTables, TrashRowsAndConflictsRecordedOnce) {
    CardLibrary lib;
    sync::trash_insert(lib.db, "card", "c1", sync::kWhyPeerDeleted, std::string("d2"), json{{"id", "c1"}});
    // The stored time is a multiple of 1000, so its last three digits carry nothing.
    EXPECT_EQ(lib.count("SELECT at % 1000 FROM sync_trash"), 0);
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM sync_trash WHERE why='deleted on another device' AND device='d2' AND body='{\"id\":\"c1\"}'"), 1);

    sync::NewConflictRow row{"k1", "card", "c1", "edit", true, "d2", "wh", "lh", json{{"id", "c1"}}, std::nullopt};
    // The count returned is of rows really added: the same id twice in one batch gives 1.
    EXPECT_EQ(sync::conflicts_insert(lib.db, {row, row}), 1u);
    // Settles the conflict by hand and keeps its row, since the row is what stops the same id from
    // being added again.
    lib.exec("UPDATE sync_conflicts SET resolved_at=5, body=NULL WHERE id='k1'");
    EXPECT_EQ(sync::conflicts_insert(lib.db, {row}), 0u);  // settled: never raised again
    // The content is unchanged, so the id alone decides whether a conflict is new.
    row.id = "k2";
    EXPECT_EQ(sync::conflicts_insert(lib.db, {row}), 1u);

    // With no id the read returns open conflicts, so k1 is absent. Asking for k1 by id finds it
    // although it is settled, with its NULL body read as a JSON null.
    const auto open = sync::conflict_rows_read(lib.db, std::nullopt);
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].id, "k2");
    EXPECT_TRUE(open[0].mine);
    EXPECT_EQ(open[0].body, (json{{"id", "c1"}}));
    const auto settled = sync::conflict_rows_read(lib.db, std::string("k1"));
    ASSERT_EQ(settled.size(), 1u);
    EXPECT_TRUE(settled[0].resolved);
    EXPECT_TRUE(settled[0].body.is_null());
}

namespace {

// Writes the row directly, so a test can build trees of its choosing. No parent makes a top-level
// folder, and the kind says which tree it belongs to.
void folder(CardLibrary& lib, const std::string& id, const std::optional<std::string>& parent, const std::string& name,
            const std::string& kind = "card") {
    auto conn = lib.db.lock();
    conn->prepare("INSERT INTO folders (id, parent_id, name, created_at, kind) VALUES (?1, ?2, ?3, 0, ?4)")
        .bind_all(id, parent, name, kind)
        .run();
}

// Cards made here differ in folder_id alone, so whatever the comparison says comes from the
// folders. No folder is an explicit null, not an absent member.
json card_in(const std::optional<std::string>& folder_id) {
    json c = {{"id", "c1"}, {"data", {{"name", "Ann"}}}, {"org", json::object()}};
    c["org"]["folder_id"] = folder_id ? json(*folder_id) : json(nullptr);
    return c;
}

}  // namespace

TEST(SyncTables, PlacementOnlyConflicts) {
    CardLibrary lib;
    folder(lib, "f1", std::nullopt, "Heroes");
    folder(lib, "f2", std::nullopt, " heroes ");
    folder(lib, "f3", std::nullopt, "Heroes", "lorebook");
    folder(lib, "f4", "f1", "Old");
    const std::vector<sync::Incoming> none;
    // The ids differ, but "Heroes" and " heroes " count as the same name: case and outer spaces
    // are ignored.
    EXPECT_TRUE(sync::conflict_is_placement_only(lib.db, "card", card_in("f1"), card_in("f2"), none));
    EXPECT_FALSE(sync::conflict_is_placement_only(lib.db, "card", card_in("f1"), card_in("f3"), none));  // other tree
    EXPECT_FALSE(sync::conflict_is_placement_only(lib.db, "card", card_in("f1"), card_in("f1"), none));  // same id
    // Whole paths are compared: Heroes/Old is not Heroes, though one starts with the other.
    EXPECT_FALSE(sync::conflict_is_placement_only(lib.db, "card", card_in("f4"), card_in("f2"), none));
    EXPECT_FALSE(sync::conflict_is_placement_only(lib.db, "card", card_in("f1"), card_in(std::nullopt), none));
    EXPECT_FALSE(sync::conflict_is_placement_only(lib.db, "story", card_in("f1"), card_in("f2"), none));
    json renamed = card_in("f1");
    // The folders would match, but any other difference in the body makes it a real conflict that
    // must be kept.
    renamed["data"]["name"] = "Bea";
    EXPECT_FALSE(sync::conflict_is_placement_only(lib.db, "card", renamed, card_in("f2"), none));

    // A folder the same batch brings is found before the table.
    sync::Incoming incoming;
    // f9 is never written to the folders table, so its name can come from the batch alone. A
    // folder and the items in it may arrive together, before either is stored.
    incoming.entry.kind = "folder";
    incoming.entry.id = "f9";
    incoming.body = {{"id", "f9"}, {"parent_id", nullptr}, {"name", "HEROES"}, {"kind", "card"}};
    EXPECT_TRUE(sync::conflict_is_placement_only(lib.db, "folder_item", json{{"kind", "card"}, {"item_id", "c1"}, {"folder_id", "f9"}},
                                                 json{{"kind", "card"}, {"item_id", "c1"}, {"folder_id", "f1"}}, {incoming}));

    // Chains deeper than 64 compare by their 64 names alone.
    for (int i = 0; i < 70; ++i) {
        // Each chain has 70 folders, and b0 at the root is of another kind than a0. Walking up 64
        // names from b69 stops at b6, so that difference isn't reached and the two places count as
        // equal.
        folder(lib, "a" + std::to_string(i), i ? std::optional("a" + std::to_string(i - 1)) : std::nullopt, "n");
        folder(lib, "b" + std::to_string(i), i ? std::optional("b" + std::to_string(i - 1)) : std::nullopt, "n",
               i ? "card" : "lorebook");
    }
    const auto deep = sync::folder_path_names(lib.db, "a69", none);
    ASSERT_TRUE(deep);
    // The cap also bounds the walk, so folders that name each other as parent could not keep it
    // going for ever.
    EXPECT_EQ(deep->size(), 64u);
    EXPECT_TRUE(sync::conflict_is_placement_only(lib.db, "card", card_in("a69"), card_in("b69"), none));
}
