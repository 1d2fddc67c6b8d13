// Settings form values kept in the extension's own storage, resolved against the form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extensions/ext_fixture.hpp"
#include "extensions/settings_values.hpp"
#include "extensions/storage.hpp"
#include "support/error_of.hpp"

using namespace ovik;
using namespace ovik::extensions;
using test::failure_of;
using json = nlohmann::json;

namespace {

using test::kId;

// Runs settings_get and settings_save against an installed extension whose manifest carries a
// settings form. Each test installs a form first, because both the values accepted and the
// defaults come from it. A save lays the given members over the values already in force and stores
// the whole object in one reserved storage row, while a read resolves that row against the form.
// The stored() helper reads the raw row, so tests can tell what was written from what is merely
// resolved.
const json kForm = json::array({
    {{"type", "toggle"}, {"key", "on"}, {"label", "On"}, {"default", true}},
    {{"type", "slider"}, {"key", "vol"}, {"label", "Volume"}, {"min", 0}, {"max", 10}, {"step", 2}, {"default", 4}},
    {{"type", "text"}, {"key", "name"}, {"label", "Name"}, {"default", "x"}, {"maxLength", 3}},
    {{"type", "text"}, {"key", "note"}, {"label", "Note"}, {"default", ""}, {"multiline", true}},
    {{"type", "choice"}, {"key", "mode"}, {"label", "Mode"},
     {"options", {{{"value", "fast"}, {"label", "Fast"}}, {{"value", "slow"}, {"label", "Slow"}}}}, {"default", "fast"}},
});
// Compared with stored text through dump(), which works because nlohmann::json keeps object
// members sorted by key.
const json kDefaults = {{"mode", "fast"}, {"name", "x"}, {"note", ""}, {"on", true}, {"vol", 4}};

struct Settings : ::testing::Test {
    test::ExtLibrary lib;
    int version = 0;
    void install(const json& form) {
        // A second install in one test gets a new version (1.0.0, then 1.0.1), so it replaces the
        // form under the same id.
        const std::string v = "1.0." + std::to_string(version++);
        lib.install(lib.package(v, {{"permissions", {"ui.settings"}}, {"settings", form}}));
    }
    json get() { return settings_get(lib.v.vault, lib.db, kId); }
    std::string save(const std::string& values) {
        return failure_of([&] { settings_save(lib.v.vault, lib.db, kId, values); });
    }
    std::string stored() {
        auto conn = lib.db.lock();
        return ext_storage_read(*conn, lib.v.vault, kId, "", "qel:settings").value_or("<none>");
    }
};

}  // namespace

TEST_F(Settings, ReadsDefaultsUntilSavedAndSavesWholeObjects) {
    install(kForm);
    EXPECT_EQ(get(), kDefaults);
    // Reading resolves defaults without writing a row.
    EXPECT_EQ(stored(), "<none>");
    EXPECT_EQ(save("{}"), "");
    EXPECT_EQ(stored(), kDefaults.dump());
    // The value 0.5 lies within 0 to 10 but off the step of 2, so the step does not restrict what
    // is saved.
    EXPECT_EQ(save(" \r\n\t{\"vol\": 10, \"vol\": 0.5}\n"), "");  // the later member counts
    EXPECT_EQ(get()["vol"], 0.5);
}

