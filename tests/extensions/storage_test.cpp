// Extension storage on the real SQLCipher database with sealed values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/statement.hpp"
#include "extensions/ext_fixture.hpp"
#include "extensions/storage.hpp"
#include "support/error_of.hpp"

using namespace ovik;
using namespace ovik::extensions;
using test::failure_of;
using OJson = nlohmann::ordered_json;

namespace {

using test::kId;

// Exercises the storage commands of one installed extension: single and batch writes, reads, key
// listings, usage, deletion and clearing. The helpers pass the same vault, database and id to each
// command and turn a thrown failure into its text, with an empty string for success. Where a test
// needs a state the commands refuse or would reach slowly, such as a nearly full quota or a
// reserved key, it writes rows directly under the database lock. Limits are tested on both sides,
// and refused writes are followed by reads showing that the old state stands.
struct Storage : ::testing::Test {
    test::ExtLibrary lib;
    void SetUp() override { lib.install(lib.package()); }

    std::string set(const std::string& key, const std::string& value, std::optional<std::string> scope = {}) {
        return failure_of([&] { storage_set(lib.v.vault, lib.db, kId, key, value, scope); });
    }
    std::optional<std::string> get(const std::string& key, std::optional<std::string> scope = {}) {
        return storage_get(lib.v.vault, lib.db, kId, key, scope);
    }
    OJson usage() { return storage_usage_of(lib.v.vault, lib.db, kId); }
    OJson keys(std::optional<std::string> prefix, std::optional<std::string> after, std::optional<std::uint64_t> limit) {
        return storage_keys(lib.v.vault, lib.db, kId, std::nullopt, prefix, after, limit);
    }
    // Rows written straight to the table (their values need not open), for the quota edges.
    void fill(int rows, std::int64_t size_each) {
        auto conn = lib.db.lock();
        // The savepoint puts all inserts into one transaction, which RELEASE commits. Without it
        // each row would commit by itself, which is slow for a fill up to the row limit.
        conn->exec("SAVEPOINT fill;");
        auto s = conn->prepare("INSERT INTO ext_storage (ext_id, scope, key, size, value) VALUES (?1, 'card:x', ?2, ?3, x'00')");
        for (int i = 0; i < rows; ++i) {
            // The size column carries the claimed bytes and the value is a single zero byte, so
            // one row can stand for megabytes. Keys run from k0 to k(rows-1).
            s.bind_all(std::string(kId), "k" + std::to_string(i), size_each);
            s.run();
            s.reset();
        }
        conn->exec("RELEASE fill;");
    }
};

std::string json_string_of_units(std::size_t units, const std::string& filler = "a") {
    std::string out = "\"";
    // The two quotes count as units, so 5 units give "aaa" in quotes. Writing i + 2 < units rather
    // than subtracting keeps a size below 2 from wrapping around.
    for (std::size_t i = 0; i + 2 < units; ++i) out += filler;
    return out + "\"";
}

}  // namespace

