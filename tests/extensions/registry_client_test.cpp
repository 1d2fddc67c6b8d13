// The registry client and the registry commands against the loopback fake registry: rate
// limits, caps, status codes, caches, the icon gate, prepare and install, refresh, backups.
#include <gtest/gtest.h>

#include <thread>

#include "core/base64.hpp"
#include "extensions/backup_entries.hpp"
#include "extensions/load.hpp"
#include "extensions/registry/client.hpp"
#include "extensions/registry/refresh.hpp"
#include "extensions/registry/release_install.hpp"
#include "extensions/ext_fixture.hpp"
#include "fakes/ext_registry.hpp"
#include "support/error_of.hpp"
#include "support/http_loop.hpp"
#include "support/manual_clock.hpp"
#include "support/recording_shell.hpp"

using namespace ovik;
using namespace ovik::extensions;
using nlohmann::json;
using test::failure_of;

namespace {

// The .test ending is reserved, so this name cannot lead to a real host.
constexpr const char* kSite = "https://site.test";

// The member order is part of the setup: the library takes its keys from the fake, and the
// registry takes the loop's runtime and the clock, so each must be declared before its user.
struct RegistryRig {
    fakes::FakeRegistry fake;
    test::ExtLibrary lib{fake.keys()};
    test::HttpLoop loop;
    // Starts at the real time: loading checks the registry state against the system clock.
    test::ManualClock clock{std::chrono::system_clock::now()};
    // The last flag allows plain http, which the loopback fake needs. Without it, requests end as
    // reg_offline before they are sent.
    Registry registry{loop.rt, {fake.base(), kSite, true}, clock};
    test::RecordingShell events;

    RegistryContext ctx() { return {loop.rt, loop.http, registry, lib.ext, lib.db, lib.v.vault}; }
    // Whole seconds of the hand-moved clock, the unit used for list dates and for the stored
    // last_fail.
    std::int64_t now() const { return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count(); }

    // Waits for the task and returns its value, so tests read as plain sequential code.
    template <class T>
    T run(core::Task<T> t) { return loop.run(std::move(t)); }
    // Gives the error text, or an empty string if the task succeeds. The task is moved in, so each
    // call needs a new one.
    template <class T>
    std::string fails(core::Task<T> t) {
        return failure_of([&] { loop.run(std::move(t)); });
    }

    // A release of `id`/`version` by `by` published on the fake.
    std::string publish(const std::string& version, const fakes::SigningKey& by, const json& extra = json::object(),
                        const std::string& id = "test.ext") {
        const std::string pkg = fakes::signed_package(by, fakes::manifest_for(by, id, version, extra));
        // The attestation must agree with the manifest it vouches for, since preparing compares
        // the release with it.
        json att = {{"id", id}, {"version", version}, {"author_key", by.public_b64url()},
                    {"permissions", json::array()}, {"net", json::array()}};
        // Gives the attested lists a fixed order, whatever order the test wrote them in.
        auto sorted = [](json list) {
            std::vector<std::string> v = list;
            std::sort(v.begin(), v.end());
            return v;
        };
        // The guard is needed because extra is const, and indexing a const json object with a
        // missing key is undefined.
        if (extra.contains("permissions")) att["permissions"] = sorted(extra["permissions"]);
        if (extra.contains("net")) att["net"] = sorted(extra["net"]);
        fake.publish(pkg, att);
        return pkg;
    }
    json prepare(const std::string& id, const std::string& version) { return run(ext_reg_prepare(ctx(), id, version)); }
    // Takes the hash that prepare returned, not an id: only a package that was prepared can be
    // installed.
    json install(const std::string& sha) {
        return run(ext_reg_install_release(ctx(), lib.store(), events, sha));
    }
};

}  // namespace

