// The manifest gate and the settings form: one refusal per manifest, in the fixed order of
// the rules, and the compact writer.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "extensions/manifest.hpp"
#include "extensions/validators.hpp"
#include "fakes/ext_packages.hpp"
#include "support/error_of.hpp"

using namespace ovik;
using namespace ovik::extensions;
using nlohmann::json;

namespace {

// The same key comes back on each call, so manifests from separate base() calls carry one author
// key, and expected texts can be composed from key().public_b64url() and still match.
const fakes::SigningKey& key() {
    static fakes::SigningKey k;
    return k;
}

// The starting point that passes: the first case of the rule table checks it unchanged, so a
// refusal in a later case comes from that case's patch.
json base() { return fakes::manifest_for(key()); }

// Gives the refusal text, or an empty string when the manifest is accepted. The callback plays the
// package's file list and knows just main.js and icon.png, with exact case. That is why an entry
// of main.JS fails although its form is that of a script name.
std::string check(const std::string& text) {
    return test::failure_of([&] {
        manifest_validate(text, [](const std::string& n) { return n == "main.js" || n == "icon.png"; });
    });
}

// Merge-patch semantics matter here: objects are merged member by member, arrays are replaced
// whole, and a null removes the member instead of storing a null. A case that needs a real null in
// the manifest has to assign it directly, as the permissions case does. The manifest is taken by
// value, so the caller's copy stays as it was.
json with(json m, const json& patch) {
    m.merge_patch(patch);
    return m;
}

// Replaces the permissions with ui.settings alone, unless `permission` is false. Then the base
// permissions stay, which lets a case show what a form does without that permission.
json settings_of(json fields, bool permission = true) {
    json m = base();
    m["settings"] = std::move(fields);
    if (permission) m["permissions"] = {"ui.settings"};
    return m;
}

}  // namespace

// Cases with two faults pin the order of the rules. A bad id beside the version 1.0 answers
// bad_id, so the id is judged before the version. Thirty-three copies of localhost, which is no
// valid host itself, answer "too many", so the count is judged before the hosts.
TEST(Manifest, EachRuleRefusesWithItsCodeAndTheEarlierRuleWins) {
    // 90 letters plus the 12 characters of .example.com make 102. The refusal quotes just the
    // first 80 of them, so the expected text ends in 80 letters a with no dot.
    const std::string long_host = std::string(90, 'a') + ".example.com";
    struct Case {
        // Raw text and not a json value, because a byte order mark, trailing data or a repeated id
        // member can't be held in a parsed document.
        std::string text;
        // Empty when the manifest must be accepted.
        std::string expected;
    } cases[] = {
        {base().dump(), ""},
        {std::string(65537, ' '), "ext_err:bad_manifest"},
        {"\xEF\xBB\xBF" + base().dump(), "ext_err:bad_manifest"},
        {base().dump() + " {}", "ext_err:bad_manifest"},
        {json::array({"test.ext", "n", "1.0.0", "main.js"}).dump(), "ext_err:bad_manifest"},
        {with(base(), {{"homepage", "x"}}).dump(), "ext_err:bad_manifest"},
        {R"({"id":"a.b","id":"a.b","name":"n","version":"1.0.0","entry":"main.js","author":{"key":")" +
             key().public_b64url() + R"("}})",
         "ext_err:bad_manifest"},
        {[] { json m = base(); m["permissions"] = nullptr; return m.dump(); }(), "ext_err:bad_manifest"},
        {with(base(), {{"id", "Vevu.tools"}, {"version", "1.0"}}).dump(), "ext_err:bad_id"},
        {with(base(), {{"id", "9lives.ext"}}).dump(), "ext_err:bad_id"},
        {with(base(), {{"id", "my-.ext"}}).dump(), "ext_err:bad_id"},
        {with(base(), {{"name", "   "}}).dump(), "ext_err:bad_field:name"},
        {with(base(), {{"name", " spaced "}}).dump(), ""},
        {with(base(), {{"description", "tab\there"}}).dump(), "ext_err:bad_field:description"},
        {with(base(), {{"description", "two\nlines"}}).dump(), ""},
        {with(base(), {{"version", "01.2.3"}}).dump(), "ext_err:bad_version"},
        {with(base(), {{"version", "1.2.3-01"}}).dump(), "ext_err:bad_version"},
        {with(base(), {{"version", "1.2.3-beta.1+build.05"}}).dump(), ""},
        {with(base(), {{"entry", "main.JS"}}).dump(), "ext_err:bad_entry"},  // a script the package lacks
        {with(base(), {{"entry", "../main.js"}}).dump(), "ext_err:bad_entry"},
        {with(base(), {{"icon", "art/icon.svg"}}).dump(), "ext_err:bad_field:icon"},
        {with(base(), {{"icon", "icon.png"}}).dump(), ""},
        {with(base(), {{"permissions", {"vode.read", "vode.read"}}}).dump(), "ext_err:bad_permission:vode.read"},
        {with(base(), {{"permissions", {"Vevu.read"}}}).dump(), "ext_err:bad_permission:Vevu.read"},
        {with(base(), {{"net", json(std::vector<std::string>(33, "localhost"))}}).dump(), "ext_err:bad_host:too many"},
        {with(base(), {{"net", {"api.service.test:443"}}}).dump(), "ext_err:bad_host:api.service.test:443"},
        {with(base(), {{"net", {long_host}}}).dump(), "ext_err:bad_host:" + long_host.substr(0, 80)},
        {with(base(), {{"net", {"api.service.test"}}, {"optional", {{"api.service.test", "why not"}}},
                       {"why", {{"api.service.test", "because"}}}})
             .dump(),
         "ext_err:bad_field:why.api.service.test"},
        {with(base(), {{"optional", {{"vode.read", "x"}}}}).dump(), "ext_err:bad_field:optional.vode.read"},
        {with(base(), {{"author", {{"key", key().public_b64url() + "="}}}}).dump(), "ext_err:bad_key"},
        {with(base(), {{"author", {{"key", " " + key().public_b64url() + " "}}}}).dump(), ""},
    };
    // EXPECT lets the remaining cases run after a mismatch. The echoed text is cut to 200
    // characters because one case is 65537 characters long.
    for (const auto& c : cases) EXPECT_EQ(check(c.text), c.expected) << c.text.substr(0, 200);
}

