/*
 * Drives a HeadlessShell over real connections, as web views on /ipc, as the desktop side on
 * /platform and by plain HTTP for schemes. The fixture starts the shell, lets run() wait on a
 * thread of its own and routes each invoke to handle(), which answers on the loop, from a worker,
 * or leaves the answer to the test. What the handlers collect for the test is handed over under
 * one mutex, with a condition variable to wait on. Handlers are set before start(), and teardown
 * finishes the workers before the loop and the shell go. The last tests build their own shells to
 * check when run() returns, how a port is chosen and what start() prints.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "ipc/dispatcher.hpp"
#include "platform/headless_shell.hpp"
#include "support/bridge_client.hpp"

using namespace ovik;
using namespace std::chrono_literals;
using ovik::platform::HeadlessOptions;
using ovik::platform::HeadlessShell;
using ovik::platform::SchemeRequest;
using ovik::platform::SchemeResponder;
using ovik::platform::SchemeResponse;
using ovik::platform::WindowEvent;
using ovik::test::BridgeClient;
using ovik::test::BridgeRefused;
using ovik::test::Json;

namespace {

// mkdtemp writes the generated name over the X's in place, which is why the pattern is a mutable
// string and is returned afterwards as the path.
std::filesystem::path make_temp_dir() {
    std::string pattern = ::testing::TempDir() + "shell-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return pattern;
}

// A file that cannot be opened reads as an empty string, so a comparison with the expected text
// fails rather than throws.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A shell serving on a runtime's loop, its run() waiting on a thread of the test's, with a few
// test commands (the handler is called on the loop):
//   echo_args        resolves its arguments
//   where_am_i       the calling window and whether it runs on the loop
//   fail_please      rejects with a fixed text
//   throw_please     the handler itself throws
//   raw_reverse      takes raw bytes, answers them reversed as raw bytes
//   stream_three     on a worker: three channel messages on `onEvent`, then resolves
//   emit_all / emit_to   raise events
//   hold             keeps its responder for the test to answer later
struct ShellTest : ::testing::Test {
    std::filesystem::path dir = make_temp_dir();
    // Declared before the shell that refers to it, so it is also destroyed after it.
    core::Runtime runtime{{.io_threads = 2, .blocking_threads = 4}};
    std::unique_ptr<HeadlessShell> shell;
    std::thread loop;
    // Stays -1 until run() has returned and its exit code is stored.
    std::atomic<int> status{-1};
    boost::asio::thread_pool workers{2};

    // Guards the members below; the handlers fill them on other threads than the one the test
    // reads them from.
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<WindowEvent> window_events;
    // Filled by the "hold" command. Keeping the responder keeps the call open after handle() has
    // returned.
    std::shared_ptr<ipc::Responder> held;
    std::shared_ptr<ipc::ChannelSink> held_channels;
    std::optional<ipc::RawBytes> last_raw;

    void SetUp() override {
        HeadlessOptions options;
        // Neither folder under the fresh temporary one exists yet, so the shell has to create
        // them, and their permissions are its doing.
        options.bridge_file = dir / "data" / "vode.qel.desktop" / "bridge.json";
        options.scheme_workers = 2;
        shell = std::make_unique<HeadlessShell>(options, runtime);
        shell->set_invoke_handler([this](ipc::Invocation inv) { return handle(std::move(inv)); });
        shell->set_window_event_handler([this](const WindowEvent& ev) {
            std::lock_guard lock(mutex);
            window_events.push_back(ev);
            cv.notify_all();
        });
        // start() comes before the loop thread, so port() and token() can be used as soon as SetUp
        // returns, whether or not run() has been entered.
        shell->start();
        shell->create_window({"main", "Qel Vevu", "index.html", 1100, 740, false, {}, {}, {720, 480}});
        loop = std::thread([this] { status = shell->run(); });
    }

    void TearDown() override {
        // Work posted by stream_three uses the shell, so it has to finish first. exit() must come
        // before loop.join(), which would otherwise wait for ever, and the held answers are let go
        // while the shell still exists.
        workers.join();
        shell->exit(0);
        loop.join();
        held.reset();
        held_channels.reset();
        shell.reset();
        std::filesystem::remove_all(dir);
    }

    // False means the command is unknown and becomes the "not found" rejection; a command that
    // rejects still returns true, because it has answered. An exception thrown here reaches the
    // page as a rejection with its text.
    bool handle(ipc::Invocation inv) {
        // A copy, not a reference into inv, so it stays valid when stream_three moves inv away.
        // For a raw bytes payload it is null.
        const Json args = std::holds_alternative<Json>(inv.payload) ? std::get<Json>(inv.payload) : Json();
        if (inv.cmd == "echo_args") {
            inv.responder->resolve(args);
        } else if (inv.cmd == "where_am_i") {
            inv.responder->resolve(Json{{"label", inv.window.label}, {"on_loop", shell->on_loop_thread()}});
        } else if (inv.cmd == "fail_please") {
            inv.responder->reject("vault is locked");
        } else if (inv.cmd == "throw_please") {
            throw std::runtime_error("handler blew up");
        } else if (inv.cmd == "raw_reverse") {
            auto* raw = std::get_if<ipc::RawBytes>(&inv.payload);
            if (raw == nullptr) {
                inv.responder->reject("Expected the image bytes.");
                return true;
            }
            {
                std::lock_guard lock(mutex);
                last_raw = *raw;
            }
            inv.responder->resolve_bytes({raw->bytes.rbegin(), raw->bytes.rend()});
        } else if (inv.cmd == "stream_three") {
            // The invocation moves into the task, which keeps its responder and channel sink alive
            // after handle() has returned on the loop.
            boost::asio::post(workers, [this, inv = std::move(inv), args] {
                // A page passes a channel as an object with its number, such as {"__channel": 7};
                // messages are sent under that number through the sink of the calling connection.
                ipc::Channel channel(args["onEvent"]["__channel"].get<std::uint64_t>(), inv.channels);
                for (int i = 0; i < 3; ++i) channel.send(Json{{"step", i}});
                inv.responder->resolve(Json{{"done", true}, {"on_loop", shell->on_loop_thread()}});
            });
        } else if (inv.cmd == "emit_all") {
            // The event is raised before the command resolves, so a caller that has its answer
            // knows the event is already on its way.
            shell->emit(args["name"], ipc::EventPayload(args["payload"]));
            inv.responder->resolve(nullptr);
        } else if (inv.cmd == "emit_to") {
            shell->emit_to(args["label"], args["name"], ipc::EventPayload(args["payload"]));
            inv.responder->resolve(nullptr);
        } else if (inv.cmd == "hold") {
            // Nothing is answered here; the waiting test is woken and takes over the responder.
            std::lock_guard lock(mutex);
            held = inv.responder;
            held_channels = inv.channels;
            cv.notify_all();
        } else {
            return false;
        }
        return true;
    }

    // Waits for at least n events and returns a copy made under the lock; more may have arrived,
    // so callers that need an exact count check the size themselves.
    std::vector<WindowEvent> wait_window_events(std::size_t n) {
        std::unique_lock lock(mutex);
        if (!cv.wait_for(lock, 10s, [&] { return window_events.size() >= n; }))
            throw std::runtime_error("window events did not arrive");
        return window_events;
    }

    // Several pages may share one label; each call opens a connection of its own.
    std::unique_ptr<BridgeClient> page(const std::string& label = "main") {
        return BridgeClient::ipc(shell->port(), shell->token(), label);
    }
    std::unique_ptr<BridgeClient> desktop() { return BridgeClient::platform(shell->port(), shell->token()); }
};

TEST_F(ShellTest, BridgeFileHoldsPortAndTokenPrivately) {
    const auto file = dir / "data" / "vode.qel.desktop" / "bridge.json";
    // Compared as exact text, so the order of the two members and the lack of spaces count too.
    EXPECT_EQ(read_file(file), R"({"port":)" + std::to_string(shell->port()) + R"(,"token":")" + shell->token() + "\"}");
    EXPECT_NE(shell->port(), 0);
    // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters when no padding is
    // added.
    EXPECT_EQ(shell->token().size(), 43u);  // 32 random bytes, base64url

    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: the owner may read and write,
    // nobody else anything.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

TEST_F(ShellTest, RefusesConnectionsWithoutTheToken) {
    // Differs from the real token in the first character alone: one that starts with A gets a B,
    // any other an A. The length stays right, so the content has to be compared.
    const std::string wrong = std::string(shell->token()).replace(0, 1, shell->token()[0] == 'A' ? "B" : "A");
    // The first 42 of the 43 characters: a prefix of the token must not be enough.
    const std::string cut = shell->token().substr(0, 42);
    struct Case {
        std::string target;
        std::optional<std::string> bearer;
    } cases[] = {
        {"/ipc?window=main", std::nullopt},
        {"/ipc?window=main", wrong},
        {"/ipc?window=main", cut},
        {"/ipc?window=main&token=" + wrong, std::nullopt},
        {"/ipc?window=main&token=", std::nullopt},
        {"/platform", std::nullopt},
        {"/platform?token=" + cut, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        try {
            // A refused connection makes the constructor throw, so reaching the next statement is
            // the failure.
            BridgeClient client(shell->port(), c.target, c.bearer);
            ADD_FAILURE() << "connected without the token";
        } catch (const BridgeRefused& e) {
            EXPECT_EQ(e.status, 401);
        }
    }
    // No scheme handler is registered, yet the answer is 401 and not 404: the token is checked
    // before the path is looked up.
    EXPECT_EQ(test::http_get(shell->port(), "/ovik-img/abc").status, 401);
    EXPECT_EQ(test::http_get(shell->port(), "/ovik-img/abc", wrong).status, 401);
}

TEST_F(ShellTest, AcceptsTheTokenByHeaderAndByQuery) {
    BridgeClient by_header(shell->port(), "/ipc?window=main", shell->token());
    // The label comes from the query alone; no window called popout-settings has been created in
    // the shell, and the connection is accepted all the same.
    BridgeClient by_query(shell->port(), "/ipc?window=popout-settings&token=" + shell->token());
    EXPECT_EQ(by_header.invoke("where_am_i").value, (Json{{"label", "main"}, {"on_loop", true}}));
    EXPECT_EQ(by_query.invoke("where_am_i").value, (Json{{"label", "popout-settings"}, {"on_loop", true}}));
}

TEST_F(ShellTest, InvokeResolvesRejectsAndReportsUnknownNames) {
    auto client = page();
    const Json args{{"cardJson", "{}"}, {"n", 3}, {"text", "h\u00e9llo"}};
    auto r = client->invoke("echo_args", args);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, args);

    r = client->invoke("fail_please");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "vault is locked");

    r = client->invoke("throw_please");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "handler blew up");

    // Names must match exactly: another case, a leading blank or a mere beginning of a known name
    // is unknown.
    for (const std::string name : {"nope_nope", "Echo_args", " echo_args", "echo"}) {
        r = client->invoke(name);
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, ipc::not_found_text(name));
    }
    // Written out here, since the loop above compares with the function that builds the text and
    // would not notice a change in it.
    EXPECT_EQ(client->invoke("nope_nope").error, "Command nope_nope not found");

    // No args member: an empty object.
    client->send(Json{{"t", "invoke"}, {"id", 555}, {"cmd", "echo_args"}});
    // The handler is given {} and not null, so it may look up members without asking first whether
    // there were arguments.
    EXPECT_EQ(client->wait_reply(555).value, Json::object());
}

TEST_F(ShellTest, MalformedFramesAreRejectedWhenTheyHaveAnIdAndOtherwiseIgnored) {
    auto client = page();
    client->send_text("not json at all");
    client->send_text("[1,2,3]");
    client->send_text(R"({"t":"invoke","cmd":"echo_args"})");  // no id: nowhere to answer
    client->send_text(R"({"t":"invoke","id":901})");           // no cmd
    client->send_text(R"({"t":"invoke","id":902,"cmd":7})");
    client->send_text(R"({"t":"bogus","id":903,"cmd":"echo_args"})");
    client->send_text(R"({"t":"invoke","id":"s-1","cmd":"raw_reverse","bytes":"***"})");

    // The id comes back in the type it was sent in, number or string. A message without one yields
    // null from value() and matches none of these.
    for (const Json& id : {Json(901), Json(902), Json(903), Json("s-1")}) {
        const Json m = client->wait_for([&](const Json& m) { return m.value("id", Json()) == id; });
        EXPECT_EQ(m["t"], "reject") << m.dump();
        EXPECT_TRUE(m["error"].is_string());
    }
    // The connection still serves, and the ignored frames got no answer.
    EXPECT_TRUE(client->invoke("echo_args", {{"a", 1}}).ok);
    // Four rejections and one resolve make five; a sixth message would mean that an ignored frame
    // had been answered.
    EXPECT_EQ(client->received().size(), 5u);
}

// A message the reader refuses as a whole still settles its call when its id can be read.
TEST_F(ShellTest, UndecodableMessagesWithAReadableIdAreRejectedWithTheReadersText) {
    auto client = page();
    // 100,000 opening brackets that are never closed: the fault is found only at the end of the
    // text, yet the id in front of them must still be found.
    const std::string deep = std::string(100000, '[');
    // The faults are a lone surrogate, a number beyond the range of a double, and text cut short.
    // In the "s-2" row the id comes after arguments whose strings hold brackets and an escaped
    // quote, so finding it takes proper skipping of strings and nesting.
    const struct {
        Json id;
        std::string text, fault;
    } cases[] = {
        {970, R"({"t":"invoke","id":970,"cmd":"echo_args","args":{"s":"abc\ud800"}})", "surrogate U+D800..U+DBFF"},
        {971, R"({"t":"invoke","id":971,"cmd":"echo_args","args":{"n":-1e400}})", "number overflow"},
        {"s-2", R"({"args":{"a":[1,{"b":"]}\"\ud800"}]},"t":"invoke", "id" : "s-2","cmd":"echo_args"})", "surrogate"},
        {972, R"({"t":"invoke","id":972,"cmd":"echo_args","args":{"s":"cut sho)", "syntax error"},
        {973, R"({"t":"invoke","id":973,"cmd":"echo_args","args":)" + deep, "syntax error"},
    };
    // Nothing to answer: no id, a null id, an id that is itself unreadable, or no object at all.
    for (const char* text : {R"({"t":"invoke","cmd":"echo_args","args":"\ud800"})",
                             R"({"t":"invoke","id":null,"args":"\ud800"})", R"({"t":"invoke","id":1e400})", R"(\ud800)"})
        client->send_text(text);
    for (const auto& c : cases) {
        client->send_text(c.text);
        const Json m = client->wait_for([&](const Json& m) { return m.value("id", Json()) == c.id; });
        EXPECT_EQ(m["t"], "reject") << c.text;
        // Only a part of the reader's text is looked for, so its positions and surrounding words
        // may change.
        EXPECT_NE(m.value("error", std::string()).find(c.fault), std::string::npos) << m.dump();
    }
    EXPECT_TRUE(client->invoke("echo_args", {{"a", 1}}).ok);
    // Five rejections and the final resolve make six; the four texts without a usable id must have
    // added nothing.
    EXPECT_EQ(client->received().size(), std::size(cases) + 1);
}

// Copying or writing out JSON recurses once per level: a small message nested a few hundred
// thousand levels deep would overflow the stack of the loop (or of a worker) and end the program.
TEST_F(ShellTest, MessagesNestedTooDeeplyAreRefusedWithoutTakingTheProgramDown) {
    // About 400,000 bytes of well-formed JSON, so it is refused for its depth and not for its
    // syntax.
    const std::size_t levels = 200000;
    const std::string deep = std::string(levels, '[') + std::string(levels, ']');
    auto client = page();
    client->send_text(R"({"t":"invoke","id":960,"cmd":"echo_args","args":{"x":)" + deep + "}}");
    client->send_text(R"({"t":"invoke","cmd":"echo_args","id":)" + deep + "}");
    // The first message has a plain id and gets its rejection; the second carries the depth in the
    // id itself and leaves nothing to answer to.
    const auto r = client->wait_reply(960);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "malformed message: nested too deeply");

    auto desk = desktop();
    desk->send_text(R"({"t":"window","label":"main","event":"custom","x":)" + deep + "}");
    EXPECT_EQ(desk->windows().size(), 1u);  // answered after the deep one was dropped

    // Nesting as deep as real messages go is untouched, and the program still serves.
    const Json nested = Json::parse(std::string(64, '[') + "1" + std::string(64, ']'));
    auto ok = client->invoke("echo_args", {{"x", nested}});
    ASSERT_TRUE(ok.ok) << ok.error;
    EXPECT_EQ(ok.value["x"], nested);
    {
        // The deep desktop message named an existing window, so an entry here would mean it was
        // passed on to the handler after all.
        std::lock_guard lock(mutex);
        EXPECT_TRUE(window_events.empty());
    }
}

TEST_F(ShellTest, RawBytesPayloadReachesTheHandlerAndBytesComeBack) {
    auto client = page();
    // 3,145,735 bytes, so the payload is large and of an odd length.
    std::vector<std::uint8_t> bytes(3u * 1024 * 1024 + 7);
    // The cast keeps the low 8 bits: 7, 38, 69 and so on. As 31 is odd, each run of 256 bytes
    // holds every byte value once, zero included, and swapped or lost bytes show.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    auto r = client->invoke_bytes("raw_reverse", bytes);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(r.bytes.has_value());
    EXPECT_EQ(*r.bytes, std::vector<std::uint8_t>(bytes.rbegin(), bytes.rend()));
    {
        std::lock_guard lock(mutex);
        ASSERT_TRUE(last_raw.has_value());
        EXPECT_EQ(last_raw->bytes, bytes);
    }
    // An empty payload is still a bytes payload, and a JSON payload is not one.
    r = client->invoke_bytes("raw_reverse", {});
    ASSERT_TRUE(r.ok) << r.error;
    // The optional must hold an empty vector; no value at all would mean that the answer came back
    // as JSON.
    EXPECT_EQ(r.bytes, std::vector<std::uint8_t>{});
    EXPECT_EQ(client->invoke("raw_reverse", {{"x", 1}}).error, "Expected the image bytes.");
}

TEST_F(ShellTest, EventsGoToEveryWebViewOrToOneLabel) {
    // Two pages with the same label and one with another: the broadcast must reach all three, the
    // labelled event just the pop-out.
    auto main_a = page("main");
    auto main_b = page("main");
    auto popout = page("popout-settings");

    ASSERT_TRUE(main_a->invoke("emit_to", {{"label", "popout-settings"}, {"name", "only-popout"}, {"payload", 1}}).ok);
    ASSERT_TRUE(main_a->invoke("emit_all", {{"name", "backup-progress"}, {"payload", {{"done", 2}}}}).ok);

    for (auto* c : {main_a.get(), main_b.get(), popout.get()}) EXPECT_EQ(c->wait_event("backup-progress"), (Json{{"done", 2}}));
    EXPECT_EQ(popout->wait_event("only-popout"), 1);
    // The labelled event was sent before the broadcast, so it would have arrived by now.
    for (auto* c : {main_a.get(), main_b.get()}) {
        for (const auto& m : c->received()) EXPECT_NE(m.value("name", std::string()), "only-popout");
    }
    // Emitting from a thread that is not the loop works the same.
    std::thread([&] { shell->emit("from-thread", "x"); }).join();
    EXPECT_EQ(popout->wait_event("from-thread"), "x");
}

TEST_F(ShellTest, WorkerAnswersArriveAfterTheirChannelMessagesInOrder) {
    auto client = page();
    auto r = client->invoke("stream_three", {{"onEvent", {{"__channel", 7}}}});
    ASSERT_TRUE(r.ok) << r.error;
    // on_loop is false, which proves that the answer was really sent from a worker and the order
    // below was kept across threads.
    EXPECT_EQ(r.value, (Json{{"done", true}, {"on_loop", false}}));
    EXPECT_EQ(client->channel_messages(7), (std::vector<Json>{{{"step", 0}}, {{"step", 1}}, {{"step", 2}}}));
    const auto all = client->received();
    // Three channel messages and the resolve, with the resolve last: a page may therefore drop its
    // channel once the call has settled.
    ASSERT_EQ(all.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(all[i]["t"], "channel");
    EXPECT_EQ(all[3]["t"], "resolve");
}

TEST_F(ShellTest, AnswerForAClosedConnectionIsDroppedAndTheServerGoesOn) {
    {
        auto client = page();
        client->send_invoke("hold");
        // Declared after the client, so at the end of the block the mutex is released first and
        // the connection closed afterwards.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return held != nullptr; }));
    }
    // The answer may come before or after the bridge sees the close: either way it is dropped.
    std::thread([&] { held->resolve("late"); }).join();
    // A new page that is served shows that the late answer did not stop the loop.
    auto next = page();
    EXPECT_TRUE(next->invoke("echo_args").ok);
}

TEST_F(ShellTest, AChannelTellsItsSenderOnceThePageHasGone) {
    {
        auto client = page();
        client->send_invoke("hold");
        std::unique_lock lock(mutex);
        ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return held != nullptr; }));
        // While the page is connected a send reports true, even though the page never announced a
        // channel 1.
        EXPECT_TRUE(ipc::Channel(1, held_channels).send(Json{{"step", 0}}));
    }
    // The bridge notices the close on its loop; from then on every send says the page is gone.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Sends keep reporting true until the close is noticed, so this polls every 5 ms. The deadline
    // ends the loop if that never happens, and the check after it then fails.
    while (ipc::Channel(1, held_channels).send(Json{{"step", 1}}) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(ipc::Channel(1, held_channels).send(Json{{"step", 2}}));
}

TEST_F(ShellTest, PlatformWindowEventsUpdateTheRecordAndReachTheHandler) {
    auto desk = desktop();
    desk->send(Json{{"t", "window"}, {"label", "main"}, {"event", "resized"}, {"width", 900}, {"height", 600}});
    desk->send(Json{{"t", "window"}, {"label", "main"}, {"event", "moved"}, {"x", -20}, {"y", 35}});
    desk->send(Json{{"t", "window"}, {"label", "main"}, {"event", "focus"}, {"focused", true}});
    desk->send(Json{{"t", "window"}, {"label", "ghost"}, {"event", "resized"}, {"width", 1}, {"height", 1}});
    desk->send(Json{{"t", "window"}, {"label", "main"}, {"event", "resized"}, {"width", "wide"}, {"height", 1}});
    desk->send(Json{{"t", "window"}, {"label", "main"}, {"event", "close_requested"}});
    // Works as a barrier: messages of one connection are handled in order, so this answer reflects
    // all six before it.
    const Json windows = desk->windows();  // answered after the messages above were handled

    ASSERT_EQ(windows.size(), 1u);
    Json main = windows[0];
    EXPECT_EQ(main["url"], "index.html");
    EXPECT_EQ(main["kind"]["minWidth"], 720);
    main.erase("url");
    main.erase("kind");
    // The resize with "wide" is dropped as a whole: its height of 1 was valid, yet the record
    // keeps 600. The message for the unknown label created no window.
    EXPECT_EQ(main, (Json{{"label", "main"},     {"title", "Qel Vevu"}, {"width", 900},      {"height", 600},
                          {"x", -20},            {"y", 35},             {"maximized", false}, {"minimized", false},
                          {"visible", false},    {"focused", true}}));
    const auto events = wait_window_events(4);
    // Six messages give four events, since the one for "ghost" and the one with the bad width
    // reach neither the record nor the handler.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].kind, "resized");
    EXPECT_EQ(events[0].data, (Json{{"width", 900}, {"height", 600}}));
    EXPECT_EQ(events[1].kind, "moved");
    EXPECT_EQ(events[1].data, (Json{{"x", -20}, {"y", 35}}));
    EXPECT_EQ(events[2].kind, "focus");
    EXPECT_EQ(events[2].data, (Json{{"focused", true}}));
    EXPECT_EQ(events[3].kind, "close_requested");
    for (const auto& ev : events) EXPECT_EQ(ev.label, "main");
}

TEST_F(ShellTest, ShellEventsReachTheirListeners) {
    std::promise<Json> got;
    // The listener is bound to one name. Had "other" reached it too, the promise would hold 1, as
    // that event was sent first, and the comparison at the end would fail.
    shell->listen("deep-link://new-url", [&](const Json& payload) { got.set_value(payload); });
    auto desk = desktop();
    desk->send(Json{{"t", "shell-event"}, {"name", "other"}, {"payload", 1}});
    desk->send(Json{{"t", "shell-event"}, {"name", "deep-link://new-url"}, {"payload", {"qelchat://open?x=1"}}});
    auto fut = got.get_future();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    // The payload is an array with one address in it, not a bare string.
    EXPECT_EQ(fut.get(), (Json{"qelchat://open?x=1"}));
}

TEST_F(ShellTest, WindowOperationsChangeRecordsAndIgnoreMissingLabels) {
    shell->create_window({"popout-settings", "Settings", "index.html", 400, 300, true, 10, 20, {500, 0}});
    // A label already taken leaves the first window alone: the title checked below is still "Qel
    // Vevu".
    shell->create_window({"main", "duplicate", "x", 1, 1, true, {}, {}});  // kept as it was
    shell->show("main");
    shell->focus("main");
    shell->focus("popout-settings");
    shell->maximize("main");
    shell->set_inner_size("popout-settings", 640, 480);
    shell->set_outer_position("popout-settings", 5, 6);
    // Each operation on an unknown label has to return quietly, without throwing and without
    // creating a record.
    for (const auto& ghost : {"ghost"}) {
        shell->show(ghost);
        shell->hide(ghost);
        shell->focus(ghost);
        shell->maximize(ghost);
        shell->unminimize(ghost);
        shell->set_inner_size(ghost, 1, 1);
        shell->request_close(ghost);
        shell->destroy(ghost);
    }
    EXPECT_EQ(shell->window_labels(), (std::vector<std::string>{"main", "popout-settings"}));
    auto main = shell->window("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->title, "Qel Vevu");
    EXPECT_TRUE(main->visible && main->maximized);
    EXPECT_FALSE(main->focused);  // the pop-out took the focus
    auto pop = shell->window("popout-settings");
    ASSERT_TRUE(pop);
    // The size and position are those set afterwards, not the 400 by 300 at 10, 20 it was created
    // with. The calls take effect before they return, so the record can be read straight away.
    EXPECT_EQ(std::tie(pop->width, pop->height, pop->x, pop->y, pop->focused, pop->visible),
              std::make_tuple(640, 480, 5, 6, true, true));
    EXPECT_FALSE(shell->window("ghost"));
    shell->hide("popout-settings");
    // Hiding a window also takes the focus from it.
    EXPECT_FALSE(shell->window("popout-settings")->focused);
}

TEST_F(ShellTest, RequestCloseAndDestroyRaiseEventsAndDestroyClosesTheWebViews) {
    shell->create_window({"popout-qel", "Qel", "index.html", 200, 200, true, {}, {}});
    auto pop = page("popout-qel");
    auto main = page("main");
    // A full round trip makes sure the pop-out's connection is established before its window is
    // destroyed.
    ASSERT_TRUE(pop->invoke("echo_args").ok);

    shell->request_close("popout-qel");
    shell->destroy("popout-qel");
    // Both events were raised by the shell's own methods, in the order of the calls, with no
    // desktop side connected.
    const auto events = wait_window_events(2);
    EXPECT_EQ(events[0].kind, "close_requested");
    EXPECT_EQ(events[1].kind, "destroyed");
    EXPECT_EQ(events[1].label, "popout-qel");
    EXPECT_FALSE(shell->window("popout-qel"));
    EXPECT_TRUE(pop->wait_closed());
    // Only the connections with the destroyed label are closed; the main page goes on being
    // served.
    EXPECT_TRUE(main->invoke("echo_args").ok);
}

TEST_F(ShellTest, SchemeWithoutHandlerIsNotFound) {
    // With the right token the same path that gave 401 without one gives 404, as no handler is
    // registered for the scheme.
    const auto res = test::http_get(shell->port(), "/ovik-img/abc?thumb=1", shell->token());
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(test::http_get(shell->port(), "/nowhere", shell->token()).status, 404);
}

TEST_F(ShellTest, SchemeHandlerAnswersFromItsPool) {
    std::mutex m;
    std::optional<SchemeRequest> seen;
    // Starts as true, so the check below also fails if the handler never stored its answer.
    bool ran_on_loop = true;
    shell->register_scheme("ovik-img", [&](const SchemeRequest& req, SchemeResponder respond) {
        {
            std::lock_guard lock(m);
            seen = req;
            ran_on_loop = shell->on_loop_thread();
        }
        // Returning lets go of the responder unused. The request must then end with a 500, as
        // checked below, and not hang.
        if (req.path == "drop") return;  // never answers
        if (req.path == "throw") throw std::runtime_error("broken picture");
        // Answered from yet another thread.
        std::thread([respond, req] {
            // This thread outlives the handler call, so it works on its own copies of the
            // responder and the request.
            SchemeResponse res;
            res.content_type = "image/png";
            res.body = {0x89, 'P', 'N', 'G', 0, 1};
            res.headers = {{"Cache-Control", "no-store"}, {"X-Bad", "a\r\nb"}};
            // Makes the two answers differ: 7 bytes with thumb in the query, 6 without.
            if (req.query.count("thumb")) res.body.push_back('t');
            respond(std::move(res));
        }).detach();
    });

    // By query token, as an <img> would; the key is percent-decoded and the token hidden.
    auto res = test::http_get(shell->port(), "/ovik-img/a%20b%2Fc?thumb=1&token=" + shell->token() + "&x=%41+b#frag");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.content_type, "image/png");
    // The length is given because the body holds a zero byte, where a plain C string would end.
    EXPECT_EQ(res.body, std::string("\x89PNG\0\x01t", 7));
    {
        std::lock_guard lock(m);
        ASSERT_TRUE(seen);
        EXPECT_EQ(seen->method, "GET");
        // %20 becomes a blank and %2F a slash, while raw_path keeps the escapes, so a handler can
        // tell an escaped slash from a real one.
        EXPECT_EQ(seen->path, "a b/c");
        EXPECT_EQ(seen->raw_path, "a%20b%2Fc");
        // In the query + also stands for a blank, so %41+b reads "A b". The token is removed from
        // both the map and the raw text, and the fragment reaches neither.
        EXPECT_EQ(seen->query, (std::map<std::string, std::string>{{"thumb", "1"}, {"x", "A b"}}));
        EXPECT_EQ(seen->raw_query, "thumb=1&x=%41+b");
        EXPECT_FALSE(ran_on_loop);
    }
    EXPECT_EQ(test::http_get(shell->port(), "/ovik-img/plain", shell->token()).body, std::string("\x89PNG\0\x01", 6));
    EXPECT_EQ(test::http_get(shell->port(), "/ovik-img/drop", shell->token()).status, 500);
    EXPECT_EQ(test::http_get(shell->port(), "/ovik-img/throw", shell->token()).status, 500);
    // zz are not hexadecimal digits, and %00 would put a zero byte into the path; both are refused
    // with 400.
    EXPECT_EQ(test::http_get(shell->port(), "/ovik-img/bad%zz", shell->token()).status, 400);
    EXPECT_EQ(test::http_get(shell->port(), "/ovik-img/nul%00", shell->token()).status, 400);
}

TEST_F(ShellTest, PostRunsOnTheLoopAndExitEndsRunWithItsCode) {
    std::promise<bool> on_loop;
    // The join waits only until the task is queued; whether it has run is learned from the future.
    std::thread([&] { shell->post([&] { on_loop.set_value(shell->on_loop_thread()); }); }).join();
    auto fut = on_loop.get_future();
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(fut.get());
    EXPECT_FALSE(shell->on_loop_thread());

    // The loop is joined here so that status is set before it is read. TearDown calls exit() once
    // more, on a shell whose run() has already returned.
    shell->exit(3);
    loop.join();
    EXPECT_EQ(status.load(), 3);
    loop = std::thread([] {});  // TearDown joins it
}

// The application takes down the state its scheme handler reads as soon as run() returns, so
// run() must not return while a scheme request is still being served.
TEST(HeadlessShellRun, ReturnsOnlyAfterTheRunningSchemeHandlerEnded) {
    core::Runtime runtime({.io_threads = 2, .blocking_threads = 4});
    auto shell = std::make_unique<HeadlessShell>(HeadlessOptions{}, runtime);
    std::mutex m;
    std::condition_variable cv;
    // Guarded by m: the handler reports started and finished, the test grants release.
    bool started = false, release = false, finished = false;
    std::atomic<bool> run_returned{false};
    std::atomic<bool> handler_outlived_run{false};
    // Blocks in the middle of a request until the test sets release, which keeps the handler
    // running while exit() is called.
    shell->register_scheme("ovik-img", [&](const SchemeRequest&, SchemeResponder respond) {
        std::unique_lock lock(m);
        started = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        // Checked after the wait: if run() had returned while this handler was still blocked, the
        // flag would be set by now.
        if (run_returned.load()) handler_outlived_run = true;
        finished = true;
        cv.notify_all();
        lock.unlock();
        respond(SchemeResponse{200, "image/png", {1}, {}});
    });
    shell->start();
    std::thread loop([&] {
        shell->run();
        run_returned = true;
    });
    // Port and token are copied, so this thread never touches the shell, which is destroyed before
    // the thread is joined.
    std::thread client([port = shell->port(), token = shell->token()] {
        try {
            test::http_get(port, "/ovik-img/slow", token);
        } catch (const std::exception&) {
            // The loop ended before the answer could be written: the connection just goes.
        }
    });
    {
        std::unique_lock lock(m);
        // EXPECT and not ASSERT: leaving the test here would destroy two threads that can still be
        // joined, and that ends the program.
        EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return started; }));
    }
    shell->exit(0);
    // Give an early return the chance to happen before the handler is let go.
    for (int i = 0; i < 20 && !run_returned.load(); ++i) std::this_thread::sleep_for(10ms);
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    // Can only succeed after release was set, as run() waits for the handler.
    loop.join();
    {
        std::unique_lock lock(m);
        EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return finished; }));
    }
    EXPECT_FALSE(handler_outlived_run.load());
    shell.reset();  // closes the client's connection
    client.join();
}

TEST(BridgePortFromEnv, AcceptsOnlyAPortNumber) {
    // The whole text must be digits with a value from 1 to 65535. 65536 does not wrap round and
    // the twenty nines do not overflow into some port: both give 0, as does an unset variable.
    const struct {
        const char* value;
        std::uint16_t port;
    } cases[] = {{nullptr, 0}, {"", 0},     {"0", 0},     {"8080", 8080}, {"65535", 65535}, {"65536", 0},
                 {"-1", 0},    {"+80", 0},  {" 80", 0},   {"80 ", 0},     {"80x", 0},       {"0x50", 0},
                 {"99999999999999999999", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            ::setenv("QEL_BRIDGE_PORT", c.value, 1);
        else
            ::unsetenv("QEL_BRIDGE_PORT");
        EXPECT_EQ(platform::bridge_port_from_env(), c.port);
    }
    ::unsetenv("QEL_BRIDGE_PORT");
}

TEST(HeadlessShellStart, PrintsTheBridgeLineAndListensOnTheGivenPort) {
    // A port found free, then asked for by number.
    core::Runtime runtime({.io_threads = 1, .blocking_threads = 2});
    std::uint16_t port;
    {
        // The probe's port is 0, so the system picks one; leaving the block destroys the shell and
        // frees the port.
        HeadlessShell probe({}, runtime);
        probe.start();
        port = probe.port();
    }
    HeadlessOptions options;
    options.port = port;
    options.print_bridge_line = true;
    HeadlessShell shell(options, runtime);
    ::testing::internal::CaptureStdout();
    // Standard output is captured around start() alone, so the line has to be printed by the time
    // it returns.
    shell.start();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(shell.port(), port);
    // The same JSON as in the bridge file, but ended by a newline so that a reader can take it as
    // one line.
    EXPECT_EQ(out, R"({"port":)" + std::to_string(port) + R"(,"token":")" + shell.token() + "\"}\n");

    // The port is taken now: a second shell on it fails to start.
    HeadlessOptions same;
    same.port = port;
    HeadlessShell second(same, runtime);
    // The first shell holds the port from start() on, though its run() is never called.
    EXPECT_THROW(second.start(), Error);
}

}  // namespace
