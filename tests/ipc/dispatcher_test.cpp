/*
 * Tests the IPC dispatcher from command lookup to reply. Commands are registered in a
 * CommandTable, a call goes through Dispatcher::dispatch(), and a responder records the value,
 * bytes or error that comes back. Synchronous commands must have answered when dispatch() returns;
 * asynchronous ones are posted to a queue that the test drains by hand or, in one test, to real
 * threads. The later tests check registration rules, the built-in command list and how JSON
 * replies are written.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "ipc/command_spec.hpp"
#include "ipc/dispatcher.hpp"
#include "support/recording_responder.hpp"

using namespace ovik;
using ovik::ipc::Json;
using ovik::test::RecordingResponder;

namespace {

// Bodies that take Counter& receive the fixture's instance through the state registry. A count
// still at zero shows that a rejected call never reached its body.
struct Counter {
    static constexpr std::string_view state_key = "counter";
    // Asynchronous bodies on a real pool bump it from several threads at once.
    std::atomic<int> calls{0};
};

// Never passed to manage(), so a body asking for it must be refused; its state_key is the field
// named in that error.
struct Unregistered {
    static constexpr std::string_view state_key = "unregistered";
};

// Runs posted tasks on demand, so a test decides when an asynchronous call proceeds.
struct ManualRuntime {
    std::deque<std::function<void()>> tasks;
    // Each task is moved out and popped before it runs, so a task may post further ones and the
    // loop picks them up as well.
    void run_all() {
        while (!tasks.empty()) {
            auto t = std::move(tasks.front());
            tasks.pop_front();
            t();
        }
    }
};

// table, states and runtime are declared before dispatcher, which is built from the first two and
// posts into the third. The table is still empty at that point; the constructor body fills it, so
// the dispatcher has to see later registrations.
struct Fixture : ::testing::Test {
    ipc::CommandTable table;
    ipc::StateRegistry states;
    Counter counter;
    ManualRuntime runtime;
    ipc::Dispatcher dispatcher{table, states, [this](std::function<void()> t) { runtime.tasks.push_back(std::move(t)); }};

    Fixture() {
        states.manage(counter);
        table.sync("card_set_favorite", [](Counter& c, std::string id, bool fav) {
            ++c.calls;
            return Json{{"id", id}, {"favorite", fav}};
        }, {"id", "favorite"});
        // The "?" marks a key that may be missing and pairs with a std::optional parameter. State
        // parameters such as Counter& take no key.
        table.sync("card_set_folder", [](Counter& c, std::string id, std::optional<std::string> folder) {
            ++c.calls;
            return Json{{"id", id}, {"folder", folder ? Json(*folder) : Json(nullptr)}};
        }, {"id", "folderId?"});
        table.sync("import_log_runs", [](std::int64_t limit) { return limit; }, {"limit"});
        table.sync("vault_is_unlocked", [](Counter& c) { ++c.calls; return true; });
        table.sync("tags_delete", [](std::vector<std::string> names) { return names.size(); }, {"names"});
        table.sync("needs_missing_state", [](Unregistered&) {});
        // The text of a thrown Error becomes the rejection unchanged, as the case table expects.
        table.sync("body_fails", []() -> int { throw Error("vode_stale: base moved"); });
        table.async("card_load", [](Counter& c, std::string id) {
            ++c.calls;
            return "loaded " + id;
        }, {"id"});
        // Takes the whole payload, so it has no key list. The appended 0xff shows that the body
        // ran and that its bytes came back.
        table.async("bg_anim_reencode", [](ipc::RawBytes raw) {
            raw.bytes.push_back(0xff);
            return raw;
        });
    }

    // Sends one call and returns its responder. A synchronous command has answered by then; an
    // asynchronous one only has a task waiting in runtime.
    std::shared_ptr<RecordingResponder> call(const std::string& cmd, ipc::Payload payload) {
        auto r = std::make_shared<RecordingResponder>();
        ipc::Invocation inv;
        inv.cmd = cmd;
        inv.payload = std::move(payload);
        inv.responder = r;
        // dispatch() returns false for an unknown command, and it is then up to the caller to
        // reject with the standard text.
        if (!dispatcher.dispatch(std::move(inv))) r->reject(ipc::not_found_text(cmd));
        return r;
    }
};

TEST_F(Fixture, LookupAndArgumentCases) {
    struct Case {
        std::string cmd;
        Json args;
        std::string expect_error;  // empty: resolves
    };
    // Names must match exactly: other case, outer spaces and prefixes are all not found, and a
    // padded name shows as a double space in the error. Extra keys are ignored, and a command
    // without keys accepts even an array. An empty array lacks both id and favorite; the error
    // names id, the first in the key list. 18446744073709551615 is an integer but exceeds
    // std::int64_t, hence "out of range" and not a wrong type.
    const std::vector<Case> cases = {
        {"card_set_favorite", {{"id", "a"}, {"favorite", true}}, ""},
        {"Card_set_favorite", {{"id", "a"}, {"favorite", true}}, "Command Card_set_favorite not found"},
        {" card_set_favorite", {}, "Command  card_set_favorite not found"},
        {"card_set_favorite ", {}, "Command card_set_favorite  not found"},
        {"card_set_fav", {}, "Command card_set_fav not found"},
        {"card", {}, "Command card not found"},
        {"card_set_favorite", {{"id", "a"}, {"favorite", true}, {"extra", 1}}, ""},
        {"card_set_folder", {{"id", "a"}, {"folderId", nullptr}}, ""},
        {"card_set_folder", {{"id", "a"}}, ""},
        {"card_set_favorite", {{"id", nullptr}, {"favorite", true}},
         "invalid args `id` for command `card_set_favorite`: invalid type: null, expected a string"},
        {"card_set_favorite", {{"favorite", true}},
         "invalid args `id` for command `card_set_favorite`: command card_set_favorite missing required key id"},
        {"card_set_favorite", {{"id", 5}, {"favorite", true}},
         "invalid args `id` for command `card_set_favorite`: invalid type: integer `5`, expected a string"},
        {"card_set_favorite", {{"id", "a"}, {"favorite", "yes"}},
         "invalid args `favorite` for command `card_set_favorite`: invalid type: string \"yes\", expected a boolean"},
        {"import_log_runs", {{"limit", 1.5}},
         "invalid args `limit` for command `import_log_runs`: invalid type: floating point `1.5`, expected an integer"},
        {"import_log_runs", {{"limit", 18446744073709551615ull}},
         "invalid args `limit` for command `import_log_runs`: invalid value: integer `18446744073709551615`, out of range"},
        {"tags_delete", {{"names", Json::array({"a", 1})}},
         "invalid args `names` for command `tags_delete`: invalid type: integer `1`, expected a string"},
        {"vault_is_unlocked", Json::array({1, 2}), ""},
        {"card_set_favorite", Json::array(),
         "invalid args `id` for command `card_set_favorite`: command card_set_favorite missing required key id"},
        {"needs_missing_state", {},
         "state not managed for field `unregistered` on command `needs_missing_state`. You must call `.manage()` "
         "before using this command"},
        {"body_fails", {}, "vode_stale: base moved"},
    };
    for (const auto& c : cases) {
        auto r = call(c.cmd, c.args);
        // Every command in the table is synchronous, so the answer must be there without running
        // the queue.
        ASSERT_TRUE(r->answered()) << c.cmd;
        // An empty expectation means the call must resolve. Otherwise "(resolved)" stands in for a
        // missing error, so a call that wrongly succeeds fails with a readable message.
        if (c.expect_error.empty())
            EXPECT_FALSE(r->error) << c.cmd << " " << c.args.dump() << ": " << r->error.value_or("");
        else
            EXPECT_EQ(r->error.value_or("(resolved)"), c.expect_error) << c.cmd << " " << c.args.dump();
    }
}

TEST_F(Fixture, OptionalNullAndAbsentAreNoValue) {
    // The body writes an empty optional as null, so the reply shows what it was given. The extra
    // parentheses keep the commas inside the braces from splitting the macro's arguments.
    EXPECT_EQ(call("card_set_folder", Json{{"id", "a"}, {"folderId", nullptr}})->value, (Json{{"id", "a"}, {"folder", nullptr}}));
    EXPECT_EQ(call("card_set_folder", Json{{"id", "a"}, {"folderId", "f"}})->value, (Json{{"id", "a"}, {"folder", "f"}}));
}

// A bytes payload has no keys to look up, so the call is rejected at the first key, and the
// counter confirms that the body did not run.
TEST_F(Fixture, BytesPayloadWhereKeysAreExpected) {
    auto r = call("card_set_favorite", ipc::RawBytes{{1, 2, 3}});
    EXPECT_EQ(r->error.value_or(""),
              "invalid args `id` for command `card_set_favorite`: command card_set_favorite expected a value for key id "
              "but the IPC call used a bytes payload");
    EXPECT_EQ(counter.calls.load(), 0);
}

TEST_F(Fixture, RawBytesInAndOut) {
    auto r = call("bg_anim_reencode", ipc::RawBytes{{1, 2}});
    EXPECT_FALSE(r->answered());  // asynchronous: not yet run
    runtime.run_all();
    ASSERT_TRUE(r->bytes);
    EXPECT_EQ(*r->bytes, (std::vector<std::uint8_t>{1, 2, 0xff}));

    // The opposite mismatch: JSON sent to a command that takes raw bytes. It too is rejected once
    // the queue has run.
    auto json = call("bg_anim_reencode", Json::object());
    runtime.run_all();
    EXPECT_EQ(json->error.value_or(""), "Expected the image bytes.");
}

// dispatch() accepts the call and posts a task even though the key is missing; the rejection
// arrives only when that task runs.
TEST_F(Fixture, AsyncMissingKeyIsHandledThenRejectedWithoutRunningTheBody) {
    auto r = call("card_load", Json::object());
    EXPECT_FALSE(r->answered());
    ASSERT_EQ(runtime.tasks.size(), 1u);
    runtime.run_all();
    EXPECT_EQ(r->error.value_or(""), "invalid args `id` for command `card_load`: command card_load missing required key id");
    EXPECT_EQ(counter.calls.load(), 0);
}

TEST_F(Fixture, TwoAsyncCallsMayFinishInEitherOrder) {
    auto first = call("card_load", Json{{"id", "1"}});
    auto second = call("card_load", Json{{"id", "2"}});
    ASSERT_EQ(runtime.tasks.size(), 2u);
    // Both tasks are taken out so that the second can run first. The clear() drops the emptied
    // entries from the queue.
    auto t1 = std::move(runtime.tasks[0]);
    auto t2 = std::move(runtime.tasks[1]);
    runtime.tasks.clear();
    // Only the second call may be answered now, which shows that each task replies to its own
    // responder.
    t2();
    EXPECT_TRUE(second->answered());
    EXPECT_FALSE(first->answered());
    t1();
    EXPECT_EQ(first->value, Json("loaded 1"));
    EXPECT_EQ(second->value, Json("loaded 2"));
}

TEST_F(Fixture, AsyncCallsRunConcurrentlyOnARealPool) {
    // Shares the fixture's table and states but gives each task a detached thread, so eight bodies
    // may bump the counter at once.
    ipc::Dispatcher threaded(table, states, [](std::function<void()> t) { std::thread(std::move(t)).detach(); });
    std::vector<std::shared_ptr<RecordingResponder>> rs;
    for (int i = 0; i < 8; ++i) {
        auto r = std::make_shared<RecordingResponder>();
        ipc::Invocation inv{"card_load", Json{{"id", std::to_string(i)}}, {}, nullptr, r};
        ASSERT_TRUE(threaded.dispatch(std::move(inv)));
        rs.push_back(r);
    }
    // Waiting for each reply matters beyond the check: the detached threads use the dispatcher and
    // the fixture's state, which go away when the test ends.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(rs[i]->wait_value(), Json("loaded " + std::to_string(i)));
}

// The fixture and its tests share the unnamed namespace: a test class outside it would have
// a base of internal linkage.
}  // namespace

// A string parameter needs one key, and a required one: no key and an optional key both throw. A
// refused registration leaves the name free, as the third call shows by succeeding; after that the
// same name is a duplicate and throws.
TEST(CommandTableTest, RegistrationRefusesKeysThatDoNotFitTheBody) {
    ipc::CommandTable t;
    EXPECT_THROW(t.sync("data_dir_get", [](std::string) {}, {}), std::logic_error);
    EXPECT_THROW(t.sync("data_dir_get", [](std::string) {}, {"pointerPath?"}), std::logic_error);
    t.sync("data_dir_get", [](std::string) {}, {"pointerPath"});
    EXPECT_THROW(t.sync("data_dir_get", [](std::string) {}, {"pointerPath"}), std::logic_error);
}

TEST(CommandSpecTest, TheTableHoldsEveryCommand) {
    const auto& specs = ipc::command_specs();
    // These totals are exact, so adding or removing a command means changing 430, and also 160 if
    // it is synchronous.
    EXPECT_EQ(specs.size(), 430u);
    std::size_t sync = 0;
    for (const auto& s : specs) {
        EXPECT_GE(s.name.size(), 6u) << s.name;
        EXPECT_LE(s.name.size(), 27u) << s.name;
        // The comparison adds 1 for a synchronous command and 0 for any other.
        sync += s.mode == ipc::Mode::Sync;
    }
    EXPECT_EQ(sync, 160u);
    const auto* card_save = ipc::find_spec("card_save");
    ASSERT_NE(card_save, nullptr);
    ASSERT_EQ(card_save->keys.size(), 3u);
    EXPECT_TRUE(card_save->keys[2].optional);
    EXPECT_TRUE(ipc::find_spec("bg_anim_reencode")->raw_bytes);
}

namespace {
// zeta is declared before alpha so that sorting would show: a sorted object would print alpha
// first.
struct Ordered {
    int zeta = 1;
    int alpha = 2;
};
// Found by argument-dependent lookup, so it must stay in the namespace of Ordered. Writing to
// OrderedJson is what keeps zeta first.
void to_json(ipc::OrderedJson& j, const Ordered& o) { j = ipc::OrderedJson{{"zeta", o.zeta}, {"alpha", o.alpha}}; }

// Keeps the last value or error as text. Since errors land in the same field, an unexpected
// rejection shows up in the comparison.
struct OrderedResponder : ipc::Responder {
    std::string text;
    void send_value(const ipc::OrderedJson& v) override { text = v.dump(); }
    void send_bytes(std::vector<std::uint8_t>) override {}
    void send_error(const std::string& t) override { text = t; }
};
}  // namespace

TEST(DispatcherReply, RecordsKeepTheirWritersMemberOrder) {
    ipc::CommandTable t;
    ipc::StateRegistry s;
    t.sync("record_cmd", [] { return Ordered{}; });
    ipc::Dispatcher d(t, s, [](std::function<void()> f) { f(); });
    auto r = std::make_shared<OrderedResponder>();
    ASSERT_TRUE(d.dispatch(ipc::Invocation{"record_cmd", Json::object(), {}, nullptr, r}));
    EXPECT_EQ(r->text, R"({"zeta":1,"alpha":2})");
}

TEST(DispatcherReply, JsonTextReachesTheResponderAsTextOrAsItsValue) {
    // The "text:" prefix tells which path was taken: only an answer through send_text() carries
    // it.
    struct TextResponder : OrderedResponder {
        void send_text(std::string t) override { text = "text:" + t; }
    };
    ipc::CommandTable t;
    ipc::StateRegistry s;
    t.sync("text_cmd", [] { return ipc::JsonText{R"([{"zeta":1,"alpha":"é"}])"}; });
    ipc::Dispatcher d(t, s, [](std::function<void()> f) { f(); });
    auto spliced = std::make_shared<TextResponder>();
    ASSERT_TRUE(d.dispatch(ipc::Invocation{"text_cmd", Json::object(), {}, nullptr, spliced}));
    EXPECT_EQ(spliced->text, R"(text:[{"zeta":1,"alpha":"é"}])");
    // A responder that only takes values gets the same value, its members in the text's order.
    auto plain = std::make_shared<OrderedResponder>();
    ASSERT_TRUE(d.dispatch(ipc::Invocation{"text_cmd", Json::object(), {}, nullptr, plain}));
    // dump() adds no spaces and leaves é unescaped by default, so the value prints exactly like
    // the command's own text.
    EXPECT_EQ(plain->text, R"([{"zeta":1,"alpha":"é"}])");
}
