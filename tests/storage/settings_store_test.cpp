// The sealed settings store: refusal of the back end's keys, the stored form, reads and writes
// through the real database.
#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "storage/card_library_fixture.hpp"
#include "storage/sealed_text.hpp"
#include "storage/settings_store.hpp"
#include "vault/crypto.hpp"
#include "support/error_of.hpp"

using namespace ovik;
using namespace ovik::storage;
using ovik::test::CardLibrary;

namespace {

// Runs the settings functions against a temporary library and checks both what they return and
// what the rows hold. settings_get, settings_set and settings_get_many serve the page and hold
// back the owned keys, while settings_read and settings_write reach those too, so the tests use
// the second pair to plant and inspect them. raw_blob and put_raw go around the sealing to see or
// replace the stored text itself. Both hold the connection lock only until they return, which
// frees the database for the next settings call.
std::string raw_blob(CardLibrary& lib, const std::string& key) {
    auto conn = lib.db.lock();
    auto stmt = conn->prepare("SELECT blob FROM settings WHERE key=?1");
    stmt.bind(1, key);
    if (!stmt.step()) return "<none>";
    return stmt.get_text(0);
}

// Stores the text exactly as given, with no sealing and no key check, so a test can plant rows
// that the settings functions would not write.
void put_raw(CardLibrary& lib, const std::string& key, const std::string& blob) {
    auto conn = lib.db.lock();
    conn->prepare("INSERT OR REPLACE INTO settings (key, blob) VALUES (?1, ?2)").bind_all(key, blob).run();
}

using test::error_of;

}  // namespace

TEST(SettingsStore, OwnedKeysAreRefusedToThePageOnly) {
    CardLibrary lib;
    settings_write(lib.db, lib.v.vault, "discord_token", "secret-token");

    EXPECT_EQ(error_of([&] { settings_get(lib.v.vault, lib.db, "discord_token"); }),
              "the discord_token setting is not readable here");
    EXPECT_EQ(error_of([&] { settings_set(lib.v.vault, lib.db, "discord_token", "x"); }),
              "the discord_token setting is not readable here");
    // A key a NUL cuts short is stored under no key.
    EXPECT_EQ(error_of([&] { settings_set(lib.v.vault, lib.db, std::string("theme\0x", 7), "x"); }),
              "That setting key is not allowed.");
    // The length of 7 above keeps the NUL and the x in the key. Had the key been cut at the NUL,
    // the value would now be found under "theme".
    EXPECT_EQ(settings_get(lib.v.vault, lib.db, "theme"), std::nullopt);
    // The refused write left the row as it was; the back end still reads it.
    EXPECT_EQ(settings_read(lib.db, lib.v.vault, "discord_token"), "secret-token");

    for (const char* owned : {"vaults", "local_api", "qel_account", "discord_token", "discord_identity",
                              "sync_epoch", "sync_roster", "sync_rotation", "sync_outbox", "sync_folder",
                              "sync_stale", "sync_vaults", "sync_ovik_cleared", "file_grants"})
        EXPECT_TRUE(setting_key_guard(owned).has_value()) << owned;
    // Case, extensions and prefixes of an owned key are ordinary keys.
    for (const char* ordinary : {"Discord_token", "discord_token2", "sync_", "vault", ""}) {
        // The guard returns a value for a refused key and nullopt for an allowed one, and it
        // compares whole names.
        EXPECT_FALSE(setting_key_guard(ordinary).has_value()) << ordinary;
        settings_set(lib.v.vault, lib.db, ordinary, "v");
        EXPECT_EQ(settings_get(lib.v.vault, lib.db, ordinary), "v");
    }
}

TEST(SettingsStore, StoredValueIsSealedBase64AndFreshEachWrite) {
    CardLibrary lib;
    settings_set(lib.v.vault, lib.db, "theme", "{\"dark\":true}");
    const std::string first = raw_blob(lib, "theme");
    EXPECT_EQ(first.find("dark"), std::string::npos);
    const auto sealed = core::base64_decode(first);
    // An assertion that stops the test, because the lines below dereference the result and slice
    // its first five bytes.
    ASSERT_TRUE(sealed.has_value());
    // Sealing adds a fixed number of bytes and does not pad: the 13 bytes of JSON become 13 +
    // kSealOverhead.
    ASSERT_EQ(sealed->size(), std::string("{\"dark\":true}").size() + core::kSealOverhead);
    EXPECT_EQ(std::string(sealed->begin(), sealed->begin() + 5), "OVIK1");
    // Opened with the vault's key and core::open_blob directly, which shows that the settings
    // layer adds no wrapping of its own beyond base64.
    const auto plain = core::open_blob(lib.v.vault.key(), *sealed);
    EXPECT_EQ(std::string(plain.begin(), plain.end()), "{\"dark\":true}");

    settings_set(lib.v.vault, lib.db, "theme", "{\"dark\":true}");
    // The same value under the same key must not give the same text twice, so comparing rows does
    // not reveal that a setting is unchanged.
    EXPECT_NE(raw_blob(lib, "theme"), first);
    EXPECT_EQ(settings_get(lib.v.vault, lib.db, "theme"), "{\"dark\":true}");

    settings_set(lib.v.vault, lib.db, "empty", "");
    EXPECT_EQ(raw_blob(lib, "empty").size(), 48u);
    EXPECT_EQ(settings_get(lib.v.vault, lib.db, "empty"), "");
}

