// The folder trees: listing, creating, renaming, moving, deleting and the view flags, on a real
// database.
#include "media/folder_tree.hpp"

#include <gtest/gtest.h>

#include "db/connection.hpp"
#include "media/vault_library.hpp"
#include "support/error_of.hpp"

namespace ovik::media {
namespace {

using test::error_of;

struct Folders : ::testing::Test {
    test::VaultLibrary lib;
    vault::Vault& vault = lib.v.vault;
    db::Db& db = lib.db;

    std::string make(const std::string& name, std::optional<std::string> parent = std::nullopt,
                     std::optional<std::string> kind = std::nullopt) {
        return folder_create(vault, db, name, std::move(parent), std::move(kind)).id;
    }
    // A chain of `depth` nested folders; the deepest one's id.
    std::string chain(int depth, const std::string& stem = "level") {
        std::optional<std::string> parent;
        for (int i = 1; i <= depth; ++i) parent = make(stem + std::to_string(i), parent);
        return *parent;
    }
    std::optional<std::string> parent_of(const std::string& id) {
        auto conn = db.lock();
        auto stmt = conn->prepare("SELECT parent_id FROM folders WHERE id=?1");
        stmt.bind_all(id).query_row();
        return stmt.get_text_opt(0);
    }
};

TEST_F(Folders, ListsOneLibraryInByteOrder) {
    make("beta");
    make("Zeta");
    make("alpha");
    make("Lore", std::nullopt, "lorebook");
    std::vector<std::string> names;
    for (const auto& f : folder_list(db, std::nullopt)) names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "alpha", "beta"}));
    const auto lore = folder_list(db, "lorebook");
    ASSERT_EQ(lore.size(), 1u);
    nlohmann::ordered_json j = lore[0];
    EXPECT_EQ(j.dump(), R"({"id":")" + lore[0].id +
                            R"(","parent_id":null,"name":"Lore","sort_order":0,"created_at":)" +
                            std::to_string(lore[0].created_at) + R"(,"hidden":false,"show_nested":false,"kind":"lorebook"})");
    // Seconds, not milliseconds.
    EXPECT_LT(lore[0].created_at, 100'000'000'000);
    EXPECT_GT(lore[0].created_at, 1'600'000'000);
}

TEST_F(Folders, KindIsCheckedBeforeTheDatabase) {
    db::Db closed;
    EXPECT_EQ(error_of([&] { folder_list(closed, "Card"); }), "unknown folder kind: Card");
    EXPECT_EQ(error_of([&] { folder_list(closed, std::nullopt); }), "db not initialized");
    EXPECT_EQ(error_of([&] { folder_create(vault, db, "x", std::nullopt, "vode"); }), "unknown folder kind: vode");
}

TEST_F(Folders, CreateRules) {
    const std::string ideas = make(" Ideas ");
    const std::string deep = chain(4, "d");
    const std::string three = *parent_of(deep);
    struct Case {
        std::string name;
        std::optional<std::string> parent;
        std::optional<std::string> kind;
        std::string error;  // "" = created
    };
    const std::vector<Case> cases = {
        {"   ", std::nullopt, std::nullopt, "Folder name can't be empty."},
        {std::string("a\0b", 3), std::nullopt, std::nullopt, "That folder name is not allowed."},
        {std::string("\0", 1), std::nullopt, std::nullopt, "That folder name is not allowed."},
        {"ideas", std::nullopt, std::nullopt, "A folder named \"ideas\" already exists here."},
        {"Ideas", std::nullopt, "lorebook", ""},
        {"\xC3\x84pfel", std::nullopt, std::nullopt, ""},
        {"\xC3\xA4pfel", std::nullopt, std::nullopt, ""},
        {"Sub", ideas, "lorebook", "A subfolder belongs to its parent's library."},
        {"Sub", ideas, std::nullopt, ""},
        {"Fourth", three, std::nullopt, ""},
        {"Fifth", deep, std::nullopt, "Folders can be nested at most 4 levels deep."},
        {"Orphan", "no-such-folder", std::nullopt, "Query returned no rows"},
    };
    for (const auto& c : cases) {
        std::string error;
        try {
            const Folder f = folder_create(vault, db, c.name, c.parent, c.kind);
            EXPECT_EQ(f.parent_id, c.parent);
            if (c.parent) {
                EXPECT_EQ(f.kind, "card") << c.name;
            }
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error) << c.name;
    }
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM folders WHERE name='Ideas'"), 2);
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM folders WHERE instr(name, char(0)) > 0 OR name='a'"), 0);
}

TEST_F(Folders, RenameRules) {
    const std::string ideas = make("Ideas");
    make("Plans");
    EXPECT_EQ(error_of([&] { folder_rename(vault, db, ideas, "IDEAS"); }), "<no error>");
    EXPECT_EQ(error_of([&] { folder_rename(vault, db, ideas, "plans"); }), "A folder named \"plans\" already exists here.");
    EXPECT_EQ(error_of([&] { folder_rename(vault, db, ideas, " \t"); }), "Folder name can't be empty.");
    EXPECT_EQ(error_of([&] { folder_rename(vault, db, ideas, std::string("x\0", 2)); }), "That folder name is not allowed.");
    EXPECT_EQ(error_of([&] { folder_rename(vault, db, "missing", "x"); }), "Query returned no rows");
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM folders WHERE name='IDEAS'"), 1);
}

TEST_F(Folders, MoveRules) {
    const std::string a = make("A");
    const std::string a1 = make("A1", a);
    const std::string a2 = make("A2", a1);  // A has height 3
    const std::string b = make("B");
    const std::string b1 = make("B1", b);  // depth 2
    make("A", b1);
    const std::string lore = make("Lore", std::nullopt, "lorebook");
    struct Case {
        std::string id;
        std::optional<std::string> to;
        std::string error;
    };
    const std::vector<Case> cases = {
        {a1, a, ""},  // already there: nothing is tested
        {a, a, "A folder can't be moved into itself or one of its own subfolders."},
        {a, a2, "A folder can't be moved into itself or one of its own subfolders."},
        {a, b1, "That move would nest folders more than 4 levels deep."},
        {a, lore, "A folder can only move within its own library."},
        {a, "missing", "Query returned no rows"},
        {"missing", b, "Query returned no rows"},
        {a, b, ""},
        {a1, b1, ""},
        {a1, std::nullopt, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { folder_move(vault, db, c.id, c.to); }), c.error.empty() ? "<no error>" : c.error) << c.id;
    EXPECT_EQ(parent_of(a), b);
    EXPECT_EQ(parent_of(a1), std::nullopt);
    // A second "A" under B1 makes the name taken there.
    const std::string other_a = make("a");
    EXPECT_EQ(error_of([&] { folder_move(vault, db, other_a, b1); }), "A folder named \"a\" already exists there.");
}

TEST_F(Folders, DeleteTakesTheSubtreeAndUnfilesItsCards) {
    const std::string top = make("Top");
    const std::string mid = make("Mid", top);
    const std::string low = make("Low", mid);
    const std::string keep = make("Keep");
    lib.exec("INSERT INTO cards (id, folder_id, name, blob_path, created_at, updated_at) VALUES ('c1', '" + low +
             "', 'C', '/c', 1, 1), ('c2', '" + keep + "', 'D', '/d', 1, 1);"
             "INSERT INTO folders (id, name, created_at, kind) VALUES ('lb', 'L', 1, 'lorebook');"
             "INSERT INTO folders (id, parent_id, name, created_at, kind) VALUES ('lb2', 'lb', 'L2', 1, 'lorebook');"
             "INSERT INTO folder_items (kind, item_id, folder_id) VALUES ('lorebook', 'w1', 'lb2'), ('lorebook', 'w2', 'lb');");
    folder_delete(vault, db, top);
    folder_delete(vault, db, "lb");
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM folders"), 1);
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM cards WHERE folder_id IS NULL"), 1);
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM cards"), 2);
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM folder_items"), 0);
    EXPECT_EQ(error_of([&] { folder_delete(vault, db, "missing"); }), "<no error>");
}

TEST_F(Folders, SubtreeRefsListFoldersFilingsAndCards) {
    const std::string top = make("Top");
    const std::string mid = make("Mid", top);
    lib.exec("INSERT INTO cards (id, folder_id, name, blob_path, created_at, updated_at) VALUES ('c1', '" + mid +
             "', 'C', '/c', 1, 1);"
             "INSERT INTO folders (id, name, created_at, kind) VALUES ('g', 'G', 1, 'generator');"
             "INSERT INTO folders (id, parent_id, name, created_at, kind) VALUES ('g2', 'g', 'G2', 1, 'generator');"
             "INSERT INTO folder_items (kind, item_id, folder_id) VALUES ('generator', 'x', 'g2');");
    EXPECT_EQ(folder_subtree_refs(db, top),
              (std::vector<ItemRef>{{"folder", top}, {"folder", mid}, {"card", "c1"}}));
    EXPECT_EQ(folder_subtree_refs(db, "g"),
              (std::vector<ItemRef>{{"folder", "g"}, {"folder", "g2"}, {"folder_item", "generator:x"}}));
}

TEST_F(Folders, FlagsAreStoredPerFolder) {
    const std::string top = make("Top");
    const std::string sub = make("Sub", top);
    folder_set_hidden(vault, db, top, true);
    folder_set_show_nested(vault, db, sub, true);
    folder_set_hidden(vault, db, "missing", true);
    const auto all = folder_list(db, std::nullopt);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].name, "Sub");
    EXPECT_FALSE(all[0].hidden);
    EXPECT_TRUE(all[0].show_nested);
    EXPECT_TRUE(all[1].hidden);
    EXPECT_FALSE(all[1].show_nested);
}

TEST_F(Folders, WalksStayBoundedOnACycle) {
    lib.exec("PRAGMA foreign_keys=OFF;"
             "INSERT INTO folders (id, parent_id, name, created_at) VALUES ('x', 'y', 'X', 1), ('y', 'x', 'Y', 1);"
             "PRAGMA foreign_keys=ON;");
    auto conn = db.lock();
    EXPECT_EQ(folder_depth(*conn, std::string("x")), 65);
    EXPECT_EQ(folder_depth(*conn, std::nullopt), 0);
    EXPECT_EQ(subtree_height(*conn, "x"), 65);
}

}  // namespace
}  // namespace ovik::media
