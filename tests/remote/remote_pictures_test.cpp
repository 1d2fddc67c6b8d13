// The phone's pictures over a real library: stored pictures and their fallbacks, card art with
// its stored type, the cache rule, and the refusals that come before the session.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <filesystem>

#include "core/atomic_write.hpp"
#include "media/placeholder.hpp"
#include "remote/views/pictures.hpp"
#include "remote/phone_rows.hpp"
#include "storage/card_library_fixture.hpp"

namespace ovik::test {
namespace {

const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";

class RemotePictures : public ::testing::Test {
protected:
    RemotePictures() {
        s->devices.push_back({"tok", "n", 1, 0, UINT64_MAX / 2, ""});
        std::filesystem::create_directories(lib.images_folder());
        lib.save(card("c1", "One"));
        lib.save(card("c2", "Two"));
        lib.exec("UPDATE cards SET image='image/apng' WHERE id='c1'; UPDATE cards SET image=NULL WHERE id='c2'");
        put("pic", kPng);
        put("c1", "GIF89a-ish");
    }
    ~RemotePictures() override { rt.shutdown(); }

    void put(const std::string& key, const std::string& bytes) {
        const std::vector<std::uint8_t> b(bytes.begin(), bytes.end());
        core::write_atomic(lib.images_folder() + "/" + key + ".img", std::span<const std::uint8_t>(b));
    }
    // GET `path` through the phone server's rows.
    remote::HttpReply call(const std::string& path, const std::string& query, const std::string& cookie = "tok") {
        core::HttpRequest r;
        r.method = "GET";
        r.path = path;
        r.query = query;
        r.headers.emplace_back("cookie", "zc_device=" + cookie);
        return rows.ask(std::move(r));
    }
    static std::string header(const remote::HttpReply& r, const std::string& name) {
        for (const auto& [n, v] : r.headers)
            if (n == name) return v;
        return "<none>";
    }

    core::Runtime rt{core::RuntimeOptions{1, 2}};
    CardShelf lib;
    std::shared_ptr<remote::RemoteShared> s = std::make_shared<remote::RemoteShared>(remote::RemoteEnv{&shell_events, &lib.v.vault});
    struct : ipc::EventSink {
        void emit(const std::string&, const ipc::EventPayload&) override {}
        void emit_to(const std::string&, const std::string&, const ipc::EventPayload&) override {}
    } shell_events;
    PhoneRows rows{rt, [this] {
                       auto state = std::make_shared<remote::RouterState>();
                       state->shared = s;
                       state->pictures = {&lib.images, &lib.db};
                       return state;
                   }()};
};

TEST_F(RemotePictures, StoredPicturesAndTheirFallbacks) {
    const std::string art(media::placeholder_picture().begin(), media::placeholder_picture().end());
    const std::string hour = "private, max-age=3600";
    const std::tuple<std::string, std::string, unsigned, std::string, std::string, std::string> cases[] = {
        {"/api/img/pic", "thumb=true&v=3", 200, "image/png", hour, kPng},
        {"/api/img/p%69c", "anim=1", 200, "image/png", hour, kPng},
        {"/api/img/nothing", "", 200, "image/webp", "no-store", art},
        {"/api/img/theme_bg_x", "", 404, "<none>", "no-store", ""},
        {"/api/image", "key=pic", 200, "image/png", hour, kPng},
        {"/api/image", "key=nothing", 404, "<none>", "no-store, private", ""},
        {"/api/avatar", "card=c1", 200, "image/apng", hour, "GIF89a-ish"},
        {"/api/avatar", "card=c2", 404, "<none>", "no-store, private", ""},
        {"/api/avatar", "card=zz", 404, "<none>", "no-store, private", ""},
    };
    for (const auto& [path, query, status, type, cache, body] : cases) {
        const auto r = call(path, query);
        EXPECT_EQ(r.status, status) << path << "?" << query;
        EXPECT_EQ(header(r, "content-type"), type) << path << "?" << query;
        EXPECT_EQ(header(r, "cache-control"), cache) << path << "?" << query;
        EXPECT_EQ(r.body, body) << path << "?" << query;
    }
    s->cache_avatars = true;
    EXPECT_EQ(header(call("/api/image", "key=pic"), "cache-control"), "private, max-age=259200");
}

TEST_F(RemotePictures, RefusalsComeBeforeTheSessionAndLockedDevicesGetNoPlaceholder) {
    const std::tuple<std::string, std::string, std::string, unsigned> cases[] = {
        {"/api/image", "", "", 400},
        {"/api/avatar", "card=a&card=b", "", 400},
        {"/api/img/%ff", "", "", 400},
        {"/api/img/%4", "", "tok", 400},
        {"/api/img/nothing", "", "old", 401},
        {"/api/image", "key=pic", "old", 401},
        {"/api/avatar", "card=c1", "", 401},
    };
    for (const auto& [path, query, cookie, status] : cases) {
        const auto r = call(path, query, cookie);
        EXPECT_EQ(r.status, status) << path << "?" << query;
        if (status == 401) {
            EXPECT_EQ(r.body, R"({"error":"locked"})");
        }
    }
}

TEST(RemotePictureRules, PathSegments) {
    EXPECT_EQ(remote::path_segment_decode("a%2Fb%20c"), "a/b c");
    EXPECT_EQ(remote::path_segment_decode("%C3%A9"), "\xC3\xA9");
    for (const char* bad : {"%", "%4", "%zz", "%C3"}) EXPECT_EQ(remote::path_segment_decode(bad), std::nullopt) << bad;
}

}  // namespace
}  // namespace ovik::test
