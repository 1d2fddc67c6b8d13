// The registry's signed documents (envelopes, attestations, revocation lists), version
// ordering, and the cleaning of catalogue documents.
#include <gtest/gtest.h>

#include <cstdio>

#include "core/crypto.hpp"
#include "extensions/registry/catalogue.hpp"
#include "extensions/registry/envelope.hpp"
#include "extensions/registry/revocations.hpp"
#include "fakes/ext_registry.hpp"
#include "support/error_of.hpp"

using namespace ovik;
using namespace ovik::extensions;
using nlohmann::json;
using test::failure_of;

namespace {

// Holds one signed package and the documents made about it. Members are initialised in declaration
// order, so author has to stay above package, whose initialiser signs with that key.
struct Docs {
    fakes::FakeRegistry reg;
    fakes::SigningKey author;
    std::string package = fakes::signed_package(
        author, fakes::manifest_for(author, "test.ext", "1.2.0", {{"permissions", {"vode.read", "storage"}},
                                                                  {"net", {"api.service.test"}}}));
    // Returns the plain document, not an envelope, so that a case can change a member before
    // signing; the signature then covers the changed text, and the refusal comes from the content.
    // The permissions stand in ascending order although the manifest lists "vode.read" first: the
    // two are matched regardless of the manifest's order, but an attestation out of order is
    // refused.
    json att() const {
        return reg.attestation_doc(package, {{"id", "test.ext"}, {"version", "1.2.0"},
                                             {"author_key", author.public_b64url()},
                                             {"permissions", {"storage", "vode.read"}}, {"net", {"api.service.test"}}});
    }
    // A null key means the registry's first key. Signing leaves the document's own "kid" as it is,
    // so a case can make the named key and the signing key disagree. The domain is a parameter
    // because a signature made for one kind of document must not pass for another.
    std::string sign(const json& doc, const fakes::SigningKey* key = nullptr,
                     const std::string& domain = "qelext-attestation-v1\n") const {
        return fakes::FakeRegistry::envelope(key ? *key : reg.first_key(), domain, doc.dump());
    }
    // Turns the outcome into text that the case table can compare. Package and keys are the same
    // on each call, so the envelope alone decides the result.
    std::string verify(const std::string& envelope) const {
        return failure_of([&] { attestation_verify(core::as_bytes(envelope), core::as_bytes(package), reg.keys()); });
    }
};

// Takes j by value, which leaves the shared good document untouched for the next case. A member in
// the patch replaces the old one whole, or is added if absent; none can be removed this way, so
// the cases for missing members call erase instead.
json patched(json j, const json& patch) {
    for (auto& [k, v] : patch.items()) j[k] = v;
    return j;
}

}  // namespace

