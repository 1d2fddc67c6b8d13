// What the content saves publish on the change feed: one change per committed save, with its
// kind and id, delivered on the subscriber's own executor once the row is in the database, and
// nothing for a save that fails.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core/runtime.hpp"
#include "media/image_commands.hpp"
#include "storage/card_library_fixture.hpp"
#include "storage/card_tags.hpp"
#include "storage/vode_delta.hpp"
#include "storage/vode_save.hpp"

namespace ovik {
namespace {

using core::ChangeKind;
using core::LibraryChange;
using test::card;
using Json = nlohmann::json;

const std::string kChat = R"({"id":"v1","card_id":"c1","title":"Hi","messages":[]})";

// A change as the subscriber saw it: what arrived, on which thread, and the row it read then.
struct Seen {
    LibraryChange change;
    std::thread::id thread;
    std::optional<std::string> row;
};

// The row a change names, read by the subscriber when the change arrives.
std::optional<std::string> row_of(db::Db& db, const LibraryChange& c) {
    const char* sql = nullptr;
    switch (c.kind) {
        case ChangeKind::Card: sql = "SELECT name FROM cards WHERE id=?1"; break;
        case ChangeKind::Tags: sql = "SELECT tags FROM cards WHERE id=?1"; break;
        case ChangeKind::Chat: sql = "SELECT title || ' ' || msg_count FROM chats WHERE id=?1"; break;
        default: return std::nullopt;
    }
    auto conn = db.lock();
    auto stmt = conn->prepare(sql);
    stmt.bind_all(c.id);
    if (!stmt.step()) return std::nullopt;
    return stmt.get_text(0);
}

// A fresh library whose feed has one recording subscriber on a strand of the runtime's blocking
// pool (in order, and off the I/O loop since it takes the Db lock).
struct Watched {
    test::CardShelf s;
    boost::asio::strand<core::BlockingExecutor> strand;
    std::mutex mutex;
    std::vector<Seen> seen;
    core::ChangeFeed::Subscription sub;

    explicit Watched(core::Runtime& rt) : strand(boost::asio::make_strand(rt.blocking_executor())) {}
    ~Watched() {
        sub.reset();
        delivered();  // nothing of ours still running when the library goes
    }

    void subscribe() {
        sub = s.feed.subscribe(strand, [this](const LibraryChange& c) {
            Seen one{c, std::this_thread::get_id(), row_of(s.db, c)};
            std::lock_guard lock(mutex);
            seen.push_back(std::move(one));
        });
    }
    // Everything published so far, once the subscriber has run it.
    std::vector<Seen> delivered() {
        std::promise<void> done;
        boost::asio::post(strand, [&] { done.set_value(); });
        EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        std::lock_guard lock(mutex);
        return seen;
    }