// A refusal names the setting by its key once the key itself is good, otherwise by its position
// counted from 1: the key Mode in second place gives 2, and constructor in first place gives 1.
// Faults in the shape, such as an unknown type, a member foreign to the type or a maxLength of
// 10.0, refuse the whole manifest as bad_manifest.
TEST(Manifest, SettingsFormRules) {
    // A minimal valid setting. Cases patch one member of it, so what they add or change is what
    // gets refused.
    const json toggle = {{"type", "toggle"}, {"key", "on"}, {"label", "On"}};
    // Builds sliders around the edges of the range rules. A step of 0.001 passes, with the default
    // 0.35 lying 350 steps above 0, while 0.0005 is too fine and equal min and max leave no range.
    auto slider = [](double min, double max, double step, double def) {
        return json{{"type", "slider"}, {"key", "s"}, {"label", "S"}, {"min", min}, {"max", max}, {"step", step},
                    {"default", def}};
    };
    // The keys k0 to k39 differ, so a repeated key can't be the cause of the refusal. The same
    // list answers "needs ui.settings" without the permission and "too many" with it, which puts
    // the permission check before the count.
    json forty = json::array();
    for (int i = 0; i < 40; ++i) forty.push_back(with(toggle, {{"key", "k" + std::to_string(i)}}));
    // Both options carry the value a under different labels, so the default could mean either of
    // them. The refusal names the key c of the setting, not the option.
    json choice = {{"type", "choice"}, {"key", "c"}, {"label", "C"},
                   {"options", {{{"value", "a"}, {"label", "A"}}, {{"value", "a"}, {"label", "B"}}}},
                   {"default", "a"}};
    struct Case {
        json manifest;
        std::string expected;
    } cases[] = {
        {settings_of(json::array(), false), ""},
        {settings_of(forty, false), "ext_err:bad_setting:needs ui.settings"},
        {settings_of(forty), "ext_err:bad_setting:too many"},
        {settings_of(json::array({toggle, with(toggle, {{"key", "Mode"}})})), "ext_err:bad_setting:2"},
        {settings_of(json::array({with(toggle, {{"key", "constructor"}})})), "ext_err:bad_setting:1"},
        {settings_of(json::array({toggle, toggle})), "ext_err:bad_setting:on"},
        {settings_of(json::array({with(toggle, {{"description", ""}})})), "ext_err:bad_setting:on"},
        {settings_of(json::array({slider(0, 10, 0.001, 0.35)})), ""},
        {settings_of(json::array({slider(0, 10, 0.0005, 1)})), "ext_err:bad_setting:s"},
        {settings_of(json::array({slider(1, 1, 0.1, 1)})), "ext_err:bad_setting:s"},
        {settings_of(json::array({{{"type", "text"}, {"key", "t"}, {"label", "T"}, {"default", "a\nb"}}})), "ext_err:bad_setting:t"},
        {settings_of(json::array({{{"type", "text"}, {"key", "t"}, {"label", "T"}, {"default", "a\nb"}, {"multiline", true}}})), ""},
        {settings_of(json::array({{{"type", "text"}, {"key", "t"}, {"label", "T"}, {"maxLength", 4001}}})), "ext_err:bad_setting:t"},
        {settings_of(json::array({choice})), "ext_err:bad_setting:c"},
        // Unreadable forms make the whole manifest unreadable.
        {settings_of(json::array({with(toggle, {{"min", 1}})})), "ext_err:bad_manifest"},
        {settings_of(json::array({with(toggle, {{"type", "Toggle"}})})), "ext_err:bad_manifest"},
        {settings_of(json::array({{{"type", "text"}, {"key", "t"}, {"label", "T"}, {"maxLength", 10.0}}})), "ext_err:bad_manifest"},
        {settings_of(json::array({json::array({"toggle", "on", "On"})})), "ext_err:bad_manifest"},
    };
    for (const auto& c : cases) EXPECT_EQ(check(c.manifest.dump()), c.expected) << c.manifest.dump();
}