// Some cases carry two faults to pin the order of the checks. A kid of "00" with a sha256 of "X"
// gives reg_kid, so the key id is checked before the digest's form; a wrong type with the same kid
// gives reg_bad_format, so the type comes before the key id.
TEST(Attestation, EnvelopeAndAttestationRulesInOrder) {
    Docs d;
    const json good = d.att();
    // Parsed back into its two members so that each can be altered without signing again.
    const json env = json::parse(d.sign(good));
    std::string padded = env.dump();
    padded.replace(padded.find("\"sig\":\"") + 7, 0, "");
    json extra_member = env;
    extra_member["x"] = 1;
    json padded_payload = env;
    padded_payload["payload"] = padded_payload["payload"].get<std::string>() + "=";
    // 63 bytes encode to exactly 84 characters with nothing left over, so the text is well formed
    // and the refusal is reg_bad_signature, not reg_bad_format.
    json short_sig = env;
    short_sig["sig"] = fakes::b64url(std::string(63, 'a'));
    // The kid has to change together with the signing key. This document passes under the second
    // key, while the unpatched one, still naming the first, fails there with reg_kid.
    json second = patched(good, {{"kid", d.reg.key_id(d.reg.second_key())}});
    // The same two texts written otherwise than the registry writes them.
    const std::string p = env["payload"], s = env["sig"];
    char first[8];
    std::snprintf(first, sizeof first, "\\u%04x", static_cast<unsigned>(p[0]));
    const std::string escaped = first + p.substr(1);
    fakes::SigningKey stranger;
    // Several envelopes are spelled by hand because a JSON library would not write a repeated
    // member or a trailing comma. The repeated payload has the same value both times, so it is the
    // repetition that is refused, not a conflict. 16385 is one byte over 16 * 1024, and since
    // blanks alone are no JSON either, reg_too_large shows that the size is checked before
    // parsing.
    struct Case {
        const char* what;
        std::string envelope;
        std::string expected;
    } cases[] = {
        {"good", env.dump(), ""},
        {"array form", json::array({env["payload"], env["sig"]}).dump(), ""},
        {"other order, spaced", " {\t\"sig\" : \"" + s + "\",\r\n\"payload\":\"" + p + "\" }\n", ""},
        {"escaped digit", R"({"payload":")" + escaped + R"(","sig":")" + s + "\"}", ""},
        {"repeated payload", R"({"payload":")" + p + R"(","sig":")" + s + R"(","payload":")" + p + "\"}",
         "ext_err:reg_bad_format"},
        {"trailing comma", R"({"payload":")" + p + R"(","sig":")" + s + "\",}", "ext_err:reg_bad_format"},
        {"text after the object", env.dump() + " x", "ext_err:reg_bad_format"},
        {"signature as a number", R"({"payload":")" + p + R"(","sig":1})", "ext_err:reg_bad_format"},
        {"over 16 KiB", std::string(16385, ' '), "ext_err:reg_too_large"},
        {"third member", extra_member.dump(), "ext_err:reg_bad_format"},
        {"padded payload", padded_payload.dump(), "ext_err:reg_bad_format"},
        {"63-byte signature", short_sig.dump(), "ext_err:reg_bad_signature"},
        {"another domain", d.sign(good, nullptr, "qelext-revocations-v1\n"), "ext_err:reg_bad_signature"},
        {"unknown key", d.sign(good, &stranger), "ext_err:reg_bad_signature"},
        {"second key", d.sign(second, &d.reg.second_key()), ""},
        {"second key naming the first", d.sign(good, &d.reg.second_key()), "ext_err:reg_kid"},
        {"wrong kid before bad sha256", d.sign(patched(good, {{"kid", "00"}, {"sha256", "X"}})), "ext_err:reg_kid"},
        {"wrong type before wrong kid", d.sign(patched(good, {{"kid", "00"}, {"type", "t"}})), "ext_err:reg_bad_format"},
        {"v as 1.0", d.sign(patched(good, {{"v", 1.0}})), "ext_err:reg_bad_format"},
        {"v as text", d.sign(patched(good, {{"v", "1"}})), "ext_err:reg_bad_format"},
        {"missing signed_at", d.sign([&] { json j = good; j.erase("signed_at"); return j; }()), "ext_err:reg_bad_format"},
        {"upper-case sha256", d.sign(patched(good, {{"sha256", fakes::sha256_hex_of("x").substr(0, 63) + "A"}})),
         "ext_err:reg_bad_format"},
        {"permissions not ascending", d.sign(patched(good, {{"permissions", {"vode.read", "storage"}}})),
         "ext_err:reg_bad_format"},
        {"other digest", d.sign(patched(good, {{"sha256", fakes::sha256_hex_of("other")}})),
         "ext_err:reg_mismatch:sha256"},
        {"other version", d.sign(patched(good, {{"version", "1.2.1"}})), "ext_err:reg_mismatch:version"},
        {"author key in the standard alphabet",
         d.sign(patched(good, {{"author_key", d.author.public_b64url() + "="}})), "ext_err:reg_mismatch:author_key"},
        {"other net", d.sign(patched(good, {{"net", json::array()}})), "ext_err:reg_mismatch:net"},
    };
    for (const auto& c : cases) EXPECT_EQ(d.verify(c.envelope), c.expected) << c.what;
}

