// The phone's library views over a real library: hidden folders, nesting, tags, paging, the
// query refusals and the recent chats.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "media/folder_tree.hpp"
#include "remote/views/library_views.hpp"
#include "remote/phone_rows.hpp"
#include "storage/card_library_fixture.hpp"

namespace ovik::test {
namespace {

using nlohmann::json;

json tagged(json doc, std::vector<std::string> tags) {
    doc["org"] = {{"tags", tags}};
    return doc;
}

class RemoteLibrary : public ::testing::Test {
protected:
    RemoteLibrary() {
        s->devices.push_back({"tok", "n", 1, 0, UINT64_MAX / 2, ""});
        const auto f = media::folder_create(lib.v.vault, lib.db, "F", std::nullopt, std::nullopt);
        const auto g = media::folder_create(lib.v.vault, lib.db, "G", f.id, std::nullopt);
        const auto h = media::folder_create(lib.v.vault, lib.db, "H", std::nullopt, std::nullopt);
        const auto hh = media::folder_create(lib.v.vault, lib.db, "HH", h.id, std::nullopt);
        media::folder_set_show_nested(lib.v.vault, lib.db, f.id, true);
        media::folder_set_hidden(lib.v.vault, lib.db, h.id, true);
        folder = f.id;
        hidden = h.id;
        lib.save(tagged(card("c1", "One"), {"b", "A"}), f.id);
        lib.clock.advance(std::chrono::seconds(1));
        lib.save(tagged(card("c2", "{{char}} Two"), {"c"}), g.id);
        lib.clock.advance(std::chrono::seconds(1));
        lib.save(card("c3", "Three"), h.id);
        lib.clock.advance(std::chrono::seconds(1));
        lib.save(card("c4", "Four"), hh.id);
        lib.clock.advance(std::chrono::seconds(1));
        lib.save(tagged(card("c5", "Five"), {"A", "\u00c9l", "\u00e9a"}));
    }
    ~RemoteLibrary() override { rt.shutdown(); }

    // GET `path` through the phone server's rows.
    remote::HttpReply call(const std::string& path, const std::string& query, const std::string& cookie = "tok") {
        core::HttpRequest r;
        r.method = "GET";
        r.path = path;
        r.query = query;
        r.headers.emplace_back("cookie", "zc_device=" + cookie);
        return rows.ask(std::move(r));
    }
    std::string ids(const json& cards) {
        std::string out;
        for (const auto& c : cards) out += c["id"].get<std::string>() + " ";
        return out;
    }

    core::Runtime rt{core::RuntimeOptions{1, 2}};
    CardShelf lib;
    std::shared_ptr<remote::RemoteShared> s = std::make_shared<remote::RemoteShared>(remote::RemoteEnv{});
    std::string folder, hidden;
    PhoneRows rows{rt, [this] {
                       auto state = std::make_shared<remote::RouterState>();
                       state->shared = s;
                       state->db = &lib.db;
                       return state;
                   }()};
};

TEST_F(RemoteLibrary, ViewsFilterNestTagAndPage) {
    struct Case {
        std::string query;
        std::string cards, nested;
        std::size_t total;
    };
    const Case cases[] = {
        {"", "c5 c2 c1 ", "", 3},
        {"limit=0", "c5 ", "", 3},
        {"offset=3", "", "", 3},
        {"limit=500&offset=1", "c2 c1 ", "", 3},
        {"tag=A", "c5 c1 ", "", 2},
        {"tag=", "c5 c2 c1 ", "", 3},
        {"query=t", "c2 ", "", 1},
        {"folder=" + folder, "c1 ", "c2 ", 1},
        {"folder=" + folder + "&tag=c", "", "c2 ", 0},
        {"folder=" + hidden, "c3 ", "", 1},
        {"folder=nothing", "", "", 0},
    };
    for (const auto& c : cases) {
        const auto r = call("/api/library", c.query);
        ASSERT_EQ(r.status, 200u) << c.query << r.body;
        const auto j = json::parse(r.body);
        EXPECT_EQ(ids(j["cards"]), c.cards) << c.query;
        EXPECT_EQ(ids(j["nested"]), c.nested) << c.query;
        EXPECT_EQ(j["total"], c.total) << c.query;
    }
    const auto all = json::parse(call("/api/library", "tag=A").body);
    // Sorted by the Unicode lower-case form: "\u00e9a" before "\u00c9l".
    EXPECT_EQ(all["tags"], json({"A", "b", "c", "\u00e9a", "\u00c9l"}));
    EXPECT_EQ(all["cards"][0], json::parse(R"({"id":"c5","name":"Five","tags":["A","\u00c9l","\u00e9a"],"folder_id":null,"vode_count":0,)"
                                           R"("last_vode_at":null,"favorite":false,"has_image":false})"));
    EXPECT_EQ(json::parse(call("/api/library", "folder=" + folder).body)["tags"], json({"A", "b", "c"}));
}

TEST_F(RemoteLibrary, QueriesAreCheckedBeforeTheSession) {
    struct Case {
        std::string query;
        unsigned status;
    };
    for (const Case& c : {Case{"limit=1&limit=2", 400}, Case{"limit=-1", 400}, Case{"offset=x", 400}, Case{"other=1&other=2", 200}}) {
        EXPECT_EQ(call("/api/library", c.query, "nobody").status, c.status == 200 ? 401u : c.status) << c.query;
    }
    EXPECT_EQ(call("/api/chats", "", "nobody").status, 400u);
    EXPECT_EQ(call("/api/chats", "card=none").body, "[]");
    EXPECT_EQ(call("/api/folders", "", "nobody").body, R"({"error":"locked"})");
    EXPECT_EQ(json::parse(call("/api/folders", "").body).size(), 4u);
    EXPECT_EQ(call("/api/recent", "").body, "[]");
}

}  // namespace
}  // namespace ovik::test
