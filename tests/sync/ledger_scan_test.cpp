// The ledger scan on a real vault library: cards saved through the card road, settings through
// the settings store, files touched on disk.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/file_read.hpp"
#include "core/sha256.hpp"
#include "storage/card_library_fixture.hpp"
#include "storage/settings_store.hpp"
#include "storage/vode_save.hpp"
#include "support/error_of.hpp"
#include "sync/ledger/canonical_json.hpp"
#include "sync/ledger/ledger_mark.hpp"
#include "sync/ledger/ledger_store.hpp"
#include "sync/ledger/scan.hpp"
#include "sync/ledger/settings_items.hpp"
#include "sync/ledger/sync_state.hpp"
#include "vault/crypto.hpp"

using namespace ovik;
using ovik::test::CardShelf;
using sync::ItemKey;
using sync::ScanScope;

namespace {

// These two instants are passed to scans by hand as their time, so an entry's at tells which scan
// wrote it: a row left alone since the first scan still holds kT1, a row written again holds kT2.
constexpr std::int64_t kT1 = 1'000'000;
constexpr std::int64_t kT2 = 2'000'000;

struct ScanLibrary : CardShelf {
    // Without arguments this is a full scan at kT1. A test's later scans pass kT2, so that a row
    // rewritten by mistake shows a different time.
    sync::ScanResult scan(ScanScope scope = ScanScope::all(), std::int64_t at = kT1) {
        return sync::ledger_scan(db, v.vault, "dev1", scope, at);
    }
    // The order by kind and id is what lets two snapshots be compared index by index in
    // rows_equal.
    std::vector<sync::LedgerRow> rows() {
        auto conn = db.lock();
        auto st = conn->prepare(std::string(sync::kLedgerSelect) + " ORDER BY kind, id");
        return sync::ledger_rows_collect(st);
    }
    // Gives none when the ledger has no such row. Several tests dereference the result directly,
    // so the scan or touch that writes the row has to come first.
    std::optional<sync::LedgerRow> row(std::string_view kind, std::string_view id) {
        return sync::sync_items_read(db, kind, id);
    }
    // Asks the database for a card's file, so that a test can replace or remove it on disk without
    // the library's save road taking part.
    std::string blob_of(const std::string& id) {
        auto conn = db.lock();
        auto st = conn->prepare("SELECT blob_path FROM cards WHERE id=?1");
        st.bind_all(id).query_row();
        return st.get_text(0);
    }
};

// Compares stamps as well as entries, because a scan may refresh a stamp and leave the entry
// alone. The size check comes first, since the loop indexes b by a's length.
bool rows_equal(const std::vector<sync::LedgerRow>& a, const std::vector<sync::LedgerRow>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].entry != b[i].entry || a[i].stamp != b[i].stamp) return false;
    return true;
}

}  // namespace

