// Claims and releases of a data folder reach only the folders the user chose: the default
// libraries folder, a folder dialog's grant, the open vault's folder; elsewhere a claim that
// would write nothing still succeeds, and everything else is refused with nothing made.
#include "library/data_root_claim.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/error_of.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_folder.hpp"
#include "vaults_support.hpp"

namespace ovik::library {
namespace {

using test::error_of;
namespace fs = std::filesystem;

// Shared setup with four kinds of place: the libraries folder under docs, picked (granted), other
// (exists but never granted) and the account's own folder. The members are initialised in the
// order written, so top must precede the paths built from it, and docs must precede the variable
// that points the documents folder at it.
struct Claims : ::testing::Test {
    test::VaultAccount account;
    test::TempFolder top;
    storage::FileGrants grants;
    std::string docs = top / "Docs", picked = top / "picked", other = top / "other";
    test::ScopedEnvVar documents{"XDG_DOCUMENTS_DIR", docs};

    void SetUp() override {
        fs::create_directories(picked);
        fs::create_directories(other);
        // The grant covers picked and what lies below it, which is why picked + "/lib" needs no
        // grant of its own in the cases below.
        grants.granted("folder", {picked});
    }
    ClaimContext context() { return {grants, account.db, account.v.vault, account.root, account.registry}; }
    // Turns the outcome into text: the error's message, or "<no error>" on success. Comparing the
    // exact text makes a case fail when it is refused for another reason.
    std::string claim(const std::string& root, const std::string& id = "acc") {
        return error_of([&] { claim_data_root_checked(context(), root, id); });
    }
    std::string release(const std::string& root, const std::string& id = "acc") {
        return error_of([&] { release_data_root_checked(context(), root, id); });
    }
};

const std::string kRefused(storage::kChooseInDialog);

TEST_F(Claims, OnlyChosenFoldersAreMadeAndMarked) {
    fs::create_directories(docs + "/qel-vode");
    // The link sits inside the libraries folder but points at other, so "link/ann" looks chosen by
    // its spelling and is really other + "/ann".
    fs::create_symlink(other, docs + "/qel-vode/link");
    // Places are judged after resolving them: "qel-vode/../ann" is docs + "/ann", one level too
    // high. A grant reaches down and not up, so top is refused although it contains picked.
    // Missing levels such as "deep/er" are no obstacle to a claim.
    const struct {
        std::string root;
        bool accepted;
    } cases[] = {
        {docs + "/qel-vode/ann", true},
        {docs + "/qel-vode/deep/er/ann", true},
        {picked + "/lib", true},
        {picked, true},
        {account.main(), true},
        {other + "/lib", false},
        {docs + "/ann", false},
        {docs + "/qel-vode/../ann", false},
        {docs + "/qel-vode/link/ann", false},
        {top.path(), false},
        {"/proc/self/x", false},
    };
    for (const auto& c : cases) {
        const std::string marker = c.root + "/.qelchat-vault";
        EXPECT_EQ(claim(c.root), c.accepted ? "<no error>" : kRefused) << c.root;
        // The marker must exist exactly when the claim was accepted, so a refusal that had already
        // written it would show here.
        EXPECT_EQ(fs::exists(marker), c.accepted) << c.root;
        if (c.accepted) {
            EXPECT_EQ(test::read_file(marker), "acc") << c.root;
        }
    }
    // The marker check alone would miss an empty folder left behind by a refused claim, so the
    // folders themselves are checked too.
    EXPECT_FALSE(fs::exists(other + "/lib"));
    EXPECT_FALSE(fs::exists(docs + "/ann"));
    // Relative and empty roots keep the claim's own refusals.
    EXPECT_EQ(claim("lib"), "not an absolute path");
}

TEST_F(Claims, ElsewhereOnlyAClaimThatWritesNothingSucceeds) {
    // Whitespace around the id does not count: "acc\n" matches "acc", and a blank marker counts as
    // already claimed. Another id, or no marker, would need a write and is refused.
    const struct {
        const char* marker;  // nullptr: none
        const char* id;
        bool accepted;
    } cases[] = {
        {"acc", "acc", true},
        {"acc\n", "acc", true},
        {"  ", "acc", true},
        {"someone", "acc", false},
        {nullptr, "acc", false},
    };
    for (const auto& c : cases) {
        const std::string root = other + "/lib";
        // Each case starts from an empty root. Without this the last case, which has no marker,
        // would find "someone" from the case before.
        fs::remove_all(root);
        fs::create_directories(root);
        if (c.marker) test::write_file(root + "/.qelchat-vault", c.marker);
        EXPECT_EQ(claim(root, c.id), c.accepted ? "<no error>" : kRefused) << (c.marker ? c.marker : "none");
        if (c.marker) {
            // Compared byte for byte: "acc\n" must keep its newline and the blank marker its two
            // spaces, which shows that the accepted claims rewrote nothing.
            EXPECT_EQ(test::read_file(root + "/.qelchat-vault"), c.marker);
        } else {
            EXPECT_FALSE(fs::exists(root + "/.qelchat-vault"));
        }
    }
}

TEST_F(Claims, ReleasesDeleteOnlyInChosenFolders) {
    // All three folders carry the same valid marker, so only their location can explain the
    // different results below.
    for (const std::string& root : {other + "/lib", picked + "/lib", docs + "/qel-vode/ann"}) {
        fs::create_directories(root);
        test::write_file(root + "/.qelchat-vault", "acc");
    }
    EXPECT_EQ(release(other + "/lib"), kRefused);
    EXPECT_TRUE(fs::exists(other + "/lib/.qelchat-vault"));
    for (const std::string& root : {picked + "/lib", docs + "/qel-vode/ann"}) {
        EXPECT_EQ(release(root), "<no error>") << root;
        EXPECT_FALSE(fs::exists(root + "/.qelchat-vault")) << root;
    }
    // A relative root gets the path error and not kRefused, as with a claim.
    EXPECT_EQ(release("lib"), "not an absolute path");
}

// The data-root moves take a library only from and to such folders.
TEST_F(Claims, MovesNeedEveryFolderChosen) {
    // One folder outside the chosen ones refuses the whole list, whatever its position: in {other,
    // picked + "/moved"} the target is fine and the source is not.
    const struct {
        std::vector<std::string> folders;
        bool accepted;
    } cases[] = {
        {{account.main(), picked + "/moved", picked + "/moved/blobs"}, true},
        {{account.main(), docs + "/qel-vode/ann"}, true},
        {{account.main(), other + "/moved"}, false},
        {{other, picked + "/moved"}, false},
        {{account.main() + "/blobs", other + "/images"}, false},
        {{"relative", picked}, true},  // left to the move's own refusal
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of([&] { require_chosen_folders(context(), c.folders); }), c.accepted ? "<no error>" : kRefused)
            << c.folders.back();
}

// A library opens from "ovik.db" in a chosen or already claimed folder; the legacy database
// moved into it is "ovik.db" of the application data folder.
TEST_F(Claims, ALibraryOpensOnlyFromItsOwnDatabase) {
    // The application data folder is derived from this variable, so app below is where the check
    // expects the legacy database.
    test::ScopedEnvVar local{"LOCALAPPDATA", top / "local"};
    const std::string app = top / "local/vode.qel.desktop";
    fs::create_directories(other + "/marked");
    // The marker names "someone" and not this account: for opening, a folder marked for any id is
    // enough, whereas a claim there with "acc" would be refused.
    test::write_file(other + "/marked/.qelchat-vault", "someone");
    const std::string refused(kNotALibraryDatabase);
    // Folder, file name and legacy path must all pass. "notes.db" fails in a granted folder, and a
    // good target does not excuse a legacy path outside app, or one inside it with another name.
    const struct {
        std::string db;
        std::optional<std::string> legacy;
        bool accepted;
    } cases[] = {
        {docs + "/qel-vode/ann/ovik.db", std::nullopt, true},
        {picked + "/lib/ovik.db", app + "/ovik.db", true},
        {account.main() + "/ovik.db", std::nullopt, true},
        {other + "/marked/ovik.db", std::nullopt, true},
        {other + "/lib/ovik.db", std::nullopt, false},
        {picked + "/lib/notes.db", std::nullopt, false},
        {picked + "/lib/ovik.db", other + "/ovik.db", false},
        {picked + "/lib/ovik.db", app + "/secret.txt", false},
        {"relative/ovik.db", std::nullopt, true},  // left to the open's own refusal
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of([&] { require_library_database(context(), c.db, c.legacy); }),
                  c.accepted ? "<no error>" : refused)
            << c.db << " " << c.legacy.value_or("-");
}

// The folder from XDG_DOCUMENTS_DIR comes first and the one under HOME last, so both ends of the
// list are checked without fixing its length.
TEST(DefaultLibrariesFolders, AreQelVodeInTheDocumentsFolders) {
    test::ScopedEnvVar home{"HOME", "/home/ann"};
    {
        test::ScopedEnvVar documents{"XDG_DOCUMENTS_DIR", "/srv/docs"};
        const auto folders = default_libraries_folders();
        EXPECT_EQ(folders.front(), "/srv/docs/qel-vode");
        EXPECT_EQ(folders.back(), "/home/ann/Documents/qel-vode");
    }
    // A relative value is not used, since it would depend on the working folder; the folder under
    // HOME must still be offered.
    test::ScopedEnvVar documents{"XDG_DOCUMENTS_DIR", "relative"};
    for (const auto& folder : default_libraries_folders()) EXPECT_NE(folder, "relative/qel-vode");
    EXPECT_EQ(default_libraries_folders().back(), "/home/ann/Documents/qel-vode");
}

}  // namespace
}  // namespace ovik::library