// The rows pin the less obvious rules: a missing part sorts below a zero, anything after "+" is
// ignored, numeric pre-release parts compare as numbers (2 before 10) and sort below words. A part
// that is no number counts as 0, and so does 18446744073709551616, which is 2^64 and one too large
// for 64 bits.
TEST(VersionCompare, OrdersAsTheRegistryDoes) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    } cases[] = {
        {"1.2", "1.2.0", -1},          {"1.0.0+abc", "1.0.0+xyz", 0},     {"1.0.0+abc", "1.0.0", 0},
        {"1.0.0-alpha", "1.0.0", -1},  {"1.0.0-alpha", "1.0.0-alpha.1", -1}, {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
        {"1.0.0-2", "1.0.0-10", -1},   {"1.x.3", "1.0.3", 0},             {"01.2.3", "1.2.3", 0},
        {"", "0", 0},                  {"18446744073709551616", "0", 0},  {"2.0.0", "10.0.0", -1},
    };
    for (const auto& c : cases) {
        const int got = version_compare(c.a, c.b);
        // Reduces the result to -1, 0 or 1, so that the test relies on its sign and not its size:
        // 7 gives 1 - 0 = 1, and -7 gives 0 - 1 = -1.
        EXPECT_EQ((got > 0) - (got < 0), c.expected) << c.a << " vs " << c.b;
        // Swapping the arguments must flip the sign and leave 0 as 0; a sort that uses the
        // comparison needs this.
        EXPECT_EQ((version_compare(c.b, c.a) > 0) - (version_compare(c.b, c.a) < 0), -c.expected) << c.b << " vs " << c.a;
    }
}