TEST_F(Storage, KeysAndScopesFollowTheirRules) {
    struct Case {
        std::string key;
        std::optional<std::string> scope;
        std::string answer;
    };
    // Keys hold 1 to 128 characters without control characters, including U+0085, and may not
    // begin with "qel:". That literal is split before "b" because a hex escape would otherwise
    // swallow it as another digit. A scope is absent, or "vode:" or "card:" followed by an id
    // under the same length and control character rules.
    const std::vector<Case> cases = {
        {std::string(128, 'k'), {}, ""},
        {std::string(129, 'k'), {}, "ext_err:bad_key_name"},
        {"", {}, "ext_err:bad_key_name"},
        {"a\tb", {}, "ext_err:bad_key_name"},
        {"a\xC2\x85" "b", {}, "ext_err:bad_key_name"},
        {"qel:settings", {}, "ext_err:bad_key_name"},
        {"qel:x", {}, "ext_err:bad_key_name"},
        {"qelx", {}, ""},
        {"k", "vode:chat-1", ""},
        {"k", "vode:", "ext_err:bad_request"},
        {"k", "chat:1", "ext_err:bad_request"},
        {"k", "card:" + std::string(128, 'c'), ""},
        {"k", "card:" + std::string(129, 'c'), "ext_err:bad_request"},
        {"k", "card:a\nb", "ext_err:bad_request"},
        {"k", std::nullopt, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(set(c.key, "1", c.scope), c.answer) << c.key << " in " << c.scope.value_or("");
    // A bad key answers before a bad scope.
    EXPECT_EQ(set("", "1", "nope"), "ext_err:bad_key_name");
}

TEST_F(Storage, ValuesAreSealedKeptByteForByteAndCountedOnlyByDifference) {
    const std::string value = "  {\"a\": [1, 2]}\n";
    ASSERT_EQ(set("doc", value), "");
    EXPECT_EQ(get("doc"), value);
    EXPECT_EQ(get("missing"), std::nullopt);
    // instr gives 0 when the plain text does not occur in the stored blob.
    EXPECT_EQ(lib.query_text("SELECT instr(value, CAST('{\"a\": [1, 2]}' AS BLOB)) FROM ext_storage"), "0") << "stored in the clear";
    // Scopes hold apart.
    ASSERT_EQ(set("doc", "2", "vode:c1"), "");
    ASSERT_EQ(set("doc", "33", "card:p1"), "");
    EXPECT_EQ(get("doc", "vode:c1"), "2");
    // Usage counts key bytes plus value bytes but not the scope: "doc" is 3 and the value 16, with
    // its spaces and newline, which makes 19. The other scopes hold 3 + 1 and 3 + 2.
    EXPECT_EQ(usage().dump(), R"({"global":19,"vode":4,"card":5,"keys":3,"quota":10485760})");
    // A shorter value lowers the bytes by the difference; the rows stay.
    ASSERT_EQ(set("doc", "[]"), "");
    // The global scope drops to 3 + 2 = 5 and the key count stays 3, since the row was replaced.
    EXPECT_EQ(usage().dump(), R"({"global":5,"vode":4,"card":5,"keys":3,"quota":10485760})");
    storage_delete(lib.v.vault, lib.db, kId, "doc", "vode:c1");
    // Deleting a key that was never stored is no error.
    storage_delete(lib.v.vault, lib.db, kId, "never", std::nullopt);
    EXPECT_EQ(get("doc", "vode:c1"), std::nullopt);
}

TEST_F(Storage, ValueTextsMustBeOneJsonValueWithinTheUnitLimit) {
    // Nesting is allowed to 127 levels and refused at 128, even though the text is valid JSON.
    const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
    const std::string deep_bad = std::string(128, '[') + std::string(128, ']');
    struct Case {
        std::string value;
        std::string answer;
    };
    // The limit counts UTF-16 units, not bytes or characters. Inserting the emoji adds two units
    // to a string one short of the limit, so it ends one over, while each "é" takes two bytes but
    // one unit. A form feed is not JSON whitespace, so it is refused where tab, carriage return
    // and newline pass.
    const std::vector<Case> cases = {
        {json_string_of_units(VALUE_MAX_UNITS), ""},
        {json_string_of_units(VALUE_MAX_UNITS + 1), "ext_err:too_large"},
        // Same number of characters, one of them above U+FFFF.
        {json_string_of_units(VALUE_MAX_UNITS - 1) .insert(1, "\xF0\x9F\x98\x80"), "ext_err:too_large"},
        {json_string_of_units(VALUE_MAX_UNITS / 2, "\xC3\xA9"), ""},
        {"", "ext_err:bad_value"},
        {"{} x", "ext_err:bad_value"},
        {"{\"a\":}", "ext_err:bad_value"},
        {"\f1", "ext_err:bad_value"},
        {"\t\r\n true \n", ""},
        {deep_ok, ""},
        {deep_bad, "ext_err:bad_value"},
    };
    // Values can be as long as the limit, so a failure prints only the first 40 bytes and the
    // size.
    for (const auto& c : cases) EXPECT_EQ(set("v", c.value), c.answer) << c.value.substr(0, 40) << " " << c.value.size();
}

TEST_F(Storage, TheQuotaCountsBytesAndRowsOverEveryScope) {
    // Bytes: 10 MiB less 10 in the table; "k" plus a value of 9 bytes fits exactly, 10 does not.
    fill(1, STORAGE_QUOTA_BYTES - 10);
    EXPECT_EQ(set("k", "123456789"), "");
    // The replacement would need 1 + 10 bytes where 10 are free once the old row is discounted.
    // The refusal leaves the old value readable.
    EXPECT_EQ(set("k", "1234567890"), "ext_err:quota");
    EXPECT_EQ(get("k"), "123456789");
    EXPECT_EQ(set("k", "1"), "") << "shrinking at the edge";
}

TEST_F(Storage, TheRowLimitRefusesANewKeyButNotAReplacement) {
    // One row short of the limit, so "last" takes the final place. Replacing a key adds no row and
    // still passes, whichever scope it lies in.
    fill(STORAGE_MAX_ROWS - 1, 1);
    EXPECT_EQ(set("last", "1"), "");
    EXPECT_EQ(set("last", "22"), "");
    EXPECT_EQ(set("one-more", "1"), "ext_err:quota");
    EXPECT_EQ(set("k0", "1", "card:x"), "") << "replacing a filled row";
}

TEST_F(Storage, SetManyIsAllOrNothingAndTheLastEntryOfAKeyWins) {
    // Three entries name two keys, so two rows result and "a" holds the later value.
    storage_set_many(lib.v.vault, lib.db, kId, {{"a", "1"}, {"b", "2"}, {"a", "3"}}, std::nullopt);
    EXPECT_EQ(get("a"), "3");
    EXPECT_EQ(usage()["keys"], 2);
    EXPECT_EQ(failure_of([&] {
                  // The first entry is valid by itself. It must not be kept when the second one
                  // fails, which the reads of "c" and "d" at the end confirm for each refused
                  // batch.
                  storage_set_many(lib.v.vault, lib.db, kId, {{"c", "4"}, {"d", "nope"}}, std::nullopt);
              }),
              "ext_err:bad_value");
    EXPECT_EQ(failure_of([&] {
                  storage_set_many(lib.v.vault, lib.db, kId, {{"c", "4"}, {"qel:x", "1"}}, std::nullopt);
              }),
              "ext_err:bad_key_name");
    // The entries are counted as given, so repeating one key does not bring the batch under the
    // limit.
    std::vector<StorageEntry> too_many(STORAGE_PAGE + 1, {"k", "1"});
    EXPECT_EQ(failure_of([&] { storage_set_many(lib.v.vault, lib.db, kId, too_many, std::nullopt); }),
              "ext_err:bad_request");
    const std::string big = json_string_of_units(BATCH_MAX_BYTES / 2);
    EXPECT_EQ(failure_of([&] { storage_set_many(lib.v.vault, lib.db, kId, {{"x", big}, {"y", big}}, std::nullopt); }),
              "ext_err:too_large");
    // The stored "a" and "b" take 4 bytes, which leaves 16 free. "c" with its value needs 2 and
    // would fit, but "d" needs 21, so the whole batch is refused.
    fill(1, STORAGE_QUOTA_BYTES - 20);
    EXPECT_EQ(failure_of([&] {
                  storage_set_many(lib.v.vault, lib.db, kId, {{"c", "4"}, {"d", std::string(20, '1')}}, std::nullopt);
              }),
              "ext_err:quota");
    EXPECT_EQ(get("c"), std::nullopt);
    EXPECT_EQ(get("d"), std::nullopt);
}

TEST_F(Storage, KeyListingsPageInByteOrderWithoutReservedKeys) {
    // The "é" key starts its second character with byte C3, which sorts after "a3" and before
    // "b1".
    for (const char* key : {"a1", "a2", "a3", "b1", "a\xC3\xA9"}) ASSERT_EQ(set(key, "1"), "");
    {
        auto conn = lib.db.lock();
        // storage_set refuses keys beginning with "qel:", so the reserved row goes in through the
        // lower-level call. No page below may show it.
        ext_storage_put(*conn, lib.v.vault, kId, "", std::string(SETTINGS_KEY), "{}");
    }
    struct Case {
        std::optional<std::string> prefix, after;
        std::optional<std::uint64_t> limit;
        std::string page;
    };
    // "after" is exclusive and need not be a stored key: "0" and "a" both work as starting points.
    // "next" is the last key of the page only if more keys match. The page after "a2" is filled to
    // its limit of 2 and still answers null, because nothing follows.
    const std::vector<Case> cases = {
        {{}, {}, {}, R"({"keys":["a1","a2","a3","aé","b1"],"next":null})"},
        {"a", {}, 2, R"({"keys":["a1","a2"],"next":"a2"})"},
        {"a", "a2", 2, R"({"keys":["a3","aé"],"next":null})"},
        {"a", "0", 1, R"({"keys":["a1"],"next":"a1"})"},
        {"a1", "a1", {}, R"({"keys":[],"next":null})"},
        {"a", "a", {}, R"({"keys":["a1","a2","a3","aé"],"next":null})"},
        {"b", {}, 1, R"({"keys":["b1"],"next":null})"},
        {"q", {}, {}, R"({"keys":[],"next":null})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(keys(c.prefix, c.after, c.limit).dump(), c.page) << c.prefix.value_or("-") << " " << c.after.value_or("-");
    // A limit must lie between 1 and 1000.
    for (const std::uint64_t limit : {0, 1001})
        EXPECT_EQ(failure_of([&] { keys({}, {}, limit); }), "ext_err:bad_request");
    EXPECT_EQ(failure_of([&] { keys(std::string(129, 'a'), {}, {}); }), "ext_err:bad_request");
}

TEST_F(Storage, KeyListingsHoldAThousandKeysAPage) {
    std::vector<StorageEntry> entries;
    // Adding 10000 gives all keys five digits, so byte order equals numeric order. The extra key
    // needs its own call because a batch takes at most 1000 entries.
    for (int i = 0; i < 1000; ++i) entries.push_back({"k" + std::to_string(10000 + i), "1"});
    storage_set_many(lib.v.vault, lib.db, kId, entries, std::nullopt);
    storage_set_many(lib.v.vault, lib.db, kId, {{"k20000", "1"}}, std::nullopt);
    const auto page = keys({}, {}, {});
    EXPECT_EQ(page["keys"].size(), 1000u);
    // The page ends at the 1000th key, and passing that key as "after" yields the one remaining.
    EXPECT_EQ(page["next"], "k10999");
    EXPECT_EQ(keys({}, "k10999", {}).dump(), R"({"keys":["k20000"],"next":null})");
}

TEST_F(Storage, GetManyAnswersInTheOrderAskedWithinItsBudget) {
    ASSERT_EQ(set("a", "1"), "");
    ASSERT_EQ(set("b", "[2]"), "");
    // A missing key is left out rather than answered with null, and a key asked for twice is
    // answered twice.
    EXPECT_EQ(storage_get_many(lib.v.vault, lib.db, kId, {"b", "x", "a", "b"}, std::nullopt).dump(),
              R"([["b","[2]"],["a","1"],["b","[2]"]])");
    EXPECT_EQ(storage_get_many(lib.v.vault, lib.db, kId, {"x", "y"}, std::nullopt).dump(), "[]");
    // Two values of half the budget each overflow it by their keys and the per-pair 8.
    const std::string half = json_string_of_units(REPLY_MAX_UNITS / 2);
    storage_set_many(lib.v.vault, lib.db, kId, {{"h1", half}, {"h2", half}}, std::nullopt);
    // One such value fits the reply budget alone, so the refusal below comes from the two
    // together.
    EXPECT_EQ(storage_get_many(lib.v.vault, lib.db, kId, {"h1"}, std::nullopt)[0][1], half);
    EXPECT_EQ(failure_of([&] { storage_get_many(lib.v.vault, lib.db, kId, {"h1", "h2"}, std::nullopt); }),
              "ext_err:too_large");
    EXPECT_EQ(failure_of([&] {
                  storage_get_many(lib.v.vault, lib.db, kId, std::vector<std::string>(1001, "a"), std::nullopt);
              }),
              "ext_err:bad_request");
}

TEST_F(Storage, ClearKeepsTheSavedSettingsOutOfTheUsageReport) {
    ASSERT_EQ(set("a", "1"), "");
    ASSERT_EQ(set("b", "1", "vode:c"), "");
    {
        // The block releases the database lock before the next command is handed lib.db.
        auto conn = lib.db.lock();
        ext_storage_put(*conn, lib.v.vault, kId, "", std::string(SETTINGS_KEY), R"({"x":1})");
        // The settings row counts in these totals, which makes three rows, whereas the usage
        // report after the clear shows zero keys although that row still exists.
        EXPECT_EQ(ext_storage_totals(*conn, kId).rows, 3);
    }
    storage_clear(lib.v.vault, lib.db, kId);
    EXPECT_EQ(usage().dump(), R"({"global":0,"vode":0,"card":0,"keys":0,"quota":10485760})");
    auto conn = lib.db.lock();
    EXPECT_EQ(ext_storage_read(*conn, lib.v.vault, kId, "", std::string(SETTINGS_KEY)), R"({"x":1})");
}

TEST_F(Storage, EveryCommandNeedsTheUnlockedVaultAndAnInstalledExtension) {
    // The vault is still open here, so only the unknown id can cause the refusal.
    EXPECT_EQ(failure_of([&] { storage_usage_of(lib.v.vault, lib.db, "other.ext"); }), "ext_err:not_found");
    EXPECT_EQ(failure_of([&] { storage_get(lib.v.vault, lib.db, "other.ext", "k", std::nullopt); }), "ext_err:not_found");
    lib.v.vault.take_and_wipe();
    EXPECT_EQ(set("k", "1"), "ext_err:locked");
    EXPECT_EQ(failure_of([&] { storage_clear(lib.v.vault, lib.db, kId); }), "ext_err:locked");
    EXPECT_EQ(set("", "1"), "ext_err:bad_key_name") << "the key is checked first";
}