    void card_saved(const std::string& name = "Ann") { s.save(card("c1", name)); }
    void chat_saved() { storage::vode_save(s.root, s.v.vault, s.db, s.feed, kChat); }
    std::int64_t tag_added() { return storage::cards_add_tags(s.v.vault, s.db, s.feed, {"c1"}, {"new"}); }
};

struct SaveChanges : ::testing::Test {
    core::Runtime rt{{.io_threads = 1, .blocking_threads = 2}};
};

using Step = std::function<void(Watched&)>;

TEST_F(SaveChanges, EachSavePublishesOneChangeAfterItsRow) {
    struct Case {
        const char* name;
        Step before;
        Step save;
        LibraryChange want;
        std::optional<std::string> row;  // as the subscriber read it
    };
    const Step with_card = [](Watched& w) { w.card_saved(); };
    const Step with_chat = [](Watched& w) {
        w.card_saved();
        w.chat_saved();
    };
    const std::vector<Case> cases = {
        {"card save", {}, [](Watched& w) { w.card_saved(); }, {ChangeKind::Card, "c1"}, "Ann"},
        {"card save over an older one", with_card, [](Watched& w) { w.card_saved("Bea"); }, {ChangeKind::Card, "c1"},
         "Bea"},
        {"card save with its art",  // the art is one file of the card's save, not a change of its own
         {},
         [](Watched& w) {
             Json doc = card("c1", "Art");
             doc["data"]["assets"] = {{{"type", "icon"}, {"uri", "data:image/png;base64,aGk="}}};
             w.s.save(doc);
         },
         {ChangeKind::Card, "c1"},
         "Art"},
        {"tag edit", with_card, [](Watched& w) { EXPECT_EQ(w.tag_added(), 1); }, {ChangeKind::Tags, "c1"}, "new"},
        {"chat save", with_card, [](Watched& w) { w.chat_saved(); }, {ChangeKind::Chat, "v1"}, "Hi 0"},
        {"chat delta save", with_chat,
         [](Watched& w) {
             storage::vode_save_delta(w.s.root, w.s.v.vault, w.s.db, w.s.feed, "v1", storage::vode_hash(kChat),
                                      R"({"id":"v1","card_id":"c1","title":"Hi"})", 0, 0, {R"({"role":"user"})"}, 1);
         },
         {ChangeKind::Chat, "v1"}, "Hi 1"},
        {"picture", {},
         [](Watched& w) {
             media::image_set(w.s.images, w.s.v.vault, w.s.feed, "asset_1", "data:image/png;base64,aGk=", true);
         },
         {ChangeKind::Image, "asset_1"}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Watched w(rt);
        if (c.before) c.before(w);
        w.subscribe();
        c.save(w);
        const auto seen = w.delivered();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].change, c.want);
        EXPECT_EQ(seen[0].change.origin, core::ChangeOrigin::Local);
        EXPECT_NE(seen[0].thread, std::this_thread::get_id());  // posted, not called under the save
        EXPECT_EQ(seen[0].row, c.row);
    }
}

TEST_F(SaveChanges, ASaveThatFailsPublishesNothing) {
    struct Case {
        const char* name;
        Step before;
        Step save;  // fails, or skips what it cannot write
    };
    // Makes the index row's write fail once the files are in place.
    const auto refuse = [](const char* op) {
        return [op](Watched& w) {
            w.card_saved();
            w.s.exec(std::string("CREATE TRIGGER refuse BEFORE ") + op +
                     " ON cards BEGIN SELECT RAISE(ABORT, 'refused'); END");
        };
    };
    const std::vector<Case> cases = {
        {"card save, vault locked", [](Watched& w) { w.s.lock_vault(); },
         [](Watched& w) { EXPECT_ANY_THROW(w.card_saved()); }},
        {"card save, row refused after the blob is written",
         [&](Watched& w) {
             refuse("INSERT")(w);
             w.s.exec("DELETE FROM cards");
         },
         [](Watched& w) { EXPECT_ANY_THROW(w.card_saved()); }},
        {"tag edit, row refused", refuse("UPDATE"), [](Watched& w) { EXPECT_ANY_THROW(w.tag_added()); }},
        {"tag edit, vault locked", [](Watched& w) { w.card_saved(); w.s.lock_vault(); },
         [](Watched& w) { EXPECT_EQ(w.tag_added(), 0); }},
        {"chat save, no such card", {}, [](Watched& w) { EXPECT_ANY_THROW(w.chat_saved()); }},
        {"chat delta save, stale base", [](Watched& w) { w.card_saved(); w.chat_saved(); },
         [](Watched& w) {
             EXPECT_ANY_THROW(storage::vode_save_delta(w.s.root, w.s.v.vault, w.s.db, w.s.feed, "v1", "stale", "{}", 0,
                                                       0, {}, 0));
         }},
        {"picture, vault locked", [](Watched& w) { w.s.lock_vault(); },
         [](Watched& w) {
             EXPECT_ANY_THROW(
                 media::image_set(w.s.images, w.s.v.vault, w.s.feed, "asset_1", "data:x;base64,aGk=", true));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Watched w(rt);
        if (c.before) c.before(w);
        w.subscribe();
        c.save(w);
        EXPECT_TRUE(w.delivered().empty());
    }
}

TEST_F(SaveChanges, AThrowingSubscriberDoesNotAffectTheSaveOrTheOthers) {
    Watched w(rt);
    auto failing = w.s.feed.subscribe(rt.blocking_executor(), [](const LibraryChange&) {
        throw std::runtime_error("subscriber failed");
    });
    w.subscribe();
    const auto row = w.s.save(card("c1", "Ann"));
    EXPECT_EQ(row.id, "c1");
    EXPECT_EQ(w.s.count("SELECT COUNT(*) FROM cards WHERE id='c1'"), 1);
    w.card_saved("Bea");  // and the next save too
    const auto seen = w.delivered();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].row, "Ann");
    EXPECT_EQ(seen[1].row, "Bea");
}

}  // namespace
}  // namespace ovik
