// Provider streams on the HTTP engine: many at once cost no thread of their own and leave the
// runtime free for other requests; an aborted stream, by its id or by the program closing,
// frees its transfer at once and sends nothing more.
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <future>

#include "fakes/openai_server.hpp"
#include "models/fetch_support.hpp"
#include "models/native_fetch.hpp"
#include "support/http_loop.hpp"

namespace ovik::models {
namespace {

using namespace std::chrono_literals;

// Threads of this process other than the fake server's.
std::size_t own_threads() {
    std::size_t n = 0;
    DIR* dir = ::opendir("/proc/self/task");
    while (dirent* e = dir ? ::readdir(dir) : nullptr) {
        if (e->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        if (name != fakes::kFakeThreadName) ++n;
    }
    if (dir) ::closedir(dir);
    return n;
}

bool eventually(const std::function<bool()>& pred) {
    for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(10ms);
    return pred();
}

class NativeFetchLoad : public ::testing::Test {
protected:
    test::HttpLoop loop;
    NativeFetchRegistry registry;
    fakes::OpenAiServer server;
    test::VaultDb store;

    void SetUp() override { store.set("providers", test::one_provider(server.base_url())); }

    static NativeFetchReq chat_req(const std::string& url) {
        NativeFetchReq r;
        r.url = url;
        r.headers = {{"Authorization", "Bearer sk-test"}, {"Content-Type", "application/json"}};
        r.body = R"({"model":"fake-model","stream":true})";
        return r;
    }

    // Starts the command as the dispatcher would (tracked by the runtime); the future is
    // ready once it has ended.
    std::future<void> start(const std::string& id, NativeFetchReq req, const std::shared_ptr<test::RecordingChannel>& page) {
        auto done = std::make_shared<std::promise<void>>();
        auto result = done->get_future();
        auto body = provider_fetch_native(loop.rt, loop.http, registry, store.vault, store.db, id, std::move(req),
                                          page->channel(page));
        auto task = [](core::Task<void> body, std::shared_ptr<std::promise<void>> done) -> core::Task<void> {
            try {
                co_await std::move(body);
                done->set_value();
            } catch (...) {
                done->set_exception(std::current_exception());
            }
        }(std::move(body), done);
        loop.rt.spawn("provider stream", std::move(task));
        return result;
    }
};

TEST_F(NativeFetchLoad, TwoHundredStreamsHoldNoThreadAndAnotherRequestIsAnswered) {
    constexpr int kStreams = 200;
    server.set_plan({.events = 3, .hold_after = 1});
    // Threads other parts of the process keep for good (a D-Bus worker, say) count here too.
    const std::size_t before = own_threads();
    std::vector<std::shared_ptr<test::RecordingChannel>> pages;
    std::vector<std::future<void>> ends;
    for (int i = 0; i < kStreams; ++i) {
        pages.push_back(test::recording_channel());
        ends.push_back(start("s" + std::to_string(i), chat_req(server.base_url() + "/chat/completions"), pages.back()));
    }
    for (auto& page : pages) ASSERT_TRUE(page->wait_until([](const auto& m) { return m.size() >= 2; }));
    EXPECT_EQ(loop.http.live_transfers(), static_cast<std::size_t>(kStreams));
    // The runtime's fixed threads and this test's own: none per stream.
    EXPECT_LE(own_threads(), before);

    auto other = test::recording_channel();
    auto models = chat_req(server.base_url() + "/models");
    models.method = "GET";
    loop.run(provider_fetch_native(loop.rt, loop.http, registry, store.vault, store.db, "other", std::move(models),
                                   other->channel(other)));
    EXPECT_EQ(other->kinds().front(), "head");
    EXPECT_EQ(other->kinds().back(), "end");
    EXPECT_EQ(other->messages().front()["status"], 200);

    server.release();
    for (auto& end : ends) ASSERT_EQ(end.wait_for(20s), std::future_status::ready);
    for (auto& page : pages) {
        EXPECT_EQ(page->kinds().back(), "end");
        EXPECT_EQ(page->body(), fakes::OpenAiServer::stream_body(3));
    }
    EXPECT_TRUE(eventually([&] { return loop.http.live_transfers() == 0; }));
}

TEST_F(NativeFetchLoad, AnAbortedStreamFreesItsTransferAndSendsNothingMore) {
    enum class How { ById, RootStop };
    for (How how : {How::ById, How::RootStop}) {
        server.set_plan({.events = 5, .hold_after = 1});
        auto page = test::recording_channel();
        auto end = start("abort-me", chat_req(server.base_url() + "/chat/completions"), page);
        ASSERT_TRUE(page->wait_until([](const auto& m) { return m.size() >= 2; }));
        EXPECT_EQ(loop.http.live_transfers(), 1u);

        if (how == How::ById) {
            provider_fetch_native_abort(registry, "abort-me");
            ASSERT_EQ(end.wait_for(5s), std::future_status::ready);
            EXPECT_TRUE(eventually([&] { return loop.http.live_transfers() == 0; }));
        } else {
            EXPECT_EQ(loop.rt.shutdown(), 0u);  // the stream ended within the drain
            ASSERT_EQ(end.wait_for(0s), std::future_status::ready);
            EXPECT_EQ(loop.http.live_transfers(), 0u);
        }
        end.get();
        EXPECT_FALSE(registry.contains("abort-me"));

        // The server may go on: the page hears nothing of it.
        server.release();
        const auto sent = server.wait_stream_end(5s);
        ASSERT_TRUE(sent);
        EXPECT_LT(*sent, 5);
        EXPECT_EQ(page->kinds(), (std::vector<std::string>{"head", "data"}));
    }
}

}  // namespace
}  // namespace ovik::models