TEST_F(Settings, EachControlTakesOnlyFittingValues) {
    install(kForm);
    struct Case {
        std::string values;
        std::string answer;
    };
    // The length limit counts characters: "äöü" is six bytes yet fits maxLength 3. Multiline text
    // admits a newline but neither a carriage return nor a tab. An unfitting key is echoed in the
    // answer cut to 80 characters.
    const std::vector<Case> cases = {
        {R"({"vol":0})", ""},
        {R"({"vol":10})", ""},
        {R"({"vol":3.3})", ""},
        {R"({"vol":-1})", "ext_err:bad_setting:vol"},
        {R"({"vol":"5"})", "ext_err:bad_setting:vol"},
        {R"({"name":"äöü"})", ""},
        {R"({"name":"abcd"})", "ext_err:bad_setting:name"},
        {R"({"name":"a\nb"})", "ext_err:bad_setting:name"},
        {R"({"note":"a\nb"})", ""},
        {R"({"note":"a\rb"})", "ext_err:bad_setting:note"},
        {R"({"note":"a\tb"})", "ext_err:bad_setting:note"},
        {R"({"mode":"slow"})", ""},
        {R"({"mode":"Slow"})", "ext_err:bad_setting:mode"},
        {R"({"on":false})", ""},
        {R"({"on":"true"})", "ext_err:bad_setting:on"},
        {R"({"on":1})", "ext_err:bad_setting:on"},
        {R"({"zz":1,"on":"no"})", "ext_err:bad_setting:on"},
        {"{\"" + std::string(90, 'q') + "\":1}", "ext_err:bad_setting:" + std::string(80, 'q')},
        {"[]", "ext_err:bad_value"},
        {"{} x", "ext_err:bad_value"},
        {"", "ext_err:bad_value"},
    };
    for (const auto& c : cases) EXPECT_EQ(save(c.values), c.answer) << c.values;
}

TEST_F(Settings, RefusedSaveChangesNothing) {
    install(kForm);
    ASSERT_EQ(save(R"({"mode":"slow"})"), "");
    const std::string before = stored();
    // The mode alone would fit, but vol 99 exceeds 10, so neither member is written.
    EXPECT_EQ(save(R"({"mode":"fast","vol":99})"), "ext_err:bad_setting:vol");
    EXPECT_EQ(stored(), before);
}

TEST_F(Settings, StoredValuesAreResolvedAgainstTheCurrentForm) {
    install(json::array());
    EXPECT_EQ(get(), json::object());
    EXPECT_EQ(save("{}"), "");
    EXPECT_EQ(stored(), "{}");
    // An empty form has no control named "on", so the key is refused.
    EXPECT_EQ(save(R"({"on":true})"), "ext_err:bad_setting:on");

    // A stale member, a value that no longer fits, and text that is not JSON.
    auto write = [&](const std::string& text) {
        // Writes the row directly, past the checks of settings_save.
        auto conn = lib.db.lock();
        ext_storage_upsert(*conn, lib.v.vault, kId, "", "qel:settings", text);
    };
    install(kForm);
    write(R"({"gone":1,"vol":11,"mode":"slow"})");
    // From the written row only mode survives: "gone" has no control and vol 11 exceeds 10, so it
    // falls back to 4.
    json expect = kDefaults;
    expect["mode"] = "slow";
    EXPECT_EQ(get(), expect);
    // Saving an empty object rewrites the row with the resolved values, which drops the stale
    // member from storage too.
    ASSERT_EQ(save("{}"), "");
    EXPECT_EQ(stored(), expect.dump());
    write("not json");
    EXPECT_EQ(get(), kDefaults);
}

TEST_F(Settings, SurvivesClearAndRespectsTheQuota) {
    install(kForm);
    ASSERT_EQ(save(R"({"name":"ab"})"), "");
    storage_clear(lib.v.vault, lib.db, kId);
    EXPECT_EQ(get()["name"], "ab");

    // Fill the quota to the byte: the next longer object does not fit.
    {
        auto conn = lib.db.lock();
        // The pad row claims every remaining byte through its size column, whatever its real
        // value. Replacing "ab" by "abc" then needs one byte too many.
        const auto totals = ext_storage_totals(*conn, kId);
        conn->prepare("INSERT INTO ext_storage (ext_id, scope, key, size, value) VALUES (?1, 'card:x', 'pad', ?2, x'00')")
            .bind_all(std::string(kId), STORAGE_QUOTA_BYTES - totals.bytes)
            .run();
    }
    EXPECT_EQ(save(R"({"name":"abc"})"), "ext_err:quota");
    EXPECT_EQ(get()["name"], "ab");
}

TEST_F(Settings, NeedsAnInstalledExtensionAndAnOpenVault) {
    EXPECT_EQ(failure_of([&] { settings_get(lib.v.vault, lib.db, kId); }), "ext_err:not_found");
    lib.v.vault.take_and_wipe();
    // The extension is still not installed here, so the locked vault is reported ahead of the
    // missing id.
    EXPECT_EQ(failure_of([&] { settings_get(lib.v.vault, lib.db, kId); }), "ext_err:locked");
}
