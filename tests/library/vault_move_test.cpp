// Moving cards between two real vault folders of one account, the copy helpers under it, and a
// move killed at each of its points.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "core/error.hpp"
#include "storage/json_text_read.hpp"
#include "vault/sealed_files.hpp"
#include "library/open.hpp"
#include "library/vaults/move_leases.hpp"
#include "library/vaults/vault_copy.hpp"
#include "library/vaults/vault_manage.hpp"
#include "library/vaults/vault_move.hpp"
#include "library/vaults_startup.hpp"
#include "support/error_of.hpp"
#include "vaults_support.hpp"

using namespace ovik;
using namespace ovik::library;
using namespace ovik::test;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The base constructor has already opened the main vault when this one runs, so vault_add gets an
// open database and a filled registry. The id it answers with is kept, because the moves name
// their target by id and not by folder.
struct TwoVaults : VaultAccount {
    std::string extra_id;
    TwoVaults() { extra_id = vault_add(v.vault, db, registry, "Extra", folder("extra"))["entry"]["id"]; }
    MoveStates moving() { return {job, hooks, v.vault, db, root, registry}; }
    // Moves cards out of the open main vault into the extra one. The default phase hook is empty;
    // the kill test passes its own to stop the move at a named point.
    VaultMoved move(const std::vector<std::string>& ids, const MovePhaseHook& phase = {}) {
        return cards_move_to_vault(moving(), ids, extra_id, phase);
    }
    // Opens a new connection to the extra vault on each call, with the account's own key. The
    // caller owns it, and it closes when the pointer goes out of scope.
    std::unique_ptr<db::Connection> target() { return vault_open_folder(folder("extra"), std::nullopt, v.vault); }
    std::string extra(const std::string& rel) const { return folder("extra") + "/" + rel; }
};

// Packs the result into one string so a test compares all five numbers at once, in the order
// cards, chats, lorebooks, group chats that stayed, ids without a card.
std::string counts(const VaultMoved& m) {
    return fmt::format("{} {} {} {} {}", m.cards, m.chats, m.lorebooks, m.group_stayed, m.missing);
}

}  // namespace

