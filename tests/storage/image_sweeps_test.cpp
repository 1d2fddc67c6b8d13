// Sweeps of theme backgrounds and multiplayer pictures.
#include "storage/image_sweeps.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/atomic_write.hpp"
#include "storage/card_library_fixture.hpp"
#include "storage/settings_store.hpp"
#include "support/error_of.hpp"

using namespace ovik;
using namespace ovik::storage;
using ovik::test::error_of;
namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

// Puts small picture files and the database rows that may name them in a temporary library, runs a
// sweep, and checks both the returned number of deletions and which files are left. Theme sweeps
// depend on a file's age and on the sealed settings; game sweeps depend on guest cards and on the
// text of guest chats. Both need the vault open for what they read there, and the tests lock it to
// show that a failed read leaves the pictures in place.
struct Sweeps : ::testing::Test {
    test::CardLibrary lib;
    void SetUp() override { fs::create_directories(lib.images_folder()); }
    // The mtime argument is an age in seconds, not a point in time: 7200 dates the file two hours
    // back. Without it the file keeps the time of writing.
    void picture(const std::string& key, std::optional<std::int64_t> mtime = std::nullopt, const std::string& folder = "") {
        const std::string dir = folder.empty() ? lib.images_folder() : folder;
        const std::string path = dir + "/" + key + ".img";
        core::write_atomic(path, std::string_view("p"));
        if (mtime) fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(*mtime));
    }
    bool pic(const std::string& key, const std::string& folder = "") {
        return fs::exists((folder.empty() ? lib.images_folder() : folder) + "/" + key + ".img");
    }
    std::int64_t theme() { return theme_bg_sweep(lib.images, lib.v.vault, lib.db); }
    std::int64_t mp(std::optional<std::string> game) { return mp_images_sweep(lib.images, lib.v.vault, lib.db, game); }
    // The row goes straight into the table with its features JSON, since the game sweep matches
    // pictures by the fp and player held there.
    void guest(const std::string& id, const std::string& fp, const std::string& player) {
        lib.exec("INSERT INTO cards (id, name, blob_path, created_at, updated_at, features) VALUES ('" + id +
                 "', 'G', '/g', 1, 1, '" + Json{{"mp_guest", {{"fp", fp}, {"player", player}}}}.dump() + "')");
    }
    // Both halves are needed: the sealed file holds the text that may name a picture, and the
    // chats row ties that file to the guest card.
    void guest_chat(const std::string& card, const std::string& text) {
        const std::string path = lib.blobs() + "/vode_" + card + ".blob";
        fs::create_directories(lib.blobs());
        test::write_sealed(lib.v.vault, path, Json{{"t", text}});
        lib.exec("INSERT INTO chats (id, card_id, blob_path, created_at, updated_at) VALUES ('v" + card + "', '" + card +
                 "', '" + path + "', 1, 1)");
    }
};

const std::string kOld = "theme_bg_" + std::string(24, 'a');
const std::string kSaved = "theme_bg_" + std::string(24, 'b');
const std::string kFresh = "theme_bg_" + std::string(24, 'c');
const std::string kApplied = "theme_bg_" + std::string(24, 'd');

TEST_F(Sweeps, ThemeBackgroundsByAgeAndPresets) {
    EXPECT_EQ(theme(), 0);
    picture(kOld, 7200);
    picture(kSaved, 7200);
    picture(kApplied, 7200);
    picture(kFresh, 60);  // under an hour: kept though nothing names it
    // The applied theme and the saved presets are separate settings, and a "bgstore:" reference in
    // either one keeps its picture. Only kOld is both old and unnamed, hence the count of 1.
    settings_write(lib.db, lib.v.vault, "ui_theme", "{\"bg\":\"bgstore:" + kApplied + "\"}");
    settings_write(lib.db, lib.v.vault, "ui_theme_presets", "[{\"bg\":\"bgstore:" + kSaved + "\"}]");
    EXPECT_EQ(theme(), 1);
    EXPECT_FALSE(pic(kOld));
    EXPECT_TRUE(pic(kSaved) && pic(kApplied) && pic(kFresh));

    // An unreadable setting deletes nothing.
    picture(kOld, 7200);
    lib.lock_vault();
    EXPECT_EQ(error_of([&] { theme(); }), "vault is locked");
    EXPECT_TRUE(pic(kOld));
}