// The wait belongs to the registry object and not to one route, so a 429 on the list also stops a
// detail call, which then fails without reaching the server.
TEST(RegistryClient, RateLimitHoldsBackEveryRoute) {
    RegistryRig rig;
    rig.fake.server().route("GET", rig.fake.path("/list"),
                            [](const fakes::ReceivedRequest&, fakes::HttpReply& r) { r.respond(429); });
    // The reply has no Retry-After, so the default of 60 seconds applies.
    EXPECT_EQ(rig.fails(ext_reg_list(rig.loop.http, rig.registry, "", 1)), "ext_err:reg_rate_limited:60");
    // Leaves 49.5 s of the 60, which is reported as 50: the rest is rounded up so that nobody is
    // told to come back too early.
    rig.clock.advance(std::chrono::milliseconds(10500));
    EXPECT_EQ(rig.fails(ext_reg_detail(rig.loop.http, rig.registry, "a.ext")), "ext_err:reg_rate_limited:50");
    EXPECT_EQ(rig.fake.server().requests().size(), 1u);
    // Once the wait has passed, requests go out again; the next 429 names its own wait.
    rig.clock.advance(std::chrono::seconds(50));
    rig.fake.server().route("GET", rig.fake.path("/ext/a.ext"), [](const fakes::ReceivedRequest&, fakes::HttpReply& r) {
        r.respond(429, "", {{"Retry-After", "7"}});
    });
    EXPECT_EQ(rig.fails(ext_reg_detail(rig.loop.http, rig.registry, "a.ext")), "ext_err:reg_rate_limited:7");
    EXPECT_EQ(rig.fake.server().requests().size(), 2u);

    struct Case {
        std::optional<std::string> header;
        std::uint64_t seconds;
    } cases[] = {{std::nullopt, 60}, {"0", 1},      {"7200", 3600}, {" 5 ", 5},  {"+5", 5},
                 {"-5", 60},         {"1.5", 60},   {"", 60},       {"Wed, 21 Oct 2015 07:28:00 GMT", 60},
                 {"99999999999999999999", 60}};
    // Whole numbers are trimmed and held between 1 and 3600, so 0 becomes 1 and 7200 becomes 3600.
    // Signs other than plus, fractions, dates, empty text and numbers too big for 64 bits fall
    // back to 60.
    for (const auto& c : cases) EXPECT_EQ(retry_after_seconds(c.header), c.seconds) << c.header.value_or("<none>");
}