TEST(VaultCopy, RowsOverCommonColumnsAndVerifiedFiles) {
    TempFolder dir;
    auto a = open_plain(dir / "a.db");
    auto b = open_plain(dir / "b.db");
    // The two tables share id, x and y, but in a different order, and each has one column the
    // other lacks. Copying by position would put values in the wrong columns.
    a->exec("CREATE TABLE t (id TEXT PRIMARY KEY, x INTEGER, only_a TEXT, y BLOB)");
    b->exec("CREATE TABLE t (id TEXT PRIMARY KEY, y BLOB, x INTEGER, only_b TEXT DEFAULT 'd')");
    a->exec("INSERT INTO t VALUES ('r', 7, 'gone', x'0102')");
    const auto columns = common_columns(*a, *b, "t");
    // The shared names come back in the first table's order, without only_a and only_b.
    EXPECT_EQ(columns, (std::vector<std::string>{"id", "x", "y"}));
    auto rows = rows_by_id(*a, "t", columns, "r");
    ASSERT_EQ(rows.size(), 1u);
    row_upsert(*b, "t", rows[0]);
    // Changes the row held in memory; table b still has 7 until the next upsert.
    row_set_value(rows[0], "x", std::int64_t{8});
    row_upsert(*b, "t", rows[0]);  // the same id: every other column updated
    EXPECT_EQ(query_int(*b, "SELECT x FROM t WHERE id='r'"), 8);
    // only_b was not in the copied row, so its default fills it on insert and the update leaves it
    // alone. The hex check shows the blob came over byte for byte.
    EXPECT_EQ(query_int(*b, "SELECT COUNT(*) FROM t WHERE only_b='d' AND hex(y)='0102'"), 1);
    EXPECT_EQ(row_text_value(rows[0], "id"), "r");
    // x holds an integer, and a value that is not text reads as nothing instead of being
    // converted.
    EXPECT_EQ(row_text_value(rows[0], "x"), std::nullopt);
    EXPECT_TRUE(row_exists(*b, "t", "r"));
    EXPECT_FALSE(row_exists(*b, "t", "s"));

    // Both kinds of slash separate folders, so "a/b\c.blob" gives "c.blob", and a path ending in a
    // slash has an empty file name.
    const std::pair<const char*, const char*> names[] = {{"a/b\\c.blob", "c.blob"}, {"plain", "plain"}, {"dir/", ""}};
    for (auto [path, name] : names) EXPECT_EQ(path_file_name(path), name);
    // The colon and the slash both become underscores, so an id cannot reach into another folder.
    EXPECT_EQ(image_file_name("persona_a:b/c"), "persona_a_b_c.img");

    // Three cases for one source: a target with equal bytes, one with other bytes, and one that
    // does not exist yet, in a folder that is missing too.
    put_bytes(dir / "src", "new bytes");
    put_bytes(dir / "same", "new bytes");
    put_bytes(dir / "other", "old bytes");
    CopyLedger ledger;
    file_copy_verified(dir / "src", dir / "same", ledger);
    file_copy_verified(dir / "src", dir / "other", ledger);
    file_copy_verified(dir / "src", dir / "sub/created", ledger);
    EXPECT_EQ(file_bytes(dir / "other"), "new bytes");
    // Only the file that was not there before counts as created. The replaced one is remembered
    // separately, as the undo below shows.
    EXPECT_EQ(ledger.created_paths(), std::vector<std::string>{dir / "sub/created"});
    // A new target on the same file system is the source's own file under a second name; a
    // symbolic link is read through and copied, so the target never names a file outside.
    struct stat from {}, to {};
    ASSERT_EQ(::stat((dir / "src").c_str(), &from), 0);
    ASSERT_EQ(::stat((dir / "sub/created").c_str(), &to), 0);
    // Equal inode numbers within one file system mean one file with two names: the new target was
    // linked, not copied.
    EXPECT_EQ(from.st_ino, to.st_ino);
    fs::create_symlink(dir / "src", dir / "link");
    CopyLedger through_link;
    file_copy_verified(dir / "link", dir / "from-link", through_link);
    // lstat looks at the name itself. A plain stat would follow a link and report a regular file
    // even if the target were a symbolic link.
    ASSERT_EQ(::lstat((dir / "from-link").c_str(), &to), 0);
    EXPECT_TRUE(S_ISREG(to.st_mode));
    // `from` still describes src, so a different inode shows that the bytes were copied into a
    // file of their own.
    EXPECT_NE(from.st_ino, to.st_ino);
    EXPECT_EQ(file_bytes(dir / "from-link"), "new bytes");
    // Undo takes back what this ledger recorded: the created file is removed and the replaced one
    // restored, while `same` stays because it was there before. The copy through the link belongs
    // to the other ledger.
    ledger.undo();
    EXPECT_EQ(file_bytes(dir / "other"), "old bytes");  // a replaced file gets its bytes back
    EXPECT_EQ(file_bytes(dir / "same"), "new bytes");
    EXPECT_FALSE(fs::exists(dir / "sub/created"));
    EXPECT_EQ(error_of([&] { file_copy_verified(dir / "missing", dir / "x", ledger); }),
              (dir / "missing") + ": No such file or directory (os error 2)");
    for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_FALSE(e.path().string().ends_with(".tmp"));
}

