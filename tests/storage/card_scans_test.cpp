// Folder scans for imports and the move of old blob files.
#include "storage/card_scans.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/atomic_write.hpp"
#include "storage/card_library_fixture.hpp"
#include "support/error_of.hpp"
#include "support/temp_folder.hpp"

using namespace ovik;
using namespace ovik::storage;
using ovik::test::error_of;
namespace fs = std::filesystem;

namespace {

// Exercises the scans and the blob move on small directory trees whose files all hold the single
// byte "x". Each test lays out names that should be found beside names that should not, calls one
// function and compares the whole result, so an extra entry fails as surely as a missing one. The
// blob test also reads the cards table, since files and the paths stored for them have to change
// together.
void touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    core::write_atomic(p.string(), std::string_view("x"));
}

TEST(ScanCardFiles, ExtensionsDepthAndLinks) {
    test::TempFolder t;
    const fs::path base = t.path();
    // Extensions match in any case, and the names come back as they are spelled on disk.
    for (const char* n : {"a.PNG", "b.Json", "c.txt", "d.yml", "e.BYAF", "noext"}) touch(base / n);
    fs::path deep = base;
    // Nine nested folders, each with a file of its own number. The expected list ends at at8.json,
    // so a file eight folders down is found and one nine down is not.
    for (int i = 1; i <= 9; ++i) {
        deep /= "l" + std::to_string(i);
        touch(deep / ("at" + std::to_string(i) + ".json"));
    }
    // A link to the start folder inside it: walked once, not once per level.
    fs::create_directory_symlink(base, base / "l1" / "loop");
    const auto found = scan_card_files(base.string());
    std::vector<std::string> names;
    // Keeping just the file names still reveals a folder walked twice, because its names would
    // appear twice in the list.
    for (const auto& f : found) names.push_back(fs::path(f).filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.PNG", "at1.json", "at2.json", "at3.json", "at4.json", "at5.json",
                                               "at6.json", "at7.json", "at8.json", "b.Json", "d.yml", "e.BYAF"}));
    EXPECT_EQ(error_of([&] { scan_card_files((base / "a.PNG").string()); }), "Not a folder: " + (base / "a.PNG").string());
}

TEST(CardDirStat, OneLevel) {
    test::TempFolder t;
    fs::create_directories(fs::path(t.path()) / "x");
    touch(fs::path(t.path()) / "c.yml");
    touch(fs::path(t.path()) / "d.gif");
    nlohmann::ordered_json j = card_dir_stat(fs::path(t.path()).string());
    // Folders are given as full paths, not as bare names.
    EXPECT_EQ(j["dirs"], nlohmann::ordered_json::array({(fs::path(t.path()) / "x").string()}));
    ASSERT_EQ(j["files"].size(), 1u);
    EXPECT_EQ(j["files"][0][0], (fs::path(t.path()) / "c.yml").string());
    // The entry is an array of path, size and time; the size is the one byte that touch wrote.
    EXPECT_EQ(j["files"][0][1], 1);
    // The bound tells milliseconds from seconds: a present-day time in seconds is near 1.7
    // billion, about a thousand times too small to pass.
    EXPECT_GT(j["files"][0][2].get<std::int64_t>(), 1'600'000'000'000);
    EXPECT_NE(error_of([&] { card_dir_stat((fs::path(t.path()) / "none").string()); }), "<no error>");
}

TEST(StScanFolder, TheOtherProgramsLayout) {
    test::TempFolder t;
    // The user folder lies two levels below the path handed to the scan, which must find it and
    // report it as the root.
    const fs::path user = fs::path(t.path()) / "data" / "default-user";
    // Four of these stay out: the text file and the subfolder's picture under characters, the
    // subfolder of group chats, and the unknown folder. Plain chats do reach one folder deeper.
    for (const char* n : {"settings.json", "secrets.json", "characters/a.png", "characters/b.txt", "characters/sub/c.png",
                          "chats/Alice/2024-01-01.jsonl", "chats/x.jsonl", "group chats/g.jsonl",
                          "group chats/sub/x.jsonl", "User Avatars/u.WEBP", "worlds/w.json", "reasoning/r.json",
                          "OpenAI Settings/o.json", "other/z.json"})
        touch(user / n);
    const auto scan = st_scan_folder(fs::path(t.path()).string());
    EXPECT_EQ(scan.root, user.string());
    // Paths are relative to the root and in byte order, so the capitalised folders come first.
    EXPECT_EQ(scan.files, (std::vector<std::string>{"OpenAI Settings/o.json", "User Avatars/u.WEBP", "characters/a.png",
                                                    "chats/Alice/2024-01-01.jsonl", "chats/x.jsonl", "group chats/g.jsonl",
                                                    "reasoning/r.json", "secrets.json", "settings.json", "worlds/w.json"}));
    test::TempFolder empty;
    EXPECT_EQ(error_of([&] { st_scan_folder(empty.path()); }),
              "That doesn't look like a SillyTavern user folder. Choose data/default-user inside your SillyTavern folder.");
}

TEST(BlobsRelocate, OnlyTheLibrarysFoldersAndTakenNamesStay) {
    test::CardLibrary lib;
    test::TempFolder local;
    const std::string old_dir = local / "blobs";
    const std::string new_dir = lib.blobs();
    touch(fs::path(old_dir) / "a.blob");
    // The same name in both folders sets up the clash that the move must not settle by
    // overwriting.
    touch(fs::path(old_dir) / "taken.blob");
    touch(fs::path(new_dir) / "taken.blob");
    // Three rows cover the outcomes: a file that can move, a path outside both folders, and a name
    // already taken in the new folder.
    lib.exec("INSERT INTO cards (id, name, blob_path, created_at, updated_at) VALUES ('a', 'A', '" + old_dir +
             "/a.blob', 1, 1), ('n', 'N', '/nowhere/n.blob', 1, 1), ('t', 'T', '" + old_dir + "/taken.blob', 1, 1)");
    // One wrong target, one wrong source, and the right two folders in the wrong direction.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {old_dir, local / "elsewhere"}, {local / "other", new_dir}, {new_dir, old_dir}};
    for (const auto& [from, to] : refused)
        EXPECT_EQ(error_of([&] { blobs_relocate_from(lib.db, lib.root, lib.images, local.path(), from, to); }),
                  "Those are not the library's blob folders.");
    EXPECT_TRUE(fs::exists(fs::path(old_dir) / "a.blob"));

    blobs_relocate_from(lib.db, lib.root, lib.images, local.path(), old_dir, new_dir);
    EXPECT_TRUE(fs::exists(fs::path(new_dir) / "a.blob"));
    EXPECT_FALSE(fs::exists(fs::path(old_dir) / "a.blob"));
    EXPECT_TRUE(fs::exists(fs::path(old_dir) / "taken.blob"));  // its name was taken
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM cards WHERE id='a' AND blob_path='" + new_dir + "/a.blob'"), 1);
    // A row whose path is not in the old folder keeps it, even though no such file exists.
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM cards WHERE id='n' AND blob_path='/nowhere/n.blob'"), 1);
    // The row is pointed at the new folder although the old file stayed behind, so the card now
    // reads the file that already had that name.
    EXPECT_EQ(lib.count("SELECT COUNT(*) FROM cards WHERE id='t' AND blob_path='" + new_dir + "/taken.blob'"), 1);
}

}  // namespace
