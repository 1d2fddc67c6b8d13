// Reviewing a folder of card files: one-folder listings, moves that never replace a file, and
// the append-only state file, all inside folders the user chose.
#include "storage/review/card_review.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <filesystem>
#include <fstream>

#include "storage/vode_support.hpp"
#include "support/error_of.hpp"
#include "support/temp_folder.hpp"

namespace ovik::storage {
namespace {

using test::error_of;
namespace fs = std::filesystem;

// Runs the folder review functions against real temporary directories and a test library. The
// fixture grants one folder, puts a source and a destination below it, and keeps a second folder
// ungranted, so that a refusal can be told from work done. Tests go through the fixture's listing
// and moving helpers and then read the disk back, because an error text alone would not show that
// files were left alone. The last part swaps folders for links on a second thread while those
// helpers run.
void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Review : ::testing::Test {
    test::ChatLibrary lib;
    test::TempFolder top;  // chosen in a folder dialog
    // Never handed to the grants, so it plays the folder the user did not choose, both as a direct
    // argument and as the target of links.
    test::TempFolder elsewhere;
    FileGrants grants;
    std::string src, dst;

    void SetUp() override {
        // Only the top folder is granted; src and dst are covered because they lie below it.
        grants.granted("folder", {top.path()});
        src = top / "cards";
        dst = top / "sorted";
        fs::create_directories(src);
        fs::create_directories(dst);
    }
    nlohmann::ordered_json list(const std::string& rel, const std::string& skip = "") {
        return review_list_dir(grants, lib.db, lib.v.vault, src, rel, skip);
    }
    // An empty dest means dst here, so an empty destination can't be tested through this helper.
    std::string move(const std::string& rel, const std::string& reason, const std::string& name,
                     const std::string& dest = "") {
        return review_move(grants, lib.db, lib.v.vault, src, rel, dest.empty() ? dst : dest, reason, name);
    }
};

TEST_F(Review, ListingsOfferCardFilesAndFoldersSorted) {
    // The extension counts in either case. A name without an extension and a bare ".png" are both
    // left out of the listing.
    for (const char* f : {"Card.PNG", "story.YAML", "notes.txt", "README", ".png", "B.png", "a.png", "sub/deep.json"})
        put(src + "/" + f, "x");
    // A folder named like a picture must come out under dirs, not files.
    fs::create_directories(src + "/x.png");
    fs::create_directories(src + "/done");
    const auto all = list("");
    EXPECT_EQ(all["dirs"], nlohmann::json({"done", "sub", "x.png"}));
    // Byte order puts capitals first: "B.png" and "Card.PNG" come before "a.png".
    EXPECT_EQ(all["files"], nlohmann::json({"B.png", "Card.PNG", "a.png", "story.YAML"}));
    // The reply keeps its insertion order, and its first eight characters show that dirs is
    // written before files.
    EXPECT_EQ(all.dump().substr(0, 8), R"({"dirs":)");
    EXPECT_EQ(list("", src + "/done")["dirs"], nlohmann::json({"sub", "x.png"}));
    EXPECT_EQ(list("sub")["files"], nlohmann::json({"sub/deep.json"}));
    // The relative path is put before the file name exactly as it was given, so "sub/." yields
    // "sub/./deep.json" and not a tidied path.
    EXPECT_EQ(list("sub/.")["files"], nlohmann::json({"sub/./deep.json"}));

    // Made after the listings above so that it doesn't appear in them. Although the link sits
    // inside the granted folder, it is refused with the same text as a path that climbs out.
    fs::create_symlink(elsewhere.path(), src + "/out");
    for (const char* rel : {"../x", "/x", "./sub", "sub/../..", "out"})
        EXPECT_EQ(error_of([&] { list(rel); }), std::string("Not a path inside the folder: ") + rel) << rel;
    EXPECT_EQ(error_of([&] { review_list_dir(grants, lib.db, lib.v.vault, top / "none", "", ""); }), "Not a folder: " + top / "none");
    // This folder exists, so the refusal is about the missing grant and not about a missing
    // folder.
    EXPECT_EQ(error_of([&] { review_list_dir(grants, lib.db, lib.v.vault, elsewhere.path(), "", ""); }), kChooseInDialog);
}

TEST_F(Review, MovesRefuseBadInputAndNeverReplace) {
    put(src + "/a.png", "A");
    // Occupies the name that the "exists" case asks for and also creates the "blank" folder.
    put(dst + "/blank/a.png", "taken");
    const std::vector<std::pair<std::function<void()>, std::string>> refused = {
        {[&] { move("a.png", "Blank", "a.png"); }, "Not a review folder: Blank"},
        {[&] { move("a.png", "blank", "a/b"); }, "Not a file name: a/b"},
        {[&] { move("a.png", "blank", ""); }, "Not a file name: "},
        {[&] { move("", "blank", "a.png"); }, "Not a path inside the folder: "},
        {[&] { move("a.png", "blank", "a.png", src + "/"); }, "The destination can't be the folder being reviewed."},
        {[&] { move("a.png", "blank", "a.png"); }, "exists"},
        {[&] { move("a.png", "blank", "x.png", elsewhere.path()); }, std::string(kChooseInDialog)},
    };
    for (const auto& [call, text] : refused) EXPECT_EQ(error_of(call), text);
    EXPECT_EQ(slurp(src + "/a.png"), "A");
    EXPECT_EQ(slurp(dst + "/blank/a.png"), "taken");
    fs::create_directories(src + "/dir.png");
    EXPECT_EQ(error_of([&] { move("dir.png", "blank", "d.png"); }), "Not a file: dir.png");

    // With the source still in place after all the refusals, a free name succeeds, and the reply
    // is the full path of the moved file.
    EXPECT_EQ(move("a.png", "blank", "a (2).png"), dst + "/blank/a (2).png");
    EXPECT_FALSE(fs::exists(src + "/a.png"));
    EXPECT_EQ(slurp(dst + "/blank/a (2).png"), "A");
}

TEST_F(Review, WithoutHardLinksAMoveCopiesAndRemovesTheSource) {
    // Stands in for the hard link call and fails with EXDEV, as linking across two file systems
    // does. That forces the copy route without needing a second disk.
    const auto no_link = [](int, int, const char*) {
        errno = EXDEV;
        return -1;
    };
    put(src + "/big.webp", std::string(200000, 'w'));
    fs::create_directories(dst + "/duplicate");
    review_move_file(src + "/big.webp", dst + "/duplicate/big.webp", no_link);
    EXPECT_FALSE(fs::exists(src + "/big.webp"));
    EXPECT_EQ(slurp(dst + "/duplicate/big.webp"), std::string(200000, 'w'));
    put(src + "/c.png", "c");
    // The copy route has to refuse a taken name as well, and must do so before the source is
    // removed.
    EXPECT_EQ(error_of([&] { review_move_file(src + "/c.png", dst + "/duplicate/big.webp", no_link); }), "exists");
    EXPECT_EQ(slurp(src + "/c.png"), "c");
}

// Swaps the folder `folder` for a link to `target` and back until stopped.
struct FolderSwapper {
    FolderSwapper(std::string folder, std::string target)
        : thread([this, folder = std::move(folder), target = std::move(target)] {
              // Both spare names sit beside the folder, so each rename stays within one file
              // system.
              const std::string parked = folder + ".parked", link_tmp = folder + ".link";
              while (!stop) {
                  std::error_code ec;
                  fs::create_symlink(target, link_tmp, ec);
                  // For a moment nothing has the folder's name, then the link takes it. Code
                  // running alongside can therefore meet the real folder, no folder or the link.
                  std::rename(folder.c_str(), parked.c_str());
                  std::rename(link_tmp.c_str(), folder.c_str());
                  ::unlink(folder.c_str());
                  // The link has to be unlinked first, since a directory can't be renamed onto a
                  // link.
                  std::rename(parked.c_str(), folder.c_str());
              }
          }) {}
    ~FolderSwapper() {
        // The flag is read only between rounds, so joining waits until the last round has run its
        // closing rename. Code after the swapper's scope sees no further swaps.
        stop = true;
        thread.join();
    }
    // Declared before the thread because members are initialised in declaration order; the thread
    // reads this flag as soon as it starts.
    std::atomic<bool> stop{false};
    std::thread thread;
};

// A folder below the granted ones swapped for a link after the check: listings never show
// what lies outside, and moves neither take a file from there nor write one there.
TEST_F(Review, AFolderSwappedForALinkReachesNothingOutside) {
    put(elsewhere / "secret.png", "S");
    put(src + "/sub/mine.png", "M");
    {
        FolderSwapper swapper(src + "/sub", elsewhere.path());
        for (int i = 0; i < 1500; ++i) {
            // An error is a fine outcome while the folder is being swapped. Only a listing that
            // succeeds is judged.
            try {
                const auto listed = list("sub");
                ASSERT_EQ(listed["files"].dump().find("secret"), std::string::npos) << "listing " << i;
            } catch (const std::exception&) {
            }
            try {
                // This name exists only in the outside folder, so a move that succeeded would have
                // followed the link. The check after the loop would then find the file gone.
                move("sub/secret.png", "blank", "s" + std::to_string(i) + ".png");
            } catch (const std::exception&) {
            }
        }
    }
    EXPECT_EQ(slurp(elsewhere / "secret.png"), "S");

    put(src + "/a.png", "A");
    fs::create_directories(dst + "/blank");
    {
        FolderSwapper swapper(dst + "/blank", elsewhere.path());
        // One successful move into the real folder uses up the source, which ends the loop early.
        for (int i = 0; i < 1500 && fs::exists(src + "/a.png"); ++i) {
            try {
                move("a.png", "blank", "a" + std::to_string(i) + ".png");
            } catch (const std::exception&) {
            }
        }
    }
    for (const auto& entry : fs::directory_iterator(elsewhere.path()))
        EXPECT_EQ(entry.path().filename(), "secret.png");
}

TEST_F(Review, StateLinesAreAppendedWhole) {
    EXPECT_EQ(error_of([&] { review_append(grants, lib.db, lib.v.vault, dst, "a\rb"); }), "A state line can't hold a line break.");
    EXPECT_EQ(error_of([&] { review_append(grants, lib.db, lib.v.vault, dst, "a\nb"); }), "A state line can't hold a line break.");
    EXPECT_FALSE(fs::exists(dst + "/qel-review-state.jsonl"));
    review_append(grants, lib.db, lib.v.vault, dst, R"({"kind":"run","v":1})");
    review_append(grants, lib.db, lib.v.vault, dst, R"({"kind":"walked"})");
    // Each call ends its line with a line feed and leaves the earlier line as it was.
    EXPECT_EQ(slurp(dst + "/qel-review-state.jsonl"), "{\"kind\":\"run\",\"v\":1}\n{\"kind\":\"walked\"}\n");
    EXPECT_EQ(error_of([&] { review_append(grants, lib.db, lib.v.vault, elsewhere.path(), "x"); }), kChooseInDialog);
    EXPECT_FALSE(fs::exists(elsewhere / "qel-review-state.jsonl"));
}

}  // namespace
}  // namespace ovik::storage