TEST(RegistryClient, StatusesCapsAndCaches) {
    RegistryRig rig;
    auto& server = rig.fake.server();
    // Status, body and headers are copied into the handler, which runs long after this call has
    // returned.
    auto answer = [&](const std::string& route, unsigned status, std::string body = {}, fakes::Headers h = {}) {
        server.route("GET", rig.fake.path(route), [=](const fakes::ReceivedRequest&, fakes::HttpReply& r) {
            r.respond(status, body, h);
        });
    };
    auto get = [&](const std::string& route, std::uint64_t cap) {
        return rig.fails(reg_get_conditional(rig.loop.http, rig.registry, route, cap));
    };
    answer("/r404", 404);
    answer("/r410", 410);
    answer("/r500", 500);
    answer("/r301", 301, "", {{"Location", rig.fake.server().url("/elsewhere")}});
    // Nothing is cached for this route, so a 304 has no body to stand for and counts as an error.
    answer("/r304", 304);
    answer("/exact", 200, std::string(1048576, 'x'));
    answer("/over", 200, std::string(1048577, 'x'));
    server.route("GET", rig.fake.path("/declared"), [](const fakes::ReceivedRequest&, fakes::HttpReply& r) {
        // Announces 2,000,000 bytes but writes one, so the refusal has to come from the declared
        // length.
        r.start(200, {}, 2'000'000);
        r.write("x");
    });
    server.route("GET", rig.fake.path("/cut"), [](const fakes::ReceivedRequest&, fakes::HttpReply& r) {
        // Four of 100 promised bytes arrive before the connection breaks. A body cut short must be
        // an error, never a shorter success.
        r.start(200, {}, 100);
        r.write("half");
        r.abort();
    });
    struct Case {
        std::string route, expected;
    } cases[] = {{"/r404", "ext_err:reg_not_found"}, {"/r410", "ext_err:reg_gone"},  {"/r500", "ext_err:reg_http:500"},
                 {"/r301", "ext_err:reg_http:301"},  {"/r304", "ext_err:reg_http:304"}, {"/exact", ""},
                 {"/over", "ext_err:reg_too_large"}, {"/declared", "ext_err:reg_too_large"}, {"/cut", "ext_err:reg_offline"}};
    for (const auto& c : cases) EXPECT_EQ(get(c.route, 1048576), c.expected) << c.route;
    EXPECT_TRUE(rig.fake.requests("/elsewhere").empty());

    // A list page with an entity tag is asked for again with it; 304 gives the first body.
    const std::string page = json{{"items", {{{"id", "a.ext"}, {"name", "A"}, {"latest", {{"version", "1.0.0"}}}}}}}.dump();
    rig.fake.serve_json("/list", page, "\"v1\"");
    // The query is trimmed and page 0 is raised to 1, so this call and the next ask for the same
    // URL and can share a cached page.
    const auto first = rig.run(ext_reg_list(rig.loop.http, rig.registry, "  café ", 0));
    const auto second = rig.run(ext_reg_list(rig.loop.http, rig.registry, "  café ", 1));
    // Both values are over their limits: 150 letters are cut to 100 and page 5000 is lowered to
    // 1000.
    rig.run(ext_reg_list(rig.loop.http, rig.registry, std::string(150, 'q'), 5000));
    EXPECT_EQ(first["items"].size(), 1u);
    const auto lists = rig.fake.requests("/list");
    ASSERT_EQ(lists.size(), 3u);
    // The accented letter is two bytes in UTF-8, and each is percent-encoded.
    EXPECT_EQ(lists[0].target, rig.fake.path("/list?q=caf%C3%A9&sort=updated&page=1&per_page=24"));
    EXPECT_EQ(lists[2].query, "q=" + std::string(100, 'q') + "&sort=updated&page=1000&per_page=24");
    EXPECT_FALSE(lists[0].header("If-None-Match"));
    EXPECT_EQ(lists[1].header("If-None-Match"), "\"v1\"");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(lists[1].header("User-Agent").value_or("").rfind("qel-vode/", 0), 0u);
    EXPECT_EQ(second["items"], first["items"]);

    // Plain http only when the registry was moved to this machine on purpose.
    Registry strict{rig.loop.rt, {rig.fake.base(), kSite, false}, rig.clock};
    // The route answered well above, so only the strict setting can cause the failure. The
    // unchanged count shows that nothing was sent.
    const auto before = server.requests().size();
    EXPECT_EQ(rig.fails(reg_get_conditional(rig.loop.http, strict, "/exact", 1048576)), "ext_err:reg_offline");
    EXPECT_EQ(server.requests().size(), before);
}

