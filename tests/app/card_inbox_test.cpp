// The card inbox: safe stems for proposed names, one 0700 folder per delivery, the seven-day
// clean-up of folders only, and the pickup that removes exactly "{message}/{file}".
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "app/card_inbox.hpp"
#include "support/error_of.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"

using namespace ovik;
namespace fs = std::filesystem;

namespace {

// The span only borrows the string's bytes, so it must not outlive the string. Passing a literal
// builds a temporary that lasts until the end of the full call expression, long enough for the
// delivery that reads it.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Ages are counted back from the test's own clock value rather than the system's, so they can be
// compared with the time passed to the delivery. AT_SYMLINK_NOFOLLOW dates a link itself and not
// the folder it points to.
void set_age(const std::string& path, std::int64_t now_ms, std::int64_t age_s) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(now_ms / 1000 - age_s);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

}  // namespace

TEST(CardInbox, StemsOfProposedNames) {
    // The last extension goes first and the reserved-name check looks at what stands before the
    // first dot: "Com1.backup.json" becomes "Com1.backup", then gets its underscore. "COM10" has
    // one digit too many to be a device name, while a superscript two counts as a digit.
    const struct {
        std::string proposed, stem;
    } cases[] = {
        {"../../evil.png", "evil"},
        {"C:\\cards\\Hero.OVIK.JSON", "Hero"},
        {"con.png", "_con"},
        {"Com1.backup.json", "_Com1.backup"},
        {"COM10.png", "COM10"},
        {"lpt\xC2\xB2.png", "_lpt\xC2\xB2"},
        {"???.png", "___"},
        {".png", "card"},
        {"", "card"},
        {"  ..hello..  .png", "hello"},
        {std::string(100, 'a'), std::string(60, 'a')},
        {"Zo\xC3\xAB \xE5\xA5\xB3\xE7\xA5\x9E.png", "Zo\xC3\xAB \xE5\xA5\xB3\xE7\xA5\x9E"},  // accents and CJK kept
        {"hi\xF0\x9F\x98\x80.png", "hi_"},                                                 // an emoji is not
    };
    for (const auto& c : cases) EXPECT_EQ(app::inbox_card_file_name(c.proposed), c.stem) << c.proposed;
}

TEST(CardInbox, DeliveryMakesPrivateFolderAndCleansOldFoldersOnly) {
    test::TempFolder tmp;
    const std::string inbox = tmp / "card-inbox";
    const std::int64_t now = 1'700'000'000'000;
    fs::create_directories(inbox + "/old");
    fs::create_directories(inbox + "/recent");
    test::put_file(inbox + "/old/x.png", "x");
    test::put_file(inbox + "/loose.png", "x");
    fs::create_directories(tmp / "outside");
    fs::create_symlink(tmp / "outside", inbox + "/link");
    // Dating comes after the files are in place, because creating an entry in a folder renews that
    // folder's modification time. The cut-off is 604800 seconds: "old" at 691200 is past it,
    // "recent" at 518400 is not. The loose file and the link are just as old as "old", so only
    // their kind can spare them.
    set_age(inbox + "/old", now, 8 * 86400);
    set_age(inbox + "/recent", now, 6 * 86400);
    set_age(inbox + "/loose.png", now, 8 * 86400);
    set_age(inbox + "/link", now, 8 * 86400);

    const std::string path = app::card_inbox_deliver_in(inbox, "card.png", bytes_of("PNGDATA"), now);
    // The folder name joins the delivery time and the process id, here "1700000000000-" and the
    // pid, which is why a repeat in the same millisecond collides.
    EXPECT_EQ(path, inbox + "/" + std::to_string(now) + "-" + std::to_string(::getpid()) + "/card.png");
    EXPECT_EQ(test::mode_of(inbox), 0700u);
    EXPECT_EQ(test::mode_of(fs::path(path).parent_path()), 0700u);
    EXPECT_EQ(test::mode_of(path), 0600u);
    EXPECT_FALSE(test::exists(inbox + "/old"));
    EXPECT_TRUE(test::exists(inbox + "/recent"));
    EXPECT_TRUE(test::exists(inbox + "/loose.png"));
    EXPECT_TRUE(fs::is_symlink(inbox + "/link"));
    EXPECT_TRUE(test::exists(tmp / "outside"));
    // The same millisecond and process: the folder exists, the delivery refuses.
    EXPECT_EQ(test::error_of([&] { app::card_inbox_deliver_in(inbox, "card.png", bytes_of("x"), now); }),
              "Qel Vevu could not save the card.");
}

TEST(CardInbox, DeliveryWithoutDataFolder) {
    // All three variables have to be unset together, since any one of them could supply a data
    // folder on the machine running the test.
    test::ScopedEnvVar a("LOCALAPPDATA", std::nullopt), b("XDG_DATA_HOME", std::nullopt), c("HOME", std::nullopt);
    EXPECT_FALSE(app::card_inbox_dir());
    EXPECT_EQ(test::error_of([] { app::card_inbox_deliver("card.png", bytes_of("x")); }),
              "Qel Vevu could not find its data folder.");
}

TEST(CardInbox, TakeRemovesOnlyMessageFolderAndFile) {
    test::TempFolder tmp;
    const std::string inbox = tmp / "card-inbox";
    test::put_file(inbox + "/1-2/card.png", "x");
    test::put_file(inbox + "/3-4/card.png", "x");
    test::put_file(inbox + "/3-4/other.png", "x");
    test::put_file(inbox + "/direct.png", "x");
    test::put_file(inbox + "/a/b/deep.png", "x");
    test::put_file(tmp / "elsewhere/1-2/card.png", "x");
    fs::create_symlink(tmp / "elsewhere/1-2", inbox + "/linked");

    app::card_inbox_take_in(inbox, inbox + "/1-2/card.png");
    // The file was the folder's only entry, so the emptied message folder goes with it.
    EXPECT_FALSE(test::exists(inbox + "/1-2"));
    app::card_inbox_take_in(inbox, inbox + "/3-4/card.png");
    EXPECT_FALSE(test::exists(inbox + "/3-4/card.png"));
    EXPECT_TRUE(test::exists(inbox + "/3-4/other.png"));  // the folder stays with its second file
    // Each path names an existing file but breaks the expected shape: too shallow, too deep,
    // outside the inbox, reached through a linked folder, or spelled with "..". The last one would
    // resolve to a proper message file, so the check must not accept a path merely for where it
    // ends up.
    for (const std::string& left : {inbox + "/direct.png", inbox + "/a/b/deep.png", tmp / "elsewhere/1-2/card.png",
                                    inbox + "/linked/card.png", inbox + "/a/../3-4/other.png"}) {
        app::card_inbox_take_in(inbox, left);
        EXPECT_TRUE(test::exists(left)) << left;
    }
}
