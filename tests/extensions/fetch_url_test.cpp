// Installing from a link: the download through the public fetch guard into the private
// download folder, with the guard's policy handed in so a loopback fake can stand in.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "extensions/fetch_url.hpp"
#include "extensions/ext_fixture.hpp"
#include "fakes/http_server.hpp"
#include "support/error_of.hpp"
#include "support/http_loop.hpp"

using namespace ovik;
using namespace ovik::extensions;
using test::failure_of;

namespace {

// Each test downloads from a loopback server through ext_fetch_url and compares either the
// returned path or the text of the failure. A Rig joins the extension library, the HTTP loop, the
// server and a temporary runtime folder; fetch runs one download to its end on the loop, and fails
// wraps fetch to return the refusal's text. The library starts with its trust switches on, and the
// refusals rely on that until the last one clears them.
struct Rig {
    test::ExtLibrary lib;
    test::HttpLoop loop;
    fakes::HttpServer server;
    test::TempFolder runtime_dir;

    // Loopback counts as public here; plain http reaches the fake.
    FetchUrlPolicy open_policy() {
        models::GuardPolicy p;
        p.is_special = [](const models::IpAddr&) { return false; };
        // The false lets plain http through. The folder is only named here, not created.
        return {models::PublicFetchGuard(p), false, std::filesystem::path(runtime_dir.path()) / "vode.qel.desktop" / "ext-downloads"};
    }
    std::string fetch(const std::string& url, FetchUrlPolicy policy) {
        return loop.run(ext_fetch_url(loop.http, lib.v.vault, lib.db, url, std::move(policy)));
    }
    // The policy is moved inside the lambda, which is therefore good for one run.
    std::string fails(const std::string& url, FetchUrlPolicy policy) {
        return failure_of([&] { fetch(url, std::move(policy)); });
    }
    // The handler keeps its own copies of body and status, because it runs after serve has
    // returned.
    void serve(const std::string& path, std::string body, unsigned status = 200) {
        server.route("GET", path, [body, status](const fakes::ReceivedRequest&, fakes::HttpReply& r) { r.respond(status, body); });
    }
};

// lstat reads the entry itself and not what a link points to, so a symlink left in place fails the
// S_ISREG check.
mode_t mode_of(const std::string& path) {
    struct stat st {};
    ::lstat(path.c_str(), &st);
    return st.st_mode;
}

}  // namespace

TEST(FetchUrl, RefusalsComeInTheirOrder) {
    Rig rig;
    rig.serve("/missing", "", 404);
    // 2097153 is one byte over 2 MiB; the next test downloads exactly 2097152 bytes, so the limit
    // itself is still allowed.
    rig.serve("/big", std::string(2097153, 'x'));
    rig.server.route("GET", "/big-unsized", [](const fakes::ReceivedRequest&, fakes::HttpReply& r) {
        r.start(200);
        r.write(std::string(2097153, 'x'));
    });
    EXPECT_EQ(rig.fails("no url at all", rig.open_policy()), "ext_err:net_bad_url");
    EXPECT_EQ(rig.fails(rig.server.url("/missing"), rig.open_policy()), "ext_err:fetch_failed:404 Not Found");
    EXPECT_EQ(rig.fails(rig.server.url("/big"), rig.open_policy()), "ext_err:too_large");
    EXPECT_EQ(rig.fails(rig.server.url("/big-unsized"), rig.open_policy()), "ext_err:too_large");
    // The program's own policy: https only, and this machine is not public.
    const auto before = rig.server.requests().size();
    EXPECT_EQ(rig.fails(rig.server.url("/pkg"), {}), "ext_err:net_https_only");
    EXPECT_EQ(rig.fails("foo://example.com/x.qelext", {}), "ext_err:net_https_only");
    EXPECT_EQ(rig.server.requests().size(), before);
    FetchUrlPolicy guarded = rig.open_policy();
    // Plain http stays allowed and only the guard is the default one, so this refusal comes from
    // the address and not from the https rule.
    guarded.guard = models::PublicFetchGuard();
    EXPECT_EQ(rig.fails(rig.server.url("/pkg"), guarded).rfind("ext_err:fetch_failed:", 0), 0u);
    EXPECT_EQ(rig.server.requests().size(), before);
    rig.lib.trust(nlohmann::json::object());
    // The same text gave net_bad_url at the top; with the switches cleared the trust check answers
    // first.
    EXPECT_EQ(rig.fails("no url at all", rig.open_policy()), "ext_err:any_source_off");
}

TEST(FetchUrl, SavesIntoThePrivateFolderUnderItsDigestAndFollowsNoPlantedLink) {
    Rig rig;
    const std::string body = std::string(2097152, 'p');
    rig.serve("/pkg", body);
    const auto policy = rig.open_policy();
    // The name comes from the body's digest, so the test knows the path beforehand and can plant a
    // link exactly there.
    const std::string target = (policy.folder / ("qelchat-ext-" + fakes::sha256_hex_of(body) + ".qelext")).string();
    // Someone got there first with a link to a file of the user's.
    std::filesystem::create_directories(policy.folder);
    const std::string victim = rig.runtime_dir / "victim";
    std::ofstream(victim) << "keep me";
    std::filesystem::create_symlink(victim, target);

    // The spaces around the address are dropped.
    EXPECT_EQ(rig.fetch("  " + rig.server.url("/pkg") + " ", policy), target);
    EXPECT_TRUE(S_ISREG(mode_of(target)));
    EXPECT_EQ(mode_of(target) & 0777, 0600u);
    // The test made this folder itself with the rights the umask leaves, so the fetch also has to
    // narrow a folder that already exists.
    EXPECT_EQ(mode_of(policy.folder.string()) & 0777, 0700u);
    std::ifstream in(victim);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), "keep me");
    // The same bytes land on the same path again; a file already there is no error.
    EXPECT_EQ(rig.fetch(rig.server.url("/pkg"), policy), target);

    // A folder of another kind in its place is refused.
    const auto other = std::filesystem::path(rig.runtime_dir.path()) / "elsewhere";
    std::filesystem::create_directories(other);
    // Only the folder differs from the policy that just worked.
    FetchUrlPolicy planted = policy;
    planted.folder = std::filesystem::path(rig.runtime_dir.path()) / "vode.qel.desktop" / "linked";
    // The link leads to a real directory of the same user, so it is refused for being a link.
    std::filesystem::create_directory_symlink(other, planted.folder);
    EXPECT_NE(rig.fails(rig.server.url("/pkg"), planted).find("is not a folder of this user"), std::string::npos);
}