// Two calls for the same icon overlap: the second must use the first one's result instead of
// sending a request of its own.
TEST(RegistryClient, TwoIconCallsMakeOneRequest) {
    RegistryRig rig;
    // These eight bytes are the PNG signature, which the icon check needs to see before it accepts
    // the data.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "data";
    rig.fake.server().route("GET", rig.fake.path("/ext/a.ext/1.0.0/icon"),
                            [&](const fakes::ReceivedRequest&, fakes::HttpReply& r) {
                                // Holds the first request open long enough for the second call to
                                // start. An instant reply would test only the cache.
                                r.sleep_for(std::chrono::milliseconds(100));
                                r.respond(200, png);
                            });
    // Spawned with futures because rig.run would wait for the first call to end before starting
    // the second.
    auto f1 = boost::asio::co_spawn(rig.loop.rt.io_executor(), ext_reg_icon(rig.loop.http, rig.registry, "a.ext", "1.0.0"),
                                    boost::asio::use_future);
    auto f2 = boost::asio::co_spawn(rig.loop.rt.io_executor(), ext_reg_icon(rig.loop.http, rig.registry, "a.ext", "1.0.0"),
                                    boost::asio::use_future);
    const std::string expected = "data:image/png;base64," + core::base64_encode(core::as_bytes(png));
    EXPECT_EQ(f1.get(), expected);
    EXPECT_EQ(f2.get(), expected);
    EXPECT_EQ(rig.fake.requests("/ext/a.ext/1.0.0/icon").size(), 1u);
    // Absent icons are remembered; failures are not.
    EXPECT_EQ(rig.run(ext_reg_icon(rig.loop.http, rig.registry, "b.ext", "1.0.0")), std::nullopt);
    // Answered from memory, which is why the count below stays at one.
    EXPECT_EQ(rig.run(ext_reg_icon(rig.loop.http, rig.registry, "b.ext", "1.0.0")), std::nullopt);
    EXPECT_EQ(rig.fake.requests("/ext/b.ext/1.0.0/icon").size(), 1u);
    EXPECT_EQ(rig.run(ext_reg_icon(rig.loop.http, rig.registry, "b.ext", "1.0.0-rc.1")), std::nullopt);
    EXPECT_EQ(reg_icon_check("GIF89a"), std::nullopt);
    // A bare twelve-byte WebP heading with nothing after it is no icon.
    EXPECT_EQ(reg_icon_check("RIFF1234WEBP"), std::nullopt);
}