TEST(VaultMove, CardsGoWithTheirFilesChatsHistoryAndLorebooks) {
    TwoVaults a;
    const std::string src = a.main();
    {
        // The lock lives in this block, so it is released before the move is handed the same Db.
        auto conn = a.db.lock();
        // The asset is named by a uri inside the sealed card, and its picture is
        // images/asset_x1.img. The move has to read the card to find it.
        add_card(*conn, a.v.vault, src, "c1", "Mira", Json::array({{{"uri", "qelchat-asset://asset_x1"}}}));
        put_bytes(src + "/images/asset_x1.img", "asset");
        add_card(*conn, a.v.vault, src, "c2", "Tam");
        add_card(*conn, a.v.vault, src, "c3", "Stays");
        // A key of 40 letters that appears only inside a message's text, not in an image entry, so
        // finding its picture takes a look through the text.
        const std::string pic(40, 'a');
        // v1 names one picture by key and one in its text, and two lorebooks. w1 gets a row and a
        // file below; w9 has neither, so one lorebook is counted.
        add_chat(*conn, a.v.vault, src, "v1", "c1",
                 {{"messages", {{{"images", {{{"key", "chatimg_k1"}}}}}, {{"text", "see " + pic}}}},
                  {"worldbookIds", {"w1", "w9"}}});
        put_bytes(src + "/images/chatimg_k1.img", "k1");
        put_bytes(src + "/images/chatimg_" + pic + ".img", "named in the text");
        // A group chat owned by a moved card with a member who stays: it stays, owned by c3.
        add_chat(*conn, a.v.vault, src, "g1", "c2", {{"groupMembers", {"c2", "c3"}}});
        // A group chat owned by a staying card that includes a moved one: untouched.
        add_chat(*conn, a.v.vault, src, "g2", "c3", {{"groupMembers", {"c3", "c1"}}});
        // A chat whose file is gone still moves, keeping its path.
        add_chat(*conn, a.v.vault, src, "v2", "c2");
        fs::remove(src + "/blobs/vode_v2.blob");
        write_sealed(a.v.vault, src + "/blobs/wb_w1.blob", {{"entries", Json::array()}});
        conn->exec("INSERT INTO main.worldbooks (id, name, blob_path, created_at, updated_at) VALUES ('w1','Lore','" + src +
                   "/blobs/wb_w1.blob',1,1)");
        conn->exec("INSERT INTO main.card_snapshots (card_id, ts, blob) VALUES ('c1', 10, 's1'), ('c1', 11, 's2')");
        conn->exec("INSERT INTO main.vec_chunks (vode_id, key, blob) VALUES ('v1', 'k', 'vec')");
    }
    {
        // History left in the target under the same card id. The move must replace it, not add to
        // it: two snapshots are expected afterwards and none of them stale.
        auto t = a.target();
        t->exec("INSERT INTO main.card_snapshots (card_id, ts, blob) VALUES ('c1', 1, 'stale')");
    }

    const auto moved = a.move({"c1", "c2", "c1", "nope"});
    // Cards c1 and c2, with the repeated c1 counted once; chats v1 and v2; lorebook w1; group
    // chats g1 and g2, which both stay; and "nope", which has no card.
    EXPECT_EQ(counts(moved), "2 2 1 2 1");
    auto t = a.target();
    EXPECT_EQ(count_of(*t, "cards"), 2);
    // The row's path must point into the target folder. A path still naming the source would break
    // once the source's file is deleted.
    EXPECT_EQ(query_int(*t, "SELECT COUNT(*) FROM cards WHERE folder_id IS NULL AND blob_path='" +
                                a.extra("blobs/card_c1.blob") + "'"), 1);
    EXPECT_EQ(count_of(*t, "chats"), 2);
    // v2 had no file to copy, so its row keeps the old path under the source folder.
    EXPECT_EQ(query_int(*t, "SELECT COUNT(*) FROM chats WHERE id='v2' AND blob_path='" + src + "/blobs/vode_v2.blob'"), 1);
    EXPECT_EQ(count_of(*t, "card_snapshots", "card_id='c1'"), 2);
    EXPECT_EQ(count_of(*t, "card_snapshots", "blob='stale'"), 0);
    EXPECT_EQ(count_of(*t, "vec_chunks"), 1);
    EXPECT_EQ(count_of(*t, "worldbooks"), 1);
    for (const char* f : {"blobs/card_c1.blob", "blobs/vode_v1.blob", "blobs/wb_w1.blob", "images/c1.img",
                          "images/asset_x1.img", "images/chatimg_k1.img"})
        EXPECT_TRUE(fs::exists(a.extra(f))) << f;
    EXPECT_TRUE(fs::exists(a.extra("images/chatimg_" + std::string(40, 'a') + ".img")));

    auto s = a.db.lock();
    EXPECT_EQ(count_of(*s, "cards"), 1);
    EXPECT_EQ(count_of(*s, "chats"), 2);  // g1 (now owned by c3) and g2
    // g1 belonged to c2, which left; c3 is the member who remains and takes it over.
    EXPECT_EQ(count_of(*s, "chats", "id='g1' AND card_id='c3'"), 1);
    EXPECT_EQ(count_of(*s, "card_snapshots"), 0);
    EXPECT_FALSE(fs::exists(src + "/blobs/card_c1.blob"));
    EXPECT_FALSE(fs::exists(src + "/images/asset_x1.img"));
    EXPECT_TRUE(fs::exists(src + "/blobs/wb_w1.blob"));  // lorebooks are copied, not moved
    // The new owner has to be in the sealed document as well as in the row, or the two would
    // disagree about whose chat it is.
    EXPECT_EQ(storage::json_read(*vault::blob_read_open(a.v.vault, src + "/blobs/vode_g1.blob"))["card_id"], "c3");
}