// Walks one library through three scans: everything is new, nothing has changed, one card has
// changed. Each step compares with values kept from the one before, so the order of the steps
// matters.
TEST(LedgerScan, FirstScanRecordsEverythingAndASecondWritesNothing) {
    ScanLibrary lib;
    lib.save(test::card("c1", "Alice"));
    lib.save(test::card("c2", "Bob"));
    storage::settings_write(lib.db, lib.v.vault, "ui_theme", R"({"dark": true})");
    // This key is missing from the expected items below: a setting enters the ledger by its key,
    // not just by being stored.
    storage::settings_write(lib.db, lib.v.vault, "unsynced_key", "1");
    // The expected items hold no setting named direct_chats. Each session inside the value is an
    // item of its own instead, here kind direct with id s1.
    storage::settings_write(lib.db, lib.v.vault, "direct_chats",
                            R"({"sessions":[{"id":"s1","title":"t","messages":[{"text":"hi"}]}]})");
    lib.exec("INSERT INTO folders (id, parent_id, name, kind, hidden, show_nested, created_at) VALUES ('f1', NULL, 'F', 'card', 5, 0, 1)");

    const auto first = lib.scan();
    const std::vector<ItemKey> want = {{"card", "c1"}, {"card", "c2"}, {"folder", "f1"}, {"setting", "ui_theme"},
                                       {"direct", "s1"}};
    // The order in which a scan reports its changes is not part of the test, so both lists are
    // sorted before they are compared.
    auto changed = first.changed;
    std::sort(changed.begin(), changed.end());
    auto sorted_want = want;
    std::sort(sorted_want.begin(), sorted_want.end());
    EXPECT_EQ(changed, sorted_want);
    EXPECT_EQ(first.count, want.size());
    for (const auto& [key, e] : first.entries) {
        EXPECT_EQ(e.ver, 1) << key.second;
        EXPECT_EQ(e.at, kT1);
        EXPECT_EQ(e.device, "dev1");
    }
    // The setting hashes as the value its text holds; the folder's hidden 5 reads as true.
    EXPECT_EQ(lib.row("setting", "ui_theme")->entry.hash,
              sync::content_hash(nlohmann::json::parse(R"({"dark":true})")));
    // A direct chat keeps its merge base without messages.
    EXPECT_EQ(sync::head_text_read(lib.db, "direct", "s1", lib.row("direct", "s1")->entry.hash),
              R"({"id":"s1","title":"t"})");
    // Cards leave no row in sync_heads, unlike the direct chat just checked, whose merge base is
    // stored under its hash.
    EXPECT_EQ(lib.count("SELECT count(*) FROM sync_heads WHERE kind='card'"), 0);

    const auto before = lib.rows();
    // The later time makes a needless write visible: a row recorded again would carry kT2 and
    // differ from the snapshot taken above.
    const auto second = lib.scan(ScanScope::all(), kT2);
    EXPECT_TRUE(second.changed.empty());
    // Entries also hold items that did not change, so all five are here although changed is empty.
    EXPECT_EQ(second.entries.size(), want.size());
    for (const auto& [key, e] : second.entries) EXPECT_EQ(e, lib.row(key.first, key.second)->entry) << key.second;
    EXPECT_TRUE(rows_equal(lib.rows(), before));

    // An edit is the next version.
    lib.clock.advance(std::chrono::seconds(5));
    lib.save(test::card("c1", "Alice 2"));
    // A kind the ledger does not know is passed over without an error. The scope also leaves out
    // the folder, the setting and the direct chat, so of the five items just the two cards can
    // appear.
    const auto third = lib.scan(ScanScope::of_kinds({"card", "nonsense"}), kT2);
    EXPECT_EQ(third.changed, (std::vector<ItemKey>{{"card", "c1"}}));
    const auto c1 = lib.row("card", "c1")->entry;
    EXPECT_EQ(c1.ver, 2);
    // The new version points back at the hash it replaced, which is read from the first scan's
    // result because the row itself now holds the second version.
    EXPECT_EQ(c1.parent, first.entries.at({"card", "c1"}).hash);
    EXPECT_EQ(c1.at, kT2);
    // The new version and the unchanged card are both among the entries.
    EXPECT_EQ(third.entries.size(), 2u);
    EXPECT_EQ(third.entries.at({"card", "c1"}), c1);
    EXPECT_EQ(third.entries.at({"card", "c2"}), first.entries.at({"card", "c2"}));
    // The kind is card; the plural names no kind, and a scan of a single item answers that with an
    // empty list, not an error.
    EXPECT_TRUE(sync::ledger_scan_item(lib.db, lib.v.vault, "dev1", "cards", "c1").empty());
}

// A stamp that moved makes the scan look at the content, but the hash decides whether there is a
// new version.
TEST(LedgerScan, AnIdenticalRewriteRefreshesOnlyTheStamp) {
    ScanLibrary lib;
    lib.save(test::card("c1", "Alice"));
    lib.scan();
    const auto before = *lib.row("card", "c1");
    // The same document sealed again: the file changes, the content does not.
    const auto path = lib.blob_of("c1");
    // The plain bytes come from the stored file itself, so what is sealed again is the same
    // document to the byte and the content hash cannot move.
    const auto plain = vault::open_with_vault_key(lib.v.vault, core::read_file(path));
    const auto resealed = vault::seal_with_vault_key(lib.v.vault, plain);
    std::filesystem::remove(path);
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(resealed.data(), 1, resealed.size(), f);
        // The file is closed before the scan, since bytes still buffered by stdio would leave it
        // short when the scan reads it.
        std::fclose(f);
    }
    const auto result = lib.scan(ScanScope::all(), kT2);
    EXPECT_TRUE(result.changed.empty());
    const auto after = *lib.row("card", "c1");
    // The whole entry is equal, so ver is still 1 and at is still kT1 although this scan ran at
    // kT2.
    EXPECT_EQ(after.entry, before.entry);
    EXPECT_NE(after.stamp, before.stamp);
}