// Follows one id through its life: no list, first install, update, downgrade, then a foreign key,
// a file install and a wrong attestation. Each step builds on what the earlier ones installed, so
// their order matters.
TEST(RegistryInstall, PrepareAndInstallAReviewedRelease) {
    RegistryRig rig;
    // The same key signs every release of test.ext up to 1.1.0, so the key check stays out of the
    // way until the step that is about it.
    fakes::SigningKey& author = rig.lib.author;
    const std::string v1 = rig.publish("1.0.0", author, {{"permissions", {"storage"}}});
    rig.publish("1.1.0", author, {{"permissions", {"storage", "vode.generate"}}});

    // Never a list: stale, before the attestation is asked for.
    rig.fake.server().route("*", rig.fake.path("/revocations"),
                            [](const fakes::ReceivedRequest&, fakes::HttpReply& r) { r.respond(503); });
    EXPECT_EQ(rig.fails(ext_reg_prepare(rig.ctx(), "test.ext", "1.0.0")), "ext_err:reg_stale:never");
    EXPECT_TRUE(rig.fake.requests("/ext/test.ext/1.0.0/attestation").empty());
    // Reported as not found although there is still no list, so this version is turned down before
    // the list is looked at.
    EXPECT_EQ(rig.fails(ext_reg_prepare(rig.ctx(), "test.ext", "1.2.0+5")), "ext_err:reg_not_found");

    // From here on a current list is served, so prepare can get past the stale check.
    rig.fake.set_revocations(rig.now());
    const json prepared = rig.prepare("test.ext", "1.0.0");
    EXPECT_EQ(prepared["sha256"], fakes::sha256_hex_of(v1));
    EXPECT_EQ(prepared["replaces"], nullptr);
    // Empty although the release asks for storage: there is no installed version to compare with,
    // so nothing counts as added.
    EXPECT_EQ(prepared["added_permissions"], json::array());
    EXPECT_EQ(prepared["fingerprint"], sha256_hex(core::as_bytes(author.public_raw())));
    const json installed = rig.install(prepared["sha256"]);
    EXPECT_EQ(installed["source"], "ovik");
    EXPECT_EQ(installed["unreviewed"], false);
    EXPECT_EQ(rig.events.count(kChangedEvent), 1);
    // Installing uses up the prepared package. The same hash then gives "changed" and needs a new
    // prepare.
    EXPECT_EQ(rig.fails(ext_reg_install_release(rig.ctx(), rig.lib.store(), rig.events, prepared["sha256"])),
              "ext_err:changed");
    EXPECT_EQ(ext_package_load(rig.lib.ext, rig.lib.v.vault, rig.lib.db, "test.ext")["manifest"]["version"], "1.0.0");

    const json update = rig.prepare("test.ext", "1.1.0");
    EXPECT_EQ(update["replaces"], "1.0.0");
    // Only the difference from the installed 1.0.0 is listed; storage was there before.
    EXPECT_EQ(update["added_permissions"], json::array({"vode.generate"}));
    rig.install(update["sha256"]);
    // Only a lower version is a downgrade. Preparing the installed 1.1.0 again is allowed, as the
    // next line shows.
    EXPECT_EQ(rig.fails(ext_reg_prepare(rig.ctx(), "test.ext", "1.0.0")), "ext_err:reg_downgrade:1.1.0");
    EXPECT_EQ(rig.prepare("test.ext", "1.1.0")["replaces"], "1.1.0");

    // Another author under the same id, and an id installed from a file.
    fakes::SigningKey other;
    // The version is higher than the installed one, so the downgrade check cannot hide the key
    // check.
    rig.publish("2.0.0", other);
    EXPECT_EQ(rig.fails(ext_reg_prepare(rig.ctx(), "test.ext", "2.0.0")), "ext_err:key_changed");
    // The author is the same this time. What stands in the way is that the installed copy came
    // from a file and not from the registry.
    rig.lib.install(rig.lib.package("1.0.0", json::object(), {}, "file.ext"));
    rig.publish("1.0.0", author, json::object(), "file.ext");
    EXPECT_EQ(rig.fails(ext_reg_prepare(rig.ctx(), "file.ext", "1.0.0")), "ext_err:exists");

    // The attestation names another version than the one asked for.
    const std::string mislabeled = fakes::signed_package(author, fakes::manifest_for(author, "mis.ext", "1.2.1"));
    rig.fake.publish(mislabeled, {{"id", "mis.ext"}, {"version", "1.2.1"}, {"author_key", author.public_b64url()},
                                  {"permissions", json::array()}, {"net", json::array()}});
    rig.fake.server().route("GET", rig.fake.path("/ext/mis.ext/1.2.0/attestation"),
                            [&](const fakes::ReceivedRequest&, fakes::HttpReply& r) {
                                // The attestation is correct for its package, and both say 1.2.1.
                                // Only the requested 1.2.0 disagrees, so the comparison with the
                                // request is what refuses it.
                                r.respond(200, rig.fake.attestation(mislabeled, {{"id", "mis.ext"}, {"version", "1.2.1"},
                                                                                 {"author_key", author.public_b64url()},
                                                                                 {"permissions", json::array()},
                                                                                 {"net", json::array()}}));
                            });
    rig.fake.server().route("GET", rig.fake.path("/ext/mis.ext/1.2.0/package"),
                            [&](const fakes::ReceivedRequest&, fakes::HttpReply& r) { r.respond(200, mislabeled); });
    EXPECT_EQ(rig.fails(ext_reg_prepare(rig.ctx(), "mis.ext", "1.2.0")), "ext_err:reg_mismatch:version");
}

// Five packages are prepared and none is installed, so the fifth pushes out the oldest.
TEST(RegistryInstall, ThePreparedStoreHoldsFour) {
    RegistryRig rig;
    rig.fake.set_revocations(rig.now());
    std::vector<std::string> shas;
    for (int i = 0; i < 5; ++i) {
        const std::string id = "p" + std::to_string(i) + ".ext";
        rig.publish("1.0.0", rig.lib.author, json::object(), id);
        shas.push_back(rig.prepare(id, "1.0.0")["sha256"]);
    }
    // A package that was pushed out gives the same code as one already used.
    EXPECT_EQ(rig.fails(ext_reg_install_release(rig.ctx(), rig.lib.store(), rig.events, shas[0])), "ext_err:changed");
    EXPECT_EQ(rig.install(shas[4])["id"], "p4.ext");
}

