// Filing rows of the non-card libraries.
#include "media/folder_items.hpp"

#include <gtest/gtest.h>

#include "media/folder_tree.hpp"
#include "media/vault_library.hpp"
#include "support/error_of.hpp"

namespace ovik::media {
namespace {

using test::error_of;

struct Items : ::testing::Test {
    test::VaultLibrary lib;
    vault::Vault& vault = lib.v.vault;
    db::Db& db = lib.db;
    std::string lore = folder_create(vault, db, "Lore", std::nullopt, "lorebook").id;
    std::string lore_sub = folder_create(vault, db, "Sub", lore, std::nullopt).id;
    std::string gens = folder_create(vault, db, "Gens", std::nullopt, "generator").id;

    std::int64_t set(std::vector<std::string> ids, std::optional<std::string> folder, std::string kind = "lorebook") {
        return folder_items_set(vault, db, std::move(kind), std::move(ids), std::move(folder));
    }
};

TEST_F(Items, CountsOfTheStatements) {
    struct Case {
        std::vector<std::string> ids;
        std::optional<std::string> folder;
        std::int64_t changed;
    };
    const std::vector<Case> cases = {
        {{}, "lore", 0},
        {{"w1", "w1"}, "lore", 2},  // filed twice: counted twice
        {{"w1"}, "lore", 1},        // already there: rewritten
        {{"w1", "w1"}, std::nullopt, 1},
        {{"w2"}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        const auto folder = c.folder ? std::optional<std::string>(lore) : std::nullopt;
        EXPECT_EQ(set(c.ids, folder), c.changed);
    }
    EXPECT_TRUE(folder_items_list(db, "lorebook").empty());
}

TEST_F(Items, RefusalsWriteNothing) {
    set({"w1"}, lore);
    struct Case {
        std::string kind;
        std::optional<std::string> folder;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"lorebook", gens, "That folder belongs to another library."},
        {"lorebook", "gone", "That folder no longer exists."},
        {"card", lore, "cards are filed with card_set_folder"},
        {"Lorebook", lore, "unknown folder kind: Lorebook"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { set({"w1", "w2"}, c.folder, c.kind); }), c.error) << c.kind;
    EXPECT_EQ(error_of([&] { set({}, "gone"); }), "That folder no longer exists.");
    // An id a NUL cuts short is never filed, nor the ones beside it.
    EXPECT_EQ(error_of([&] { set({"w2", std::string("w\0x", 3)}, lore); }), "That item id is not allowed.");
    const auto rows = folder_items_list(db, "lorebook");
    ASSERT_EQ(rows.size(), 1u);
    nlohmann::ordered_json j = rows[0];
    EXPECT_EQ(j.dump(), R"({"item_id":"w1","folder_id":")" + lore + R"("})");

    db::Db closed;
    EXPECT_EQ(error_of([&] { folder_items_set(vault, closed, "card", {}, std::nullopt); }), "db not initialized");
    EXPECT_EQ(error_of([&] { folder_items_list(closed, "card"); }), "cards are filed with card_set_folder");
}

TEST_F(Items, FolderDeleteTakesItsSubtreesRows) {
    set({"w1"}, lore_sub);
    set({"g1"}, gens, "generator");
    folder_delete(vault, db, lore);
    EXPECT_TRUE(folder_items_list(db, "lorebook").empty());
    EXPECT_EQ(folder_items_list(db, "generator").size(), 1u);
}

}  // namespace
}  // namespace ovik::media
