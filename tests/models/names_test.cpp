// Release picking, digests, hub names and addresses, split names, versions and redirects.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/endpoints.hpp"
#include "models/download_client.hpp"
#include "models/gguf_names.hpp"
#include "models/installed_engines.hpp"
#include "models/koboldcpp_release.hpp"
#include "support.hpp"

namespace ovik::models {
namespace {

using nlohmann::json;
using test::failure_of;

const std::string kDigest = "sha256:" + std::string(64, 'a');

// The release holds a single asset, so the outcome of a pick rests on that asset and the tag
// alone.
json release_with(const std::string& tag, json asset) {
    return json{{"tag_name", tag}, {"assets", json::array({asset})}};
}

// The address starts with the host's own download prefix, because an asset that points elsewhere
// is refused. Its "v1/" stays the same whatever tag the release gets, so the tag is not compared
// with the address.
json asset_named(const std::string& name, const core::CodeHost& host = {}) {
    return json{{"name", name},
                {"browser_download_url", host.release_download_prefix() + "v1/" + name},
                {"digest", kDigest},
                {"size", 42}};
}

TEST(PickAsset, TagsAndAssets) {
    // Outer spaces and every leading v are removed: "vv2" gives "2". What is left must not be
    // empty, start with a dot, contain a space or be 41 characters long.
    struct Case {
        std::string tag;
        std::string expect;  // version, or the failure word
    } cases[] = {
        {"v1.98.1", "1.98.1"}, {"vv2", "2"},        {"  v3.0-rc1 ", "3.0-rc1"}, {"", "noasset"},
        {".1", "noasset"},     {"v1 2", "noasset"}, {"v", "noasset"},           {std::string(41, '1'), "noasset"},
    };
    for (const auto& c : cases) {
        const json r = release_with(c.tag, asset_named("koboldcpp-linux-x64-nocuda"));
        std::string got;
        // The version and the failure word land in the same string, so one expected column serves
        // both outcomes.
        try {
            got = koboldcpp_pick_asset(r, "linux", "x86_64", false, {}).version;
        } catch (const std::exception& e) {
            got = e.what();
        }
        EXPECT_EQ(got, c.expect) << "tag '" << c.tag << "'";
    }
}

TEST(PickAsset, NamesDigestsAndPlatforms) {
    const core::CodeHost host;
    // The fourth argument says whether there is an nvidia card; true selects the asset without
    // "nocuda" in its name.
    const auto a =
        koboldcpp_pick_asset(release_with("v1", asset_named("koboldcpp-linux-x64")), "linux", "x86_64", true, host);
    EXPECT_EQ(a.name, "koboldcpp-linux-x64");
    EXPECT_TRUE(a.cuda);
    // The stored digest is the bare hex, without the "sha256:" in front.
    EXPECT_EQ(a.sha256, std::string(64, 'a'));
    EXPECT_EQ(a.size, 42u);
    // Comparing the whole object also shows that the address and the digest are not passed on.
    EXPECT_EQ(kcpp_release_json(a),
              (json{{"version", "1"}, {"name", "koboldcpp-linux-x64"}, {"size", 42}, {"cuda", true}}));

    auto nocuda = asset_named("koboldcpp-linux-x64-nocuda");
    // A missing size is tolerated and becomes 0, whereas a missing digest fails the pick with
    // "nodigest".
    nocuda.erase("size");
    EXPECT_EQ(koboldcpp_pick_asset(release_with("v1", nocuda), "linux", "x86_64", false, host).size, 0u);
    // The CUDA asset is not the one asked for without nvidia.
    EXPECT_EQ(failure_of([&] {
                  koboldcpp_pick_asset(release_with("v1", asset_named("koboldcpp-linux-x64")), "linux", "x86_64", false,
                                       host);
              }),
              "noasset");
    EXPECT_EQ(
        koboldcpp_pick_asset(release_with("v1", asset_named("koboldcpp-nocuda.exe")), "windows", "x86_64", false, host)
            .name,
        "koboldcpp-nocuda.exe");

    struct Case {
        const char* what;
        json asset;
        std::string os, cpu;
        std::string expect;
    };
    // Takes the asset by value, so each row changes a copy and `base` stays valid for the next. A
    // null value removes the key.
    auto with = [](json a, const char* key, json v) {
        if (v.is_null())
            a.erase(key);
        else
            a[key] = v;
        return a;
    };
    const json base = asset_named("koboldcpp-linux-x64-nocuda");
    // The platform rows use a valid asset, so only the system or processor can cause
    // "unsupported". The others run on a supported platform with one field spoilt.
    const Case cases[] = {
        {"arm", base, "linux", "aarch64", "unsupported"},
        {"mac", base, "macos", "x86_64", "unsupported"},
        {"no digest", with(base, "digest", nullptr), "linux", "x86_64", "nodigest"},
        {"sha512", with(base, "digest", "sha512:" + std::string(64, 'a')), "linux", "x86_64", "nodigest"},
        {"short digest", with(base, "digest", "sha256:" + std::string(63, 'a')), "linux", "x86_64", "nodigest"},
        {"url elsewhere", with(base, "browser_download_url", "https://example.com/releases/download/x"), "linux",
         "x86_64", "noasset"},
        {"url not text", with(base, "browser_download_url", 5), "linux", "x86_64", "noasset"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure_of([&] { koboldcpp_pick_asset(release_with("v1", c.asset), c.os, c.cpu, false, host); }),
                  c.expect)
            << c.what;
    // An `assets` that is no list must end in the failure word, not in a JSON type error.
    EXPECT_EQ(failure_of([&] {
                  koboldcpp_pick_asset(json{{"tag_name", "v1"}, {"assets", 3}}, "linux", "x86_64", false, host);
              }),
              "noasset");
}

TEST(Sha256Digest, Parse) {
    const std::string upper(64, 'F');
    // The hex digits may be upper case and come back in lower case, but the "sha256:" prefix has
    // to be lower case as it stands.
    EXPECT_EQ(parse_sha256_digest("sha256:" + upper), std::string(64, 'f'));
    EXPECT_FALSE(parse_sha256_digest("sha256:" + std::string(63, 'f')));
    EXPECT_FALSE(parse_sha256_digest("sha256:" + std::string(65, 'f')));
    EXPECT_FALSE(parse_sha256_digest("SHA256:" + upper));
    EXPECT_FALSE(parse_sha256_digest("sha256:" + std::string(63, 'f') + "g"));
}

TEST(HubNames, RepoIdsAndPaths) {
    for (const char* ok : {"org/name", "Org_1/name-2.x"}) EXPECT_TRUE(hub_repo_id_valid(ok)) << ok;
    // An id is exactly two non-empty parts around one slash, and neither part may start or end
    // with a dot.
    for (const char* bad :
         {"org", "org/", "/name", "org/name/extra", ".org/name", "org./name", "org/na me", "org//name"})
        EXPECT_FALSE(hub_repo_id_valid(bad)) << bad;

    for (const char* ok : {"Q4/model-00001-of-00002.gguf", "m.GGUF", "Sub/Model.GGUF"})
        EXPECT_TRUE(gguf_repo_path_valid(ok)) << ok;
    const std::string long_path = std::string(296, 'a') + ".gguf";  // 301 bytes
    // The bytes C2 85 are the control character U+0085, so control characters outside ASCII are
    // refused as well. A bare ".gguf" fails because no name stands before the ending.
    for (const std::string bad : {"/model.gguf", "a/../model.gguf", "a//m.gguf", "./m.gguf", "a\\m.gguf", "model.bin",
                                  ".gguf", "a/m\x01.gguf", "a/m\xC2\x85.gguf", long_path.c_str()})
        EXPECT_FALSE(gguf_repo_path_valid(bad)) << bad;

    // Slashes inside the path stay, while the space and the # are escaped; a plain # would cut the
    // address off as a fragment.
    EXPECT_EQ(hub_file_url("https://hub/", "o/r", "dir one/m#1.gguf"),
              "https://hub/o/r/resolve/main/dir%20one/m%231.gguf");
    // Text outside ASCII is escaped byte by byte, so the two bytes of é become %C3%A9.
    EXPECT_EQ(hub_file_url("https://hub/", "o/r", "a\"<>?%\x7F\xC3\xA9.gguf"),
              "https://hub/o/r/resolve/main/a%22%3C%3E%3F%25%7F%C3%A9.gguf");

    // Only the last path part is used. Each unsuitable character becomes its own underscore, so
    // the space and the bracket before "final" give two.
    EXPECT_EQ(gguf_local_name("q/my model (final).gguf"), "my_model__final_.gguf");
    EXPECT_EQ(gguf_local_name("..hidden.gguf"), "hidden.gguf");
    // Replacement goes by character and not by byte: é is two bytes but leaves one underscore.
    EXPECT_EQ(gguf_local_name("\xC3\xA9t\xC3\xA9.gguf"), "_t_.gguf");
    // The name is 135 bytes long before it is cut to 120.
    EXPECT_EQ(gguf_local_name(std::string(130, 'a') + ".gguf").size(), 120u);
}

TEST(SplitNames, Parse) {
    // Both numbers need exactly five digits and a lower-case "of", while the ending may be in
    // either case. They are taken from the end of the name, so in the third row "a-00001-of" stays
    // in the prefix.
    struct Case {
        const char* name;
        bool split;
        const char* prefix;
        unsigned part, count;
    } cases[] = {
        {"Big-Model-Q4_K_M-00002-of-00003.gguf", true, "Big-Model-Q4_K_M", 2, 3},
        {"MODEL-00001-of-00002.GGUF", true, "MODEL", 1, 2},
        {"a-00001-of-00002-of-00003.gguf", true, "a-00001-of", 2, 3},
        {"m-00001-OF-00002.gguf", false, "", 0, 0},
        {"m-0001-of-00002.gguf", false, "", 0, 0},
        {"m-00001-of-000002.gguf", false, "", 0, 0},
        {"m.gguf", false, "", 0, 0},
    };
    for (const auto& c : cases) {
        const auto s = gguf_split_name(c.name);
        // ASSERT stops the test on a mismatch, so the fields below are not read from an empty
        // result.
        ASSERT_EQ(s.has_value(), c.split) << c.name;
        if (!s) continue;
        EXPECT_EQ(s->prefix, c.prefix);
        EXPECT_EQ(s->part, c.part);
        EXPECT_EQ(s->count, c.count);
    }
    // Part 0 matches no file here, and part 2 is still a sibling: the prefix, without regard to
    // case, and the count are what is compared.
    const SplitName of{"Model", 0, 2};
    EXPECT_TRUE(is_split_sibling("MODEL-00002-of-00002.gguf", of));
    EXPECT_FALSE(is_split_sibling("model-00001-of-00003.gguf", of));
    EXPECT_FALSE(is_split_sibling("model.gguf", of));
}

TEST(VersionKey, Ordering) {
    // Keys are vectors and compare part by part, a longer one ranking above its own beginning. So
    // "1.100" beats "1.99" as 100 against 99, and "1.2." beats "1.2" through its empty last part,
    // which counts as 0.
    auto above = [](const char* a, const char* b) { return version_key(b) < version_key(a); };
    EXPECT_TRUE(above("1.100", "1.99"));
    EXPECT_TRUE(above("1.2.1", "1.2"));
    EXPECT_TRUE(above("1.2.", "1.2"));
    EXPECT_TRUE(above("2.0-beta3", "2.0"));
    EXPECT_TRUE(above("1.0", "ver1.5"));
    EXPECT_EQ(version_key("1.10"), version_key("1.010"));
    EXPECT_EQ(version_key("1..2"), (std::vector<std::uint64_t>{1, 0, 2}));
    EXPECT_EQ(version_key(""), (std::vector<std::uint64_t>{0}));
    // Twenty nines do not fit in 64 bits, and such a part counts as 0 instead of being capped. The
    // next value also has twenty digits but fits, so the size matters and not the length.
    EXPECT_EQ(version_key(std::string(20, '9')), (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(version_key("18446744073709551615"), (std::vector<std::uint64_t>{18446744073709551615ull}));
}

TEST(RedirectRules, CodeHostAndHub) {
    const core::CodeHost host;
    for (const char* ok : {"https://github.com/a", "https://api.github.com/x",
                           "https://objects.githubusercontent.com/f", "https://GitHub.com/a"})
        EXPECT_TRUE(redirect_allowed_code_host(host, ok)) << ok;
    // A subdomain needs the dot before the known name: "evilgithub.com" merely ends in the same
    // letters. The bare githubusercontent.com is refused too, although
    // objects.githubusercontent.com passes.
    for (const char* bad : {"http://github.com/a", "https://githubusercontent.com/f", "https://evilgithub.com/",
                            "https://github.com.evil.example/", "https://example.com/", "not a url"})
        EXPECT_FALSE(redirect_allowed_code_host(host, bad)) << bad;
    const core::ModelHub hub;
    // For the hub a foreign host is accepted as long as the scheme is https.
    EXPECT_TRUE(redirect_allowed_https(hub, "https://cdn.example/x"));
    EXPECT_FALSE(redirect_allowed_https(hub, "http://cdn.example/x"));
}

TEST(UnicodeLower, FullMapping) {
    EXPECT_EQ(unicode_lower("ABC"), "abc");
    EXPECT_EQ(unicode_lower("\xC3\x89T\xC3\x89"), "\xC3\xA9t\xC3\xA9");  // ÉTÉ
    // One character turns into two, an i and a combining dot, and two bytes become three, so the
    // result can be longer than the input.
    EXPECT_EQ(unicode_lower("\xC4\xB0"), "i\xCC\x87");                   // İ
}

}  // namespace
}  // namespace ovik::models