TEST(LedgerScan, MissingBlobsAndALockedVaultSkipItems) {
    ScanLibrary lib;
    lib.save(test::card("c1", "Alice"));
    lib.save(test::card("c2", "Bob"));
    lib.save(test::card("c3", "Cy"));
    // This scan gives the three cards their rows and stamps. The rest of the test depends on them:
    // c1 loses its file, c2 gets a moved stamp, and c3 stays untouched as the control.
    lib.scan();

    // Only the file goes; the row in cards stays. That separates a body that cannot be read from a
    // card that was deleted.
    std::filesystem::remove(lib.blob_of("c1"));
    auto result = lib.scan(ScanScope::all(), kT2);
    EXPECT_TRUE(result.changed.empty());
    // The item is left out of the entries, so a caller sees no version for it in this result,
    // while the ledger row checked next still has one.
    EXPECT_FALSE(result.entries.contains({"card", "c1"}));
    const auto kept = *lib.row("card", "c1");
    EXPECT_FALSE(kept.entry.deleted);  // neither a change nor a deletion: the row stays as it was
    EXPECT_EQ(kept.entry.ver, 1);
    EXPECT_EQ(kept.stamp->find("missing"), std::string::npos);

    lib.exec("UPDATE cards SET favorite=1 WHERE id='c2'");  // the stamp moves, the body cannot be read
    // This write needs the vault's key, so it has to come before the vault is locked.
    storage::settings_write(lib.db, lib.v.vault, "personas", "[]");
    lib.lock_vault();
    result = lib.scan(ScanScope::of_kinds({"card"}), kT2);
    EXPECT_TRUE(result.changed.empty());
    EXPECT_FALSE(result.entries.contains({"card", "c2"}));
    EXPECT_TRUE(result.entries.contains({"card", "c3"}));  // unchanged stamps need no key
    // With kind entry in the scope the locked vault fails the whole scan, where the scan of cards
    // alone just left out what it could not read.
    EXPECT_EQ(test::error_of([&] { lib.scan(ScanScope::of_kinds({"card", "entry"}), kT2); }), "vault is locked");
}

TEST(LedgerScan, ARestoreTagsTheNextChangesUntilAFullScan) {
    ScanLibrary lib;
    lib.save(test::card("c1", "Alice"));
    lib.scan();
    // The mark is set directly here, in the same form a restore leaves, so the test needs no real
    // restore.
    sync::pending_event_set(lib.db, "restore:7000");
    lib.clock.advance(std::chrono::seconds(5));
    lib.save(test::card("c1", "Alice 2"));
    // The scan covers cards only, so other kinds may still hold changes from the restore. Dropping
    // the mark here would leave those without their tag.
    lib.scan(ScanScope::of_kinds({"card"}), kT2);
    EXPECT_EQ(lib.row("card", "c1")->entry.event, "restore:7000");
    EXPECT_EQ(sync::sync_state_fetch(lib.db, "pending_event"), "restore:7000");  // a narrower scan keeps it

    lib.clock.advance(std::chrono::seconds(5));
    lib.save(test::card("c2", "Bob"));
    lib.scan(ScanScope::all(), kT2);
    EXPECT_EQ(lib.row("card", "c2")->entry.event, "restore:7000");
    EXPECT_EQ(sync::sync_state_fetch(lib.db, "pending_event"), std::nullopt);

    sync::pending_event_set(lib.db, "restore:8000");
    // A full scan clears the mark even when it finds nothing to tag. Otherwise the restore's name
    // would stick to some later edit that has nothing to do with it.
    EXPECT_TRUE(lib.scan(ScanScope::all(), kT2).changed.empty());
    EXPECT_EQ(sync::sync_state_fetch(lib.db, "pending_event"), std::nullopt);  // removed with no change
}

TEST(LedgerScan, TouchRecordsADeletionOnceAndRestoreMakesTheNextVersion) {
    ScanLibrary lib;
    lib.save(test::card("c1", "Alice"));
    lib.scan();
    const auto live = lib.row("card", "c1")->entry;
    // Deleting with plain SQL leaves the ledger row as it was, so the touch that follows is what
    // turns it into a deletion.
    lib.exec("DELETE FROM cards WHERE id='c1'");
    // The touch signs as dev2 while the scan signed as dev1, so the comparison below also shows
    // that the deletion carries the device that recorded it.
    EXPECT_EQ(sync::ledger_touch_item(lib.db, lib.v.vault, "dev2", "card", "c1", kT2),
              (std::vector<ItemKey>{{"card", "c1"}}));
    const auto gone = *lib.row("card", "c1");
    EXPECT_EQ(gone.entry, sync::version_tombstone(live, {}, "dev2", kT2));
    EXPECT_EQ(gone.stamp, std::nullopt);
    EXPECT_TRUE(sync::ledger_touch_item(lib.db, lib.v.vault, "dev2", "card", "c1", kT2).empty());
    // An item that is neither in the library nor in the ledger gets no row: there is no earlier
    // version for a deletion to follow.
    EXPECT_TRUE(sync::ledger_touch_item(lib.db, lib.v.vault, "dev2", "card", "never", kT2).empty());
    EXPECT_EQ(sync::sync_item_load_body(lib.db, lib.v.vault, "setting", "ui_theme_presets"), std::nullopt);

    const nlohmann::json chat = {{"id", "v1"}, {"title", "T"}, {"messages", {1, 2}}};
    // The body is handed over and was never saved in this library. The ledger had no row for v1,
    // so the version is 1, and the row has no stamp. The hash covers the messages, while the merge
    // base leaves them out.
    sync::sync_ledger_restore_rows(lib.db, "dev1", "vode", "v1", chat, kT2);
    const auto restored = *lib.row("vode", "v1");
    EXPECT_EQ(restored.entry.ver, 1);
    EXPECT_EQ(restored.entry.hash, sync::content_hash(chat));
    EXPECT_EQ(restored.stamp, std::nullopt);
    EXPECT_EQ(sync::head_text_read(lib.db, "vode", "v1", restored.entry.hash), R"({"id":"v1","title":"T"})");
}

