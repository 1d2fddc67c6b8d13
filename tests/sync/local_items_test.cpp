// The local view of each syncable kind, read from a real vault database's rows.
#include <gtest/gtest.h>

#include <set>

#include "storage/card_library_fixture.hpp"
#include "support/error_of.hpp"
#include "sync/ledger/local_items.hpp"

using namespace ovik;
using ovik::test::CardLibrary;

namespace {

// With no `id` the read covers the whole kind; with one it is narrowed to that item. The
// connection lock is held only until the return, so a test can change rows between two reads.
std::vector<sync::LocalItem> local_of(CardLibrary& lib, std::string_view kind, std::optional<std::string> id = {}) {
    auto conn = lib.db.lock();
    return sync::local_items_read(*conn, kind, id);
}

// Reads the row afresh on each call. `at(0)` throws when c1 is not listed, so a missing card fails
// the test instead of giving an empty stamp.
std::string card_stamp_now(CardLibrary& lib) { return local_of(lib, "card", std::string("c1")).at(0).stamp; }

}  // namespace

TEST(LocalItems, CardStampsMoveWithEachOrganisationField) {
    CardLibrary lib;
    lib.exec("INSERT INTO folders (id, name, created_at) VALUES ('f1', 'F', 0)");
    lib.exec("INSERT INTO cards (id, name, blob_path, created_at, updated_at, favorite, tags) "
             "VALUES ('c1', 'x', '/b/c1.blob', 5, 7, 1, 'a,b')");
    const auto item = local_of(lib, "card").at(0);
    // The stamp is `updated_at` and a colon, here "7:", followed by 24 more characters, which
    // makes 26 in all.
    EXPECT_TRUE(item.stamp.starts_with("7:"));
    EXPECT_EQ(item.stamp.size(), 2u + 24u);
    EXPECT_EQ(item.times, (std::pair<std::int64_t, std::int64_t>(5, 7)));
    const auto& blob = std::get<sync::BlobFile>(item.source);
    EXPECT_EQ(blob.path, "/b/c1.blob");
    EXPECT_EQ(blob.org->tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(blob.org->favorite);

    // Holds every stamp met so far, so a change fails if it brings back any earlier stamp, not
    // just the one before it.
    std::set<std::string> seen = {item.stamp};
    // The updates add up on one row and none of them touches `updated_at`. The "7:" prefix
    // therefore stays, and the difference has to come from the part after it. The last note holds
    // a double quote and a bar, which must still give a stamp of its own.
    for (const char* change : {"UPDATE cards SET favorite=0", "UPDATE cards SET tags='a'", "UPDATE cards SET notes='n'",
                               "UPDATE cards SET folder_id='f1'", "UPDATE cards SET notes='n\"|'"}) {
        lib.exec(change);
        EXPECT_TRUE(seen.insert(card_stamp_now(lib)).second) << change;
        EXPECT_TRUE(card_stamp_now(lib).starts_with("7:")) << change;
    }
}

TEST(LocalItems, InlineKindsCarryTheirBodies) {
    CardLibrary lib;
    // `hidden` is stored as 5 to show that a nonzero number becomes plain `true` in the body.
    lib.exec("INSERT INTO folders (id, parent_id, name, kind, hidden, show_nested, created_at) VALUES "
             "('f9', NULL, 'F', 'card', 5, 0, 0)");
    // c1 has an empty `image`, so only c2 counts as having art.
    lib.exec("INSERT INTO cards (id, name, blob_path, created_at, updated_at, image) VALUES "
             "('c1', 'x', 'p', 0, 0, ''), ('c2', 'y', 'q', 0, 0, 'image/png')");
    lib.exec("INSERT INTO folder_items (kind, item_id, folder_id) VALUES ('card', 'c1', 'f9')");
    // Only k1 has a `resolved_at`, so it alone is a resolution, with that 9 as its `at`; its null
    // choice is kept as null. k2 is still open and is left out.
    lib.exec("INSERT INTO sync_conflicts (id, kind, item, reason, at, mine, loser_device, winner_hash, loser_hash, "
             "resolved_at, choice) VALUES ('k1', 'card', 'c1', 'edit', 0, 0, 'd', 'w', 'l', 9, NULL), "
             "('k2', 'card', 'c1', 'edit', 0, 0, 'd', 'w', 'l', NULL, NULL)");
    struct Case {
        const char* kind;
        std::optional<std::string> id;
        std::vector<std::string> ids;
        nlohmann::json first_body;
    };
    // A folder item's id is its kind and item id joined by a colon, so "card:c1" finds the row and
    // a bare "c1" finds nothing. Kinds are matched by exact case: "Card" gives an empty list, not
    // an error.
    const Case cases[] = {
        {"folder", {}, {"f9"}, nlohmann::json::parse(R"({"id":"f9","parent_id":null,"name":"F","kind":"card","hidden":true,"show_nested":false})")},
        {"folder_item", {}, {"card:c1"}, nlohmann::json::parse(R"({"kind":"card","item_id":"c1","folder_id":"f9"})")},
        {"folder_item", std::string("card:c1"), {"card:c1"}, nullptr},
        {"folder_item", std::string("c1"), {}, nullptr},
        {"resolution", {}, {"k1"}, nlohmann::json::parse(R"({"id":"k1","choice":null,"at":9})")},
        {"art", {}, {"c2"}, nullptr},
        {"entry", {}, {}, nullptr},
        {"Card", {}, {}, nullptr},
    };
    for (const auto& c : cases) {
        const auto items = local_of(lib, c.kind, c.id);
        std::vector<std::string> ids;
        for (const auto& i : items) ids.push_back(i.id);
        EXPECT_EQ(ids, c.ids) << c.kind;
        // A null `first_body` means that the case checks ids only.
        if (!c.first_body.is_null()) {
            EXPECT_EQ(std::get<sync::InlineBody>(items.at(0).source).body, c.first_body) << c.kind;
        }
    }
    EXPECT_EQ(local_of(lib, "art").at(0).stamp, "image/png");

    // The slash and the colon both become underscores, so an id cannot add a folder level to the
    // path.
    EXPECT_TRUE(sync::picture_path(lib.images_folder(), "x/y:z").ends_with("/x_y_z.img"));
}

TEST(LocalItems, AnExtraVaultIsBoundToItsSyncedIdentity) {
    CardLibrary lib;
    vault::VaultRegistry registry;
    library::VaultList list;
    // The vault has to be in the stored list first, because the identity is set on an entry found
    // by its id.
    list.list.push_back({"v1", "Work", "/x", 0, std::nullopt});
    library::vault_list_write(lib.v.vault, lib.db, list);

    sync::vault_sync_uuid_set(registry, lib.v.vault, lib.db, "v1", std::string("u1"));
    EXPECT_EQ(library::vault_list_read(lib.v.vault, lib.db).list.at(0).sync_uuid, "u1");
    // An unknown id is an error even when the call would only clear the identity.
    EXPECT_EQ(test::error_of([&] { sync::vault_sync_uuid_set(registry, lib.v.vault, lib.db, "gone", std::nullopt); }),
              "That vault is gone.");
    sync::vault_sync_uuid_set(registry, lib.v.vault, lib.db, "v1", std::nullopt);
    EXPECT_EQ(library::vault_list_read(lib.v.vault, lib.db).list.at(0).sync_uuid, std::nullopt);
}