TEST(VaultMove, RefusalsChangeNothing) {
    TwoVaults a;
    {
        auto conn = a.db.lock();
        add_card(*conn, a.v.vault, a.main(), "c1", "Mira");
        add_card(*conn, a.v.vault, a.main(), "c2", "Lost");
    }
    // The row of c2 stays while its file goes. c1 comes first in the list, so its files may
    // already be copied when c2 fails.
    fs::remove(a.main() + "/blobs/card_c2.blob");
    EXPECT_EQ(error_of([&] { a.move({"c1", "c2"}); }),
              a.main() + "/blobs/card_c2.blob: No such file or directory (os error 2)");
    EXPECT_FALSE(fs::exists(a.extra("blobs/card_c1.blob")));  // what the move had copied is gone again
    EXPECT_EQ(count_of(*a.target(), "cards"), 0);

    // An empty list and a list of unknown ids are no errors. They give zeros, with the unknown ids
    // counted as missing.
    EXPECT_EQ(counts(a.move({})), "0 0 0 0 0");
    EXPECT_EQ(counts(a.move({"x", "y"})), "0 0 0 0 2");
    // No id stands for the main vault, which is the one open here, so source and target are the
    // same.
    EXPECT_EQ(error_of([&] { cards_move_to_vault(a.moving(), {"c1"}, std::nullopt); }),
              "Those cards are already in that vault.");
    EXPECT_EQ(error_of([&] { cards_move_to_vault(a.moving(), {"c1"}, std::string("nope")); }), "That vault is gone.");
    {
        // A card with the same id is put straight into the extra vault. The connection closes with
        // this block, before the move opens that vault.
        auto t = a.target();
        add_card(*t, a.v.vault, a.folder("extra"), "c1", "Mira");
    }
    EXPECT_EQ(error_of([&] { a.move({"c1"}); }), "Mira is already in that vault.");
    // The hook answers with the name of the device that holds a lease, or nothing if the keys are
    // free. Reading the front key is enough here because card keys come before chat keys.
    a.hooks.set_leases([](const std::vector<std::string>& keys, bool) -> std::optional<std::string> {
        return keys.front() == "card:c1" ? std::optional<std::string>("Phone") : std::nullopt;
    });
    EXPECT_EQ(error_of([&] { vault_move_check(a.db, a.hooks, {"c1"}); }),
              "Phone is editing one of these characters or their chats right now.");
    // Both rows are still in the main vault after every refusal so far, including c2, whose file
    // is missing.
    EXPECT_EQ(count_of(*a.db.lock(), "cards"), 2);
    // Holds the job slot until the end of the test. c1 is still in the target too, yet the message
    // is about the running job, so that check comes before the one for duplicates.
    const auto held = a.job.take();
    EXPECT_EQ(error_of([&] { a.move({"c1"}); }), "A backup or restore is already running.");
}