TEST(SettingsStore, LockedVaultAndUnsetKeys) {
    CardLibrary lib;
    settings_set(lib.v.vault, lib.db, "set", "1");
    lib.lock_vault();
    // The row is looked up before the vault key is needed, so an unset key answers nullopt even
    // when locked. Only a stored value raises the error.
    EXPECT_EQ(settings_get(lib.v.vault, lib.db, "unset"), std::nullopt);
    EXPECT_EQ(error_of([&] { settings_get(lib.v.vault, lib.db, "set"); }), "vault is locked");
    EXPECT_EQ(error_of([&] { settings_set(lib.v.vault, lib.db, "set", "2"); }), "vault is locked");

    db::Db closed;
    // The vault is still locked here, so this message also shows that the database is consulted
    // first.
    EXPECT_EQ(error_of([&] { settings_get(lib.v.vault, closed, "x"); }), "db not initialized");
    EXPECT_EQ(error_of([&] { settings_list_keys(closed); }), "db not initialized");
}

TEST(SettingsStore, DeleteAndListKeys) {
    CardLibrary lib;
    // Written with settings_write because sync_epoch is an owned key, which settings_set would
    // refuse.
    for (const char* k : {"beta", "Alpha", "alpha", "sync_epoch"}) settings_write(lib.db, lib.v.vault, k, "x");
    // Capitals sort before small letters, and "Alpha" and "alpha" are separate keys. Listing does
    // not hide owned keys.
    EXPECT_EQ(settings_list_keys(lib.db), (std::vector<std::string>{"Alpha", "alpha", "beta", "sync_epoch"}));
    settings_delete(lib.db, "beta");
    // Deleting a key that was never set is no error and removes nothing: four keys less "beta"
    // leaves three.
    settings_delete(lib.db, "never-set");
    EXPECT_EQ(settings_read(lib.db, lib.v.vault, "beta"), std::nullopt);
    EXPECT_EQ(settings_list_keys(lib.db).size(), 3u);
}

TEST(SettingsStore, GetManyLeavesOutOwnedUnsetAndNonUtf8) {
    CardLibrary lib;
    settings_write(lib.db, lib.v.vault, "a", "1");
    settings_write(lib.db, lib.v.vault, "vaults", "[]");
    settings_write(lib.db, lib.v.vault, "bad_utf8", std::string("\xff\xfe", 2));
    // Asking for "a" twice gives one entry, since the result is a map. The single read below
    // throws for bad_utf8, where this call just leaves it out.
    const auto got = settings_get_many(lib.v.vault, lib.db, {"a", "vaults", "missing", "bad_utf8", "a"});
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"a", "1"}}));
    EXPECT_EQ(error_of([&] { settings_get(lib.v.vault, lib.db, "bad_utf8"); }), "settings blob is not valid UTF-8");

    // Four valid base64 symbols fill offsets 0 to 3, so the newline, character 10, is reported at
    // offset 4.
    put_raw(lib, "damaged", "QUJD\n");
    EXPECT_EQ(error_of([&] { settings_get(lib.v.vault, lib.db, "damaged"); }), "Invalid symbol 10, offset 4.");
    // A row that cannot be decoded fails the whole call, although "a" is readable. Only owned,
    // unset and non-UTF-8 keys are skipped quietly.
    EXPECT_EQ(error_of([&] { settings_get_many(lib.v.vault, lib.db, {"a", "damaged"}); }),
              "Invalid symbol 10, offset 4.");
}

TEST(SettingsStore, ForeignKeyAndShortBlobs) {
    CardLibrary lib;
    vault::Vault other;
    other.install(test::random_key());
    // Well formed but sealed under another vault's key, so it passes the base64 and header checks
    // and fails only at decryption.
    put_raw(lib, "foreign", sealed_text_seal(other, "value"));
    EXPECT_EQ(error_of([&] { settings_get(lib.v.vault, lib.db, "foreign"); }),
              "decryption failed (wrong key or corrupt data)");
    // Valid base64, but four symbols carry just three bytes, fewer than the five of the OVIK1
    // mark.
    put_raw(lib, "short", "QUJD");
    EXPECT_EQ(error_of([&] { settings_get(lib.v.vault, lib.db, "short"); }), "not an OVIK blob");
}