// A stored chat read as canonical text gives the body the tree road gives, by the same hash;
// what has no stored document of its own (a card, with its row's organisation) or is not
// here gives none.
TEST(LedgerScan, AStoredDocumentReadAsTextIsTheTreeItsHashNames) {
    struct Case {
        const char* what;
        std::string text;
    };
    const Case cases[] = {
        {"plain", R"({"card_id":"c1","id":"v1","title":"T","messages":[{"role":"user","content":"hi"}]})"},
        {"spaced and unsorted", "{ \"card_id\":\"c1\", \"title\" : \"T\",\n \"id\" : \"v2\", \"messages\" : [ ] }"},
        {"numbers", R"({"card_id":"c1","id":"v3","n":[1e2,1.0,-0.0,0,-5,1.5e-7,123456789012345678901234,18446744073709551615,0.1]})"},
        {"escapes", R"({"card_id":"c1","id":"v4","t":"\u00e9\/\"\\\n\t\u0001\ud83d\ude00 é","k\u0041":1})"},
        {"a repeated key keeps its later value", R"({"card_id":"c1","id":"v5","a":1,"b":{"x":1,"x":2},"a":3})"},
        {"an escaped NUL", R"({"card_id":"c1","id":"v6","t":"a\u0000b"})"},
    };
    ScanLibrary lib;
    lib.save(test::card("c1", "Alice"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The texts go through the ordinary save, and each has its own id, v1 to v6, so no case
        // overwrites another. Their card_id names the card saved above.
        storage::vode_save(lib.root, lib.v.vault, lib.db, c.text);
        const std::string id = nlohmann::json::parse(c.text)["id"];
        const auto tree = sync::sync_item_load_body(lib.db, lib.v.vault, "vode", id);
        const auto text = sync::sync_item_load_text(lib.db, lib.v.vault, "vode", id);
        // The assertion stops the test before the lines below dereference an empty result.
        ASSERT_TRUE(tree && text);
        // Equal values alone would not be enough, because the hash is taken over bytes. So the
        // parsed value, the canonical bytes and the hash are compared one after the other.
        EXPECT_EQ(nlohmann::json::parse(text->canonical), tree->body);
        EXPECT_EQ(text->canonical, sync::canonical_json(tree->body));
        EXPECT_EQ(core::bytes_sha256_hex(core::as_bytes(text->canonical)), sync::sync_item_body_key("vode", tree->body));
        EXPECT_EQ(text->times, tree->times);
    }
    // The same card gives a body on the tree road and none as text, so a caller of
    // sync_item_load_text must be ready to fall back.
    EXPECT_TRUE(sync::sync_item_load_body(lib.db, lib.v.vault, "card", "c1"));
    EXPECT_EQ(sync::sync_item_load_text(lib.db, lib.v.vault, "card", "c1"), std::nullopt);
    EXPECT_EQ(sync::sync_item_load_text(lib.db, lib.v.vault, "vode", "never"), std::nullopt);
    EXPECT_EQ(sync::sync_item_load_text(lib.db, lib.v.vault, "nothing", "v1"), std::nullopt);
}