TEST(VaultMove, LeaseKeysListCardsThenTheirChats) {
    TwoVaults a;
    auto conn = a.db.lock();
    add_card(*conn, a.v.vault, a.main(), "c1", "A");
    add_card(*conn, a.v.vault, a.main(), "c2", "B");
    add_chat(*conn, a.v.vault, a.main(), "v1", "c1");
    add_chat(*conn, a.v.vault, a.main(), "v2", "c2");
    // Cards come in the order asked, then the chats of those cards. "zz" has no card and still
    // gets a key, since card keys come from the ids and not from the rows.
    EXPECT_EQ(move_lease_keys(*conn, {"c1", "c2", "zz"}),
              (std::vector<std::string>{"card:c1", "card:c2", "card:zz", "vode:v1", "vode:v2"}));
}

// A move killed at each of its points: every card is whole in at least one vault, no temporary
// file is left under the target, and after the target committed a repeat refuses the copies.
TEST(VaultMove, KilledAtAnyPointLosesNothing) {
    // Each phase gets a new account, so what one killed move leaves behind cannot affect the next
    // round.
    for (const char* phase : {"planned", "copied", "committed", "cleaned"}) {
        TwoVaults a;
        {
            auto conn = a.db.lock();
            add_card(*conn, a.v.vault, a.main(), "c1", "Mira");
            add_chat(*conn, a.v.vault, a.main(), "v1", "c1", {{"messages", Json::array()}});
        }
        // The child works on the same folders as the parent, so the parent can look at exactly
        // what a killed process leaves on disk.
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            try {
                a.move({"c1"}, [phase](std::string_view at) {
                    // SIGKILL cannot be caught: no destructor, rollback or ledger undo runs in the
                    // child, as in a power cut of the process.
                    if (at == phase) ::kill(::getpid(), SIGKILL);
                });
            } catch (...) {
            }
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        // A move that never reported this phase would end in _exit(0) and fail here, so a
        // misspelled or dropped phase cannot pass unnoticed.
        ASSERT_TRUE(WIFSIGNALED(status)) << phase;

        // Both vaults are opened again through new connections, so the checks read what reached
        // the files and not what an older connection holds.
        auto source = library::open_database(a.v.db_path(), a.v.vault, [] {});
        auto target = a.target();
        // A card counts as whole in a vault when both its row and its file are there; one without
        // the other is not enough.
        const bool in_source = row_exists(*source, "cards", "c1") && fs::exists(a.main() + "/blobs/card_c1.blob");
        const bool in_target = row_exists(*target, "cards", "c1") && fs::exists(a.extra("blobs/card_c1.blob"));
        EXPECT_TRUE(in_source || in_target) << phase;
        // Opening the sealed file with the account's key shows that it is complete and not cut off
        // halfway.
        if (in_target) {
            EXPECT_TRUE(vault::blob_read_open(a.v.vault, a.extra("blobs/card_c1.blob")).has_value()) << phase;
        }
        for (const auto& e : fs::recursive_directory_iterator(a.folder("extra")))
            EXPECT_FALSE(e.path().string().ends_with(".tmp")) << phase << " " << e.path();
        if (in_source && in_target) {
            // Closes the extra connection to the main vault before the move works on it through
            // a.db.
            source.reset();
            EXPECT_EQ(error_of([&] { a.move({"c1"}); }), "Mira is already in that vault.") << phase;
        }
    }
}