// Uses one rig throughout, so each list must be judged against the one held before it.
TEST(RegistryRefresh, ANewerListWithdrawsAnInstalledVersionAndLoadingStops) {
    RegistryRig rig;
    rig.fake.set_revocations(rig.now());
    rig.publish("1.0.0", rig.lib.author);
    rig.install(rig.prepare("test.ext", "1.0.0")["sha256"]);
    // Installing sent events of its own, so later checks count from here.
    const int events_before = rig.events.count(kChangedEvent);

    // Not modified: nothing changes, nothing is sent.
    rig.run(ext_reg_refresh(rig.ctx(), rig.events));
    EXPECT_EQ(rig.events.count(kChangedEvent), events_before);
    // The latest request carries the tag of the held list, so an unchanged list costs only a 304.
    EXPECT_EQ(rig.fake.requests("/revocations").back().header("If-None-Match"), "\"r1\"");

    // A later list needs a later date, because one dated before the held list is refused.
    rig.clock.advance(std::chrono::seconds(10));
    rig.fake.set_revocations(rig.now(), json::array({{{"id", "test.ext"}, {"versions", {"1.0.0"}}, {"reason", "leaks keys"}}}));
    const json status = rig.run(ext_reg_refresh(rig.ctx(), rig.events));
    EXPECT_EQ(status["items"][0]["revoked"], "leaks keys");
    EXPECT_EQ(rig.events.count(kChangedEvent), events_before + 1);
    // The installed version is still in the library; loading itself is what refuses it, with the
    // list's reason in the code.
    EXPECT_EQ(failure_of([&] { ext_package_load(rig.lib.ext, rig.lib.v.vault, rig.lib.db, "test.ext"); }),
              "ext_err:revoked:leaks keys");

    // A refused list leaves the held one and records the failure.
    rig.fake.set_revocations(rig.now() - 100);
    EXPECT_EQ(rig.fails(ext_reg_refresh(rig.ctx(), rig.events)), "ext_err:reg_list_older");
    // The time of failure comes from the hand-moved clock, in seconds.
    EXPECT_EQ(rig.lib.query_text("SELECT v FROM ext_registry_state WHERE k='last_fail'"), std::to_string(rig.now()));

    // The loop's tick: the start flag makes the first tick fetch; a change of state is sent.
    rig.registry.start_flag = true;
    // Dated at the current time again, so the tick's fetch succeeds and the state becomes fresh.
    rig.fake.set_revocations(rig.now());
    rig.run(reg_refresh_tick(rig.ctx(), rig.events));
    EXPECT_FALSE(rig.registry.start_flag);
    EXPECT_EQ(rig.registry.held_state, "fresh");
    // Thirty days. No new list is published; age alone changes the state, and that change must be
    // announced.
    rig.clock.advance(std::chrono::seconds(2592000));
    const int before_tick = rig.events.count(kChangedEvent);
    rig.run(reg_refresh_tick(rig.ctx(), rig.events));
    EXPECT_EQ(rig.events.count(kChangedEvent), before_tick + 1);
}

TEST(RegistryUpdates, OnlyNewerReleasesOfCandidatesAreOffered) {
    RegistryRig rig;
    // With nothing installed there is nothing to ask about, so the empty answer comes without a
    // request.
    EXPECT_EQ(rig.run(ext_reg_updates(rig.ctx())), json::array());
    EXPECT_TRUE(rig.fake.requests("/updates").empty());
    rig.fake.set_revocations(rig.now());
    rig.publish("1.0.0", rig.lib.author);
    rig.install(rig.prepare("test.ext", "1.0.0")["sha256"]);
    // Turns on update checks for this id, which makes it a candidate; the keep-running choice is
    // left alone.
    ext_reg_set(rig.events, rig.lib.db, "test.ext", true, std::nullopt);
    // Four offers, of which one survives: the first equals the installed version, the second is a
    // pre-release and the third is for an id that is not installed.
    rig.fake.serve_json("/updates", json{{"updates", {{{"id", "test.ext"}, {"version", "1.0.0"}},
                                                       {{"id", "test.ext"}, {"version", "1.1.0-beta.1"}},
                                                       {{"id", "other.ext"}, {"version", "9.0.0"}},
                                                       {{"id", "test.ext"}, {"version", "1.2.0"}}}}}
                                            .dump());
    const json offered = rig.run(ext_reg_updates(rig.ctx()));
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0]["version"], "1.2.0");
    // Only the id and version of the candidate leave the machine.
    EXPECT_EQ(rig.fake.requests("/updates")[0].body, R"({"installed":[{"id":"test.ext","version":"1.0.0"}]})");
}