TEST(Revocations, ListsAreAcceptedOrRefusedInOrder) {
    fakes::FakeRegistry reg;
    // Serves both as the current time given to the parser and as the base of the issue times, so
    // the one-hour edge does not depend on the real clock: T + 3600 passes and T + 3601 is
    // refused.
    const std::int64_t T = 1'700'000'000;
    // The patch goes in before signing, so a patched list still has a valid signature and is
    // judged by its content.
    auto list = [&](json entries, std::int64_t issued, json patch = json::object()) {
        json l = {{"type", "qelext-revocations"}, {"v", 1}, {"kid", reg.key_id(reg.first_key())},
                  {"issued_at", issued}, {"entries", std::move(entries)}};
        for (auto& [k, v] : patch.items()) l[k] = v;
        return fakes::FakeRegistry::envelope(reg.first_key(), "qelext-revocations-v1\n", l.dump());
    };
    // Without a patch this is a valid entry that names one version; each case then spoils or
    // stretches a single member.
    auto entry = [](json patch = json::object()) {
        json e = {{"id", "test.ext"}, {"versions", {"1.0.0"}}, {"reason", "broken"}};
        for (auto& [k, v] : patch.items()) e[k] = v;
        return e;
    };
    // Exactly at the limit, which is still accepted; the copy below goes one entry over.
    const json many = json(std::vector<json>(10000, entry()));
    json too_many = many;
    too_many.push_back(entry());
    struct Case {
        const char* what;
        std::string body;
        // Issue time of the list already held, empty when there is none. An equal time is accepted
        // and one second less is refused as older.
        std::optional<std::int64_t> accepted;
        std::string expected;
    } cases[] = {
        {"10,000 entries", list(many, T), {}, ""},
        {"10,001 entries", list(too_many, T), {}, "ext_err:reg_bad_format"},
        {"an hour ahead", list(json::array(), T + 3600), {}, ""},
        {"further ahead", list(json::array(), T + 3601), {}, "ext_err:reg_list_future"},
        {"same as held", list(json::array(), T), T, ""},
        {"older than held", list(json::array(), T - 1), T, "ext_err:reg_list_older"},
        {"wrong kid before the future", list(json::array(), T + 9999, {{"kid", "00"}}), {}, "ext_err:reg_kid"},
        {"v 2", list(json::array(), T, {{"v", 2}}), {}, "ext_err:reg_bad_format"},
        {"nothing named", list(json::array({entry({{"versions", json::array()}})}), T), {}, "ext_err:reg_bad_format"},
        {"one range only", list(json::array({[&] { json e = entry(); e.erase("versions"); e["ranges"] = json::array({json::object()}); return e; }()}), T),
         {}, ""},
        {"reason of 300", list(json::array({entry({{"reason", std::string(300, 'r')}})}), T), {}, ""},
        {"reason of 301", list(json::array({entry({{"reason", std::string(301, 'r')}})}), T), {}, "ext_err:reg_bad_format"},
        {"blank reason", list(json::array({entry({{"reason", "   "}})}), T), {}, "ext_err:reg_bad_format"},
        {"reason with a newline", list(json::array({entry({{"reason", "a\nb"}})}), T), {}, "ext_err:reg_bad_format"},
        {"unknown member deep down", list(json::array({entry({{"ranges", {{{"min", "1.0.0"}, {"x", 1}}}}})}), T), {},
         "ext_err:reg_bad_format"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure_of([&] { revocations_parse(core::as_bytes(c.body), reg.keys(), T, c.accepted); }), c.expected)
            << c.what;
}

TEST(Revocations, LookupAndStoredForm) {
    // The entries cover a range with only a lower bound, one with only an upper bound, one with
    // neither, and a plain version. Bounds are inclusive, so 1.2.0 and 1.0.0 themselves match.
    // Both "c.ext" entries cover 2.0.0, and the expected "all" shows that the earlier one gives
    // the reason.
    RevocationList list{"qelext-revocations", 1, "kid", 5,
                        {{"a.ext", {}, {{"1.2.0", std::nullopt}}, "from 1.2"},
                         {"b.ext", {}, {{std::nullopt, "1.0.0"}}, "up to 1.0"},
                         {"c.ext", {}, {{}}, "all"},
                         {"c.ext", {"2.0.0"}, {}, "later entry"}}};
    struct Case {
        const char* id;
        const char* version;
        std::optional<std::string> reason;
    } cases[] = {{"a.ext", "1.2.0", "from 1.2"}, {"a.ext", "9.0.0", "from 1.2"}, {"a.ext", "1.1.9", std::nullopt},
                 {"b.ext", "1.0.0", "up to 1.0"}, {"b.ext", "1.0.1", std::nullopt}, {"c.ext", "2.0.0", "all"},
                 {"d.ext", "1.0.0", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(revocation_reason(list, c.id, c.version), c.reason) << c.id << c.version;
    const std::string text = revocation_list_write(list);
    // Pins the member order and shows that an empty versions list and an absent upper bound are
    // left out, not written as empty or null.
    const std::string head =
        R"({"type":"qelext-revocations","v":1,"kid":"kid","issued_at":5,"entries":[{"id":"a.ext","ranges":[{"min":"1.2.0"}],"reason")";
    EXPECT_EQ(text.substr(0, head.size()), head);
    // Reading back must restore what was left out as absent, or the lists would differ.
    EXPECT_EQ(revocation_list_read(text), list);
}

TEST(Catalogue, DocumentsAreReadStrictlyAndCleanedForThePage) {
    const std::string site = "https://site.test";
    const json release = {{"version", "1.0.0"}};
    auto page = [&](json item) { return json{{"items", {std::move(item)}}}.dump(); };
    // The smallest item that is accepted. The refused documents show that null is not the same as
    // absent, that 1e3 is no integer although its value is whole, and that 4294967296, which is
    // 2^32, is too large for a page number.
    const json item = {{"id", "a.ext"}, {"name", "A"}, {"latest", release}};
    // Documents refused whole.
    for (const std::string& bad :
         {page(patched(item, {{"description", nullptr}})), page([&] { json j = item; j.erase("latest"); return j; }()),
          page(patched(item, {{"latest", patched(release, {{"size", -1}})}})),
          page(patched(item, {{"updated_at", 1e3}})), json{{"items", json::array()}, {"page", 4294967296}}.dump(),
          json{{"items", json::array()}, {"has_more", 1}}.dump(), page(item) + " {}"})
        EXPECT_FALSE(list_page_read(bad)) << bad;
    // Only white space may follow the document; a second object after it was refused above.
    EXPECT_TRUE(list_page_read(page(item) + "\n"));

    // The summary must be one that list_page_read accepts, because the result is dereferenced at
    // once.
    auto clean = [&](json summary) {
        auto read = list_page_read(page(std::move(summary)));
        return list_clean(*read, site);
    };
    // A pre-release as the latest version removes the item from the page altogether.
    EXPECT_EQ(clean(patched(item, {{"latest", {{"version", "1.2.0-beta.1"}}}})).items.size(), 0u);
    // Comes to exactly 300 characters: 17 for the site, 1 for the slash and 282 of filler. One
    // more, and the address is replaced by the site's extensions page.
    const std::string ok_url = site + "/" + std::string(300 - site.size() - 1, 'u');
    struct Url {
        std::string given, kept;
    } urls[] = {{ok_url, ok_url}, {ok_url + "u", site + "/extensions"}, {site + "/a b", site + "/extensions"},
                {"http://site.test/x", site + "/extensions"}, {"", site + "/extensions"}};
    for (const auto& u : urls) EXPECT_EQ(clean(patched(item, {{"listing_url", u.given}})).items.at(0).listing_url, u.kept);
    // Cleaning shortens instead of refusing. The carriage return and the tab go and the newline
    // stays, which leaves 4 + 2000 characters to be cut to 2000; 40 permissions of 70 characters
    // become 32 of 64.
    const auto cleaned = clean(patched(item, {{"latest", {{"version", "1.0.0"},
                                                          {"changelog", "a\r\nb\tc" + std::string(2000, 'x')},
                                                          {"permissions", std::vector<std::string>(40, std::string(70, 'p'))}}},
                                              {"extra", {{"deep", 1}}}}));
    const auto& latest = cleaned.items.at(0).latest;
    EXPECT_EQ(latest.changelog.substr(0, 4), "a\nbc");
    EXPECT_EQ(latest.changelog.size(), 2000u);
    EXPECT_EQ(latest.permissions.size(), 32u);
    EXPECT_EQ(latest.permissions[0].size(), 64u);
    // Comparing the whole text pins the member order and the defaults, and proves that the unknown
    // "extra" member is not passed on.
    EXPECT_EQ(reg_list_serialize(cleaned).dump(),
              R"({"items":[{"id":"a.ext","name":"A","description":"","author":{"name":"","fingerprint":""},"listing_url":"https://site.test/extensions","updated_at":0,"latest":)" +
                  release_json(latest).dump() + R"(}],"page":0,"has_more":false})");

    json releases = json::array();
    // The release with the build suffix sits at index 9, inside the first 50. The expected 49 fits
    // cutting 60 down to 50 first and dropping that one afterwards; the other order would leave
    // 50.
    for (int i = 0; i < 60; ++i) releases.push_back({{"version", i == 9 ? "2.0.0+build.5" : "1.0." + std::to_string(i)}});
    const auto detail = detail_read(patched(item, {{"releases", releases}}).dump());
    EXPECT_EQ(detail_clean(*detail, "a.ext", site)->releases.size(), 49u);
    // A detail document is refused when its id is not the one asked for.
    EXPECT_FALSE(detail_clean(*detail, "b.ext", site));
    EXPECT_FALSE(detail_read(json::array({"a.ext", "A"}).dump()));
}