// A chat's version is recorded from its text in one pass, without reading the whole tree: the
// hash and the merge base must be the ones the tree road gives (the stored document read whole,
// hashed, its messages taken off), for every text a chat file may hold; what neither road
// reads records nothing.
TEST(LedgerScan, AChatIsRecordedFromItsTextAsFromItsTree) {
    struct Case {
        const char* what;
        std::string text;
    };
    // The object around the arrays counts as a level: 127 arrays inside it make 128 levels, the
    // deepest case that is meant to be read. The next case has 128 arrays, so 129 levels.
    const std::string deep = std::string(127, '[') + std::string(127, ']');
    const Case cases[] = {
        {"sorted", R"({"card_id":"c1","id":"v","messages":[{"at":1,"role":"user","text":"hi"}],"title":"T"})"},
        {"messages last, as a delta save writes it", R"({"id":"v","card_id":"c1","title":"T","messages":[{"role":"user","content":"hi"},{"role":"assistant","content":"yo"}]})"},
        {"messages first", R"({"messages":[],"id":"v","card_id":"c1"})"},
        {"no messages", R"({"id":"v","card_id":"c1","title":"T"})"},
        {"nothing but messages", R"({"messages":[1,2]})"},
        {"an empty object", "{}"},
        {"spaced", "\xEF\xBB\xBF { \"title\" : \"T\" ,\n\t\"messages\" : [ {\"b\" : 1 , \"a\" : [ ] } ] , \"id\":\"v\" }\n"},
        {"numbers and escapes in the head", R"({"id":"v","n":[1e2,1.0,-0.0,-0,1.5e-7,123456789012345678901234,0.1],"t":"\u00e9\/\"\\\n\u0001\ud83d\ude00","messages":[]})"},
        {"a repeated member keeps the later value", R"({"id":"v","title":"a","messages":[1],"title":"b","x":{"k":1,"k":2}})"},
        {"repeated messages", R"({"id":"v","messages":[1],"title":"T","messages":[2]})"},
        {"a name spelled with an escape", R"({"id":"v","m\u0065ssages":[1],"t\u0069tle":"T"})"},
        {"a nested messages member stays", R"({"id":"v","meta":{"messages":[1]},"messages":[2]})"},
        {"an escaped NUL", R"({"id":"v","t":"a\u0000b","messages":["\u0000"]})"},
        {"nested to the limit", R"({"id":"v","messages":)" + deep + "}"},
        {"nested past the limit", R"({"id":"v","messages":)" + std::string(128, '[') + std::string(128, ']') + "}"},
        {"not an object", R"([{"id":"v"},{"messages":[]}])"},
        {"not JSON", R"({"id":"v","messages":[})"},
        {"invalid UTF-8", "{\"id\":\"v\",\"t\":\"\xC3\"}"},
    };
    ScanLibrary lib;
    lib.save(test::card("c1", "Alice"));
    std::filesystem::create_directories(lib.blobs());
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The ledger knows the chat by its row's id, v0, v1 and so on, not by the id inside the
        // text. That is why texts with the same id, or with none, can be used.
        const std::string id = "v" + std::to_string(n++);
        const std::string path = lib.blobs() + "/" + id + ".blob";
        {
            // The file is sealed and written by hand, because several of these texts are not valid
            // chats and the point is what the scan makes of the bytes as they stand.
            const auto sealed = vault::seal_with_vault_key(lib.v.vault, core::as_bytes(c.text));
            std::FILE* f = std::fopen(path.c_str(), "wb");
            std::fwrite(sealed.data(), 1, sealed.size(), f);
            std::fclose(f);
        }
        {
            // The block ends the hold on the connection before the loads and the scan below, which
            // take the database themselves.
            auto conn = lib.db.lock();
            conn->cached("INSERT INTO chats (id, card_id, blob_path, created_at, updated_at) VALUES (?1, 'c1', ?2, 1, 2)")
                ->bind_all(id, path)
                .run();
        }
        // The tree road: the stored document read whole.
        const auto tree = sync::sync_item_load_body(lib.db, lib.v.vault, "vode", id);
        const auto changed = sync::ledger_scan_item(lib.db, lib.v.vault, "dev1", "vode", id);
        const auto row = lib.row("vode", id);
        // Where the tree road reads nothing, the text road has to agree: no change reported and no
        // row written.
        if (!tree) {
            EXPECT_TRUE(changed.empty());
            EXPECT_EQ(row, std::nullopt);
            continue;
        }
        ASSERT_TRUE(row);
        EXPECT_EQ(row->entry.hash, sync::sync_item_body_key("vode", tree->body));
        // The expected text is dumped compactly, with non-ASCII characters left as they are and
        // invalid UTF-8 replaced instead of thrown on. The comparison is of exact text, so the
        // one-pass road has to match these settings too.
        EXPECT_EQ(sync::head_text_read(lib.db, "vode", id, row->entry.hash),
                  sync::without_messages(tree->body).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
}