// Covers both halves: collecting packages from one library, then restoring them into another that
// starts empty.
TEST(RegistryBackups, PackagesTravelWithTheirAttestations) {
    RegistryRig rig;
    rig.fake.set_revocations(rig.now());
    const std::string reg_pkg = rig.publish("1.0.0", rig.lib.author, json::object(), "reg.ext");
    rig.install(rig.prepare("reg.ext", "1.0.0")["sha256"]);
    const std::string file_pkg = rig.lib.package("1.0.0", json::object(), {}, "file.ext");
    rig.lib.install(file_pkg);
    const std::string broken_pkg = rig.lib.package("1.0.0", json::object(), {}, "broken.ext");
    rig.lib.install(broken_pkg);
    // Spoils the stored package, so it cannot be opened. It is left out of the backup and must not
    // make the other two fail, hence two entries from three installs.
    core::write_atomic(rig.lib.blob_of("broken.ext"), std::string("not sealed"));

    const auto entries = ext_backup_entries(rig.lib.v.vault, rig.lib.db);
    ASSERT_EQ(entries.size(), 2u);
    // Entries are ordered by id, so in the listing 0 is the file package and 1 the registry
    // package. The restores below rely on that.
    EXPECT_EQ(entries[0].id, "file.ext");
    EXPECT_FALSE(entries[0].attestation);
    EXPECT_EQ(entries[1].id, "reg.ext");
    EXPECT_TRUE(entries[1].attestation);
    const json listing = ext_backup_listing(entries);

    // Into an empty library: the registry package restores without the trust switch.
    test::ExtLibrary fresh{rig.fake.keys()};
    // Starts without the any-source choice, so a package without an attestation is refused.
    fresh.trust(json::object());
    // A null attestation becomes an empty optional, since converting a json null to a string would
    // throw.
    auto restore = [&](const json& item) {
        return failure_of([&] {
            ext_backup_restore_one(fresh.store(), rig.fake.keys(), item["qelext"],
                                   item["attestation"].is_null() ? std::nullopt
                                                                 : std::optional<std::string>(item["attestation"]));
        });
    };
    EXPECT_EQ(restore(listing[0]), "ext_err:any_source_off");
    EXPECT_EQ(restore(listing[1]), "");
    EXPECT_EQ(fresh.query_text("SELECT source FROM extensions WHERE id='reg.ext'"), "ovik");
    // The attestation is restored with the package, so the copy counts as a registry install
    // again.
    EXPECT_EQ(fresh.count("SELECT COUNT(*) FROM ext_ovik WHERE id='reg.ext'"), 1);
    EXPECT_EQ(restore(listing[1]), "ext_err:exists");
    fresh.trust({{"anySource", true}});
    EXPECT_EQ(restore(listing[0]), "");
    // The URL-safe alphabet is refused. Without a '-' or '_' (the random key's bytes decide) the
    // text would also be standard base64, so one is put in.
    std::string url_text = core::base64url_encode(core::as_bytes(file_pkg));
    if (url_text.find_first_of("-_") == std::string::npos) url_text[url_text.size() / 2] = '-';
    EXPECT_EQ(restore({{"qelext", url_text}, {"attestation", nullptr}}), "ext_err:not_zip");
    json tampered = listing[1];
    // Only the attestation is replaced. The package is still good, so the refusal is about the
    // attestation's format.
    tampered["attestation"] = core::base64_encode(core::as_bytes(std::string("{}")));
    // Must come before the next restore, which would otherwise stop at "exists" and never reach
    // the attestation.
    ext_uninstall(fresh.db, "reg.ext", true);
    EXPECT_EQ(restore(tampered), "ext_err:reg_bad_format");
    fakes::SigningKey other;
    // The id is free again after the uninstall, yet another author's key is refused: the first key
    // stays known after its package is gone.
    const std::string foreign = fakes::signed_package(other, fakes::manifest_for(other, "reg.ext"));
    EXPECT_EQ(restore({{"qelext", core::base64_encode(core::as_bytes(foreign))}, {"attestation", nullptr}}),
              "ext_err:key_changed");
    EXPECT_EQ(reg_pkg.empty(), false);
}

