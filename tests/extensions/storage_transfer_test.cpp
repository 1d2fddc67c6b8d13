// Extension storage in bulk: export in plain text, import under the rules and the quota, and
// the copy of one chat's rows to a branch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/statement.hpp"
#include "extensions/ext_fixture.hpp"
#include "extensions/storage.hpp"
#include "extensions/storage_transfer.hpp"
#include "support/error_of.hpp"

using namespace ovik;
using namespace ovik::extensions;
using test::failure_of;
using json = nlohmann::json;

namespace {

using test::kId;

// Covers moving stored rows in bulk: dumping them as plain JSON, importing such dumps, and copying
// the rows of one "vode:" scope to another. The put helper writes single rows below the key rules,
// so reserved and unusual rows can be set up, and pad_to brings the extension close to its quota.
// Import works row by row and reports what it skipped, whereas the copy succeeds or fails as a
// whole for each extension.
struct Transfer : ::testing::Test {
    test::ExtLibrary lib;
    void SetUp() override { lib.install(lib.package()); }
    void put(const std::string& scope, const std::string& key, const std::string& value, const std::string& id = kId) {
        auto conn = lib.db.lock();
        ext_storage_upsert(*conn, lib.v.vault, id, scope, key, value);
    }
    std::optional<std::string> get(const std::string& scope, const std::string& key) {
        auto conn = lib.db.lock();
        return ext_storage_read(*conn, lib.v.vault, kId, scope, key);
    }
    std::string author() { return lib.query_text("SELECT author_key FROM extensions WHERE id='test.ext'"); }
    StorageImportResult import(const std::vector<StorageDump>& dumps) {
        auto conn = lib.db.lock();
        return ext_storage_import_dumps(*conn, lib.v.vault, dumps);
    }
    void pad_to(std::int64_t bytes_left) {
        auto conn = lib.db.lock();
        const auto t = ext_storage_totals(*conn, kId);
        conn->prepare("INSERT INTO ext_storage (ext_id, scope, key, size, value) VALUES (?1, 'card:pad', 'pad', ?2, x'00')")
            .bind_all(std::string(kId), STORAGE_QUOTA_BYTES - t.bytes - bytes_left)
            .run();
    }
};

}  // namespace

TEST_F(Transfer, ExportsPlainRowsPerExtension) {
    // An installed extension without rows is left out of the export.
    EXPECT_EQ(storage_export(lib.v.vault, lib.db).dump(), "[]");
    put("", "qel:settings", R"({"a":1})");
    put("", "b", "2");
    // Entries come in key order, not in the order written, and each value stays JSON text inside a
    // string.
    EXPECT_EQ(storage_export(lib.v.vault, lib.db).dump(),
              R"([{"id":"test.ext","author_key":")" + author() + R"(","entries":[["b","2"],["qel:settings","{\"a\":1}"]]}])");
    put("vode:c", "k", "\"v\"");
    const auto all = storage_export(lib.v.vault, lib.db);
    // Rows with a scope go into a separate list of scope, key and value.
    EXPECT_EQ(all[0]["scoped"].dump(), R"([["vode:c","k","\"v\""]])");
    // A dump reads back as written.
    const auto again = storage_dump_read(json(all[0]));
    EXPECT_EQ(storage_dump_json(again), all[0]);
}