TEST_F(Sweeps, ThemeBackgroundsLiveInTheHomeFolderWhileAnExtraVaultIsOpen) {
    test::TempFolder home;
    const std::string home_images = home / "images";
    fs::create_directories(home_images);
    // From here the theme sweep works on the home folder, while lib.images_folder() is still the
    // open vault's own. Both pictures are two hours old and unnamed, so only the choice of folder
    // explains the single deletion.
    lib.images.set_home(home_images);
    picture(kOld, 7200, home_images);
    picture(kSaved, 7200);  // in the extra vault's own folder: not looked at
    EXPECT_EQ(theme(), 1);
    EXPECT_FALSE(pic(kOld, home_images));
    EXPECT_TRUE(pic(kSaved));
}

TEST_F(Sweeps, GamePrefixes) {
    // In turn: no closing underscore, an empty host, a nine-character host, a dash in the host,
    // one part too many, no parts at all, and the wrong start.
    for (const char* bad : {"mpg_abc_123", "mpg__123_", "mpg_abcdefghi_1_", "mpg_a-b_1_", "mpg_a_b_c_", "mpg_", "x_a_b_"})
        EXPECT_EQ(error_of([&] { mp(std::string(bad)); }), "not a game's picture prefix") << bad;
    picture("mpg_abc_123_x");
    picture("mpg_abc_456_x");
    guest("g", "a-b-c", "123");  // reduces to abc / 123
    EXPECT_EQ(mp(std::string("mpg_abc_123_")), 0);  // its card is still here
    lib.exec("DELETE FROM cards WHERE id='g'");
    // With the guest row gone the same prefix deletes its one picture; mpg_abc_456_x belongs to
    // another player and stays.
    EXPECT_EQ(mp(std::string("mpg_abc_123_")), 1);
    EXPECT_FALSE(pic("mpg_abc_123_x"));
    EXPECT_TRUE(pic("mpg_abc_456_x"));
}

TEST_F(Sweeps, OrphanSweep) {
    picture("mpg_gone_1_x");      // a host with no guest card
    picture("mpg_abc_1_live");    // a live player
    picture("mpg_abc_2_named");   // a gone player, named by a guest chat
    picture("mpg_abc_2_orphan");  // a gone player, named by nothing
    picture("mpg_abc");           // no further "_": the host part is "abc.img"
    guest("g", "abc", "1");
    guest_chat("g", "shows mpg_abc_2_named here");
    // The three are mpg_gone_1_x, mpg_abc_2_orphan and mpg_abc. The last goes because its host
    // part "abc.img" does not equal the guest's "abc".
    EXPECT_EQ(mp(std::nullopt), 3);
    EXPECT_FALSE(pic("mpg_gone_1_x"));
    EXPECT_FALSE(pic("mpg_abc_2_orphan"));
    EXPECT_FALSE(pic("mpg_abc"));
    EXPECT_TRUE(pic("mpg_abc_1_live"));
    EXPECT_TRUE(pic("mpg_abc_2_named"));

    // A guest chat that cannot be opened deletes nothing, the pictures of gone hosts included.
    picture("mpg_gone_1_x");
    picture("mpg_abc_2_orphan");
    // The guest chat is sealed, so locking the vault makes it unreadable and the sweep throws
    // before it deletes.
    lib.lock_vault();
    EXPECT_EQ(error_of([&] { mp(std::nullopt); }), "vault is locked");
    EXPECT_TRUE(pic("mpg_gone_1_x") && pic("mpg_abc_2_orphan"));
}

TEST_F(Sweeps, WithoutGuestCardsEveryGamePictureGoes) {
    picture("mpg_a_1_x");
    picture("mpg_b_2_y");
    // This name lacks the mpg_ start, so the sweep passes it by even when no guest card is left.
    picture("other");
    EXPECT_EQ(mp(std::nullopt), 2);
    EXPECT_TRUE(pic("other"));
}

}  // namespace