TEST(RegistryChoices, KeepRunningChangesAreAnnouncedAndCheckUpdatesAloneIsNot) {
    RegistryRig rig;
    // The row is written directly, since only the switches matter here and the attestation content
    // plays no part.
    rig.lib.exec("CREATE TABLE IF NOT EXISTS ext_ovik (id TEXT PRIMARY KEY, version TEXT NOT NULL, attestation BLOB "
                 "NOT NULL,check_updates INTEGER NOT NULL DEFAULT 0, keep_running INTEGER NOT NULL DEFAULT 0);"
                 "INSERT INTO ext_ovik (id, version, attestation) VALUES ('a.ext', '1.0.0', x'00');");
    struct Case {
        std::optional<std::string> id;
        // An empty optional leaves that switch as it is; an empty id addresses the setting for all
        // extensions.
        std::optional<bool> check, keep;
        // A running total, because the cases share one database and one recorder. Reordering the
        // rows changes the expected values.
        int events;
        const char* state;  // check_updates, keep_running, keep_running_all
    } cases[] = {
        {std::nullopt, true, std::nullopt, 0, "0 0 <none>"},
        {std::nullopt, std::nullopt, true, 1, "0 0 1"},
        {"a.ext", true, std::nullopt, 1, "1 0 1"},
        {"a.ext", std::nullopt, false, 2, "1 0 1"},
        {"a.ext", false, true, 3, "0 1 1"},
        {"none.ext", true, true, 4, "0 1 1"},
    };
    // Keep-running changes raise the count by one each, even for none.ext, which has no row and so
    // changes no state. Check-updates alone leaves it as it was, and without an id it stores
    // nothing shown here.
    for (const auto& c : cases) {
        ext_reg_set(rig.events, rig.lib.db, c.id, c.check, c.keep);
        EXPECT_EQ(rig.events.count(kChangedEvent), c.events) << c.id.value_or("null");
        EXPECT_EQ(rig.lib.query_text("SELECT check_updates || ' ' || keep_running FROM ext_ovik") + " " +
                      rig.lib.query_text("SELECT v FROM ext_registry_state WHERE k='keep_running_all'"),
                  c.state);
    }
}

// Uses its own runtime instead of the rig, so that the test can shut it down while the refresh
// task is still running.
TEST(RegistryRefresh, TheLoopEndsWithTheRuntime) {
    test::ExtLibrary lib;
    core::Runtime rt{core::RuntimeOptions{.io_threads = 1, .blocking_threads = 1}};
    core::HttpEngine http{rt};
    // The .invalid ending never resolves, so the first fetch fails and the state becomes "never".
    Registry registry{rt, {"https://registry.invalid/api/extensions/v1", kSite, false}};
    test::RecordingShell events;
    rt.spawn("registry refresh", reg_refresh({rt, http, registry, lib.ext, lib.db, lib.v.vault}, events));
    // Polls for at most two seconds (200 times 10 ms) and stops as soon as the first tick has set
    // the state.
    for (int i = 0; i < 200 && !registry.held_state; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(registry.held_state, "never");  // the first tick ran at once
    EXPECT_EQ(rt.shutdown(), 0u);
}