TEST_F(Transfer, ImportSkipsWhatDoesNotBelongAndLabelsIt) {
    put("", "keep", "1");
    StorageDump d{kId, author(), {}, {}};
    d.entries = {{"qel:settings", "{}"}, {"qel:other", "1"}, {"new", "[1]"}, {"keep", "2"}, {"bad", "not json"},
                 {std::string(129, 'k'), "1"}, {"a\tb", "1"}};
    d.scoped = {{"vode:c", "k", "3"}, {"chat:c", "k", "3"}};
    StorageDump stranger{"not.installed", std::nullopt, {{"x", "1"}}, {}};
    // Names the installed id but carries no author key, so the whole dump is skipped.
    StorageDump other_author{kId, std::nullopt, {{"x", "1"}}, {}};
    const auto r = import({d, stranger, other_author});
    // Written are "qel:settings", "new", the replaced "keep" and the "vode:c" row. Skipped are
    // five single rows and two whole dumps.
    EXPECT_EQ(r.written, 4u);
    // A skipped row is labelled with its id and key, the key cut to 80 characters and stripped of
    // control characters, so "a\tb" shows as "ab". A skipped dump is labelled with its id alone.
    EXPECT_EQ(storage_import_json(r)["skipped"].dump(),
              json({"test.ext: qel:other", "test.ext: bad", "test.ext: " + std::string(80, 'k'), "test.ext: ab",
                    "test.ext: k", "not.installed", "test.ext"})
                  .dump());
    EXPECT_EQ(get("", "keep"), "2");
    EXPECT_EQ(get("", "qel:settings"), "{}");
    EXPECT_EQ(get("vode:c", "k"), "3");
}

TEST_F(Transfer, ImportWritesTheRowsThatFitTheQuota) {
    pad_to(10);
    // Ten bytes left: 12 is too many, then 2 and 8 fill it to the byte, and 2 more do not fit.
    StorageDump d{kId, author(), {{"big", "123456789"}, {"a", "1"}, {"cc", "123456"}, {"b", "2"}}, {}};
    const auto r = import({d});
    // The oversized first row does not stop the smaller ones after it.
    EXPECT_EQ(r.written, 2u);
    EXPECT_EQ(json(r.skipped).dump(), R"(["test.ext: big","test.ext: b"])");
}

TEST_F(Transfer, CopyReplacesTheBranchAllOrNothingPerQuota) {
    lib.install(lib.package("1.0.0", json::object(), {}, "full.ext"));
    put("vode:from", "a", "1");
    put("vode:from", "b", "2");
    put("vode:to", "old", "9");
    put("vode:from", "x", "12", "full.ext");  // one byte more than it holds there
    put("vode:to", "y", "1", "full.ext");
    {
        auto conn = lib.db.lock();
        // "x" with its value takes 3 bytes and "y" with its value 2. With the quota filled
        // exactly, replacing the target row needs one byte too many.
        const auto t = ext_storage_totals(*conn, "full.ext");
        conn->prepare("INSERT INTO ext_storage (ext_id, scope, key, size, value) VALUES ('full.ext', 'card:pad', 'pad', ?1, x'00')")
            .bind_all(STORAGE_QUOTA_BYTES - t.bytes)
            .run();
    }
    // The result names the extensions whose copy did not fit, while the others are copied
    // regardless.
    EXPECT_EQ(storage_copy_vode(lib.v.vault, lib.db, "from", "to"), std::vector<std::string>{"full.ext"});
    EXPECT_EQ(get("vode:to", "a"), "1");
    EXPECT_FALSE(get("vode:to", "old"));
    // Copying again replaces the target rows, so test.ext still holds two of them, and the refused
    // extension keeps its old "y".
    EXPECT_EQ(storage_copy_vode(lib.v.vault, lib.db, "from", "to"), std::vector<std::string>{"full.ext"});
    EXPECT_EQ(lib.query_text("SELECT COUNT(*) FROM ext_storage WHERE ext_id='test.ext' AND scope='vode:to'"), "2");
    EXPECT_EQ(lib.query_text("SELECT key FROM ext_storage WHERE ext_id='full.ext' AND scope='vode:to'"), "y");

    // Refused are a copy onto itself, an empty id, and an id longer than 128 characters.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{{"a", "a"}, {"", "b"}, {"a", std::string(129, 'x')}})
        EXPECT_EQ(failure_of([&] { storage_copy_vode(lib.v.vault, lib.db, from, to); }), "ext_err:bad_request") << to;
    lib.v.vault.take_and_wipe();
    EXPECT_EQ(failure_of([&] { storage_copy_vode(lib.v.vault, lib.db, "a", "b"); }), "ext_err:locked");
    EXPECT_EQ(failure_of([&] { storage_export(lib.v.vault, lib.db); }), "ext_err:locked");
}