// Compares the exact text, so member order and number form count as well. Permissions keep the
// order they were given in, whole slider numbers are written as 0.0 and 10.0, and an empty net
// list is still written while an absent description is left out.
TEST(Manifest, WritesCompactlyInFieldOrderDroppingEmptyMembers) {
    // The null takes the description out of the base manifest, following the merge-patch rule, so
    // the writer meets a manifest without one.
    json m = with(base(), {{"description", nullptr},
                           {"why", {{"vode.read", "reads"}}},
                           {"permissions", {"vode.read", "ui.settings"}},
                           {"settings", {{{"type", "slider"}, {"key", "s"}, {"label", "S"}, {"min", 0}, {"max", 10},
                                          {"step", 1}, {"default", 5}}}}});
    // Accepts any file name, since the package content has no part in this test.
    const Manifest read = manifest_validate(m.dump(), [](const std::string&) { return true; });
    EXPECT_EQ(manifest_to_json(read),
              R"({"id":"test.ext","name":"Test extension","version":"1.0.0","entry":"main.js","permissions":["vode.read","ui.settings"],"net":[],"author":{"name":"Tester","key":")" +
                  key().public_b64url() +
                  R"("},"settings":[{"type":"slider","key":"s","label":"S","min":0.0,"max":10.0,"step":1.0,"default":5.0}],"why":{"vode.read":"reads"}})");
    // Reading the written text back must give an equal manifest, so nothing the comparison covers
    // gets lost in writing.
    EXPECT_EQ(manifest_read_typed(manifest_to_json(read)), read);
}

TEST(Validators, HostsVersionsPathsAndLocalServices) {
    // Declared hosts must already be in their final form: capitals and a trailing dot are refused,
    // not corrected. Single labels, .local names and IP addresses are refused too.
    for (const char* h : {"localhost", "printer.local", "10.0.0.1", "Api.service.test", "api.service.test."})
        EXPECT_FALSE(valid_host(h)) << h;
    EXPECT_TRUE(valid_host("api.service.test"));
    // Refused are empty segments, absolute paths, backslashes, four levels of folders, blanks and
    // steps to the parent folder.
    for (const char* p : {"assets//x.png", "/x.png", "a\\b.png", "d1/d2/d3/d4/x.png", "x y.png", "../x.png"})
        EXPECT_FALSE(valid_package_path(p)) << p;
    EXPECT_TRUE(valid_version("1.2.3-beta.1"));
    // A pre-release is a valid version yet no release version, so the two checks can't be swapped
    // for one another.
    EXPECT_FALSE(valid_release_version("1.2.3-beta.1"));
    // Unlike declared hosts, local service names are corrected: LocalHost comes back in lower
    // case.
    EXPECT_EQ(local_service_normalize("LocalHost", 8080), std::make_pair(std::string("localhost"), std::uint16_t{8080}));
    EXPECT_EQ(local_service_normalize("127.1", 80), std::make_pair(std::string("127.0.0.1"), std::uint16_t{80}));
    for (const char* h : {"", "a b", "user@host"}) EXPECT_FALSE(local_service_normalize(h, 80)) << h;
    EXPECT_FALSE(local_service_normalize("localhost", 0));
}
