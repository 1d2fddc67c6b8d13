// The guest's event stream: SSE framing, whole views from partial ones, and the connection
// states over scripted hosts (the wait between passes is recorded, not slept).
#include "multiplayer/guest_fixture.hpp"

#include <mutex>

#include "multiplayer/guest/guest_merge.hpp"
#include "multiplayer/guest/guest_stream.hpp"

namespace ovik::test {
namespace {

using multiplayer::MergeState;
using multiplayer::SseBuffer;

// The buffer is drained after each piece, as a reader of a live connection would do. A piece
// without its closing blank line must therefore give nothing yet and stay buffered until a later
// piece completes it.
TEST(GuestSse, EventsAreCutAtTheLineFeedPair) {
    struct Case {
        const char* what;
        // The text as it might arrive from the network, with cuts that need not fall on event
        // borders.
        std::vector<std::string> pieces;
        std::vector<std::string> data;  // "<stopped>" for the stop line
    };
    // Two data lines are joined with a line feed, so the expected text holds "\n" between the
    // halves. The space after "data:" is optional, a carriage return before the line feed is
    // dropped, and the stop line wins over data in the same event. An event without its second
    // line feed is not handed out.
    const std::vector<Case> cases{
        {"split across pieces", {"data: {\"a\":1}\n", "\n"}, {"{\"a\":1}"}},
        {"pair split", {"data: x\n", "\ndata: y\n\n"}, {"x", "y"}},
        {"two in one", {"data: 1\n\ndata: 2\n\n"}, {"1", "2"}},
        {"two data lines", {"data: {\"a\":\ndata:1}\n\n"}, {"{\"a\":\n1}"}},
        {"comment only", {":\n\n"}, {}},
        {"carriage returns", {"data: z\r\n\n"}, {"z"}},
        {"stopped", {"event: stopped\ndata: 1\n\n"}, {"<stopped>"}},
        {"other fields", {"id: 4\nevent: view\ndata:w\n\n"}, {"w"}},
        {"unfinished", {"data: 1\n"}, {}},
    };
    for (const auto& c : cases) {
        SseBuffer b;
        std::vector<std::string> got;
        for (const auto& p : c.pieces) {
            ASSERT_TRUE(b.append(p));
            // One piece can complete several events, so next() is asked until it has none left. An
            // event with neither a stop nor data adds nothing to the list.
            while (auto e = b.next()) {
                if (e->stopped) got.push_back("<stopped>");
                else if (e->data) got.push_back(*e->data);
            }
        }
        EXPECT_EQ(got, c.data) << c.what;
    }
    // The limit is inclusive: kLimit bytes with no event end in them are still taken, and one byte
    // more is refused.
    SseBuffer big;
    EXPECT_TRUE(big.append(std::string(SseBuffer::kLimit, 'x')));
    EXPECT_FALSE(big.append("x"));
}

Json merged(MergeState& m, const Json& v) {
    auto out = multiplayer::merge_view(m, v.dump());
    return out ? Json::parse(*out) : Json("<none>");
}

TEST(GuestMerge, TalkGameAndTranscriptDeltas) {
    // One state runs through the whole test, so the steps depend on their order: each merge sees
    // what the earlier ones kept.
    MergeState m;
    auto talk = [](std::vector<int> seqs) {
        Json list = Json::array();
        for (int s : seqs) list.push_back({{"seq", s}, {"text", "t" + std::to_string(s)}});
        return list;
    };
    EXPECT_EQ(merged(m, {{"talk", talk({1, 2, 3})}})["talk"], talk({1, 2, 3}));
    // Entries 2 and 3 are already held, so only 4 is appended: the overlap doubles nothing.
    EXPECT_EQ(merged(m, {{"talk", talk({2, 3, 4})}})["talk"], talk({1, 2, 3, 4}));
    std::vector<int> many(250);
    // The new entries run from 5 to 254. With the four already held that makes 254, and the cap of
    // 200 drops the oldest 54, so the first one left is 55.
    for (int i = 0; i < 250; ++i) many[i] = 5 + i;
    auto kept = merged(m, {{"talk", talk(many)}})["talk"];
    ASSERT_EQ(kept.size(), 200u);
    EXPECT_EQ(kept.front()["seq"], 55);

    // The game is sticky: an event without the key gets the kept one back. An explicit null is
    // passed on and also clears what was kept, so the event after it has no game key at all.
    EXPECT_EQ(merged(m, {{"game", {{"mode", "quest"}}}})["game"]["mode"], "quest");
    EXPECT_EQ(merged(m, {{"round", 2}})["game"]["mode"], "quest");
    EXPECT_TRUE(merged(m, {{"game", nullptr}})["game"].is_null());
    EXPECT_FALSE(merged(m, {{"round", 3}}).contains("game"));

    // Builds messages for the half-open range from..to. The text "old" lets the checks tell kept
    // messages from those a delta brings.
    auto msgs = [](int from, int to) {
        Json list = Json::array();
        for (int i = from; i < to; ++i) list.push_back({{"idx", i}, {"text", "old"}});
        return list;
    };
    // A view that carries its own messages replaces the kept transcript, here with idx 0 to 9.
    merged(m, {{"view", {{"messages", msgs(0, 10)}, {"round", 1}}}});
    Json items = Json::array({{{"idx", 8}, {"text", "new"}}, {{"idx", 9}, {"text", "new"}}, {{"idx", 10}, {"text", "new"}}});
    // The delta keeps messages with idx from base up to, but not including, from: 0 to 7 stay,
    // then the three items follow. The old 8 and 9 are thus replaced and 10 is new. The msgs key
    // itself must not reach the page.
    auto v = merged(m, {{"view", {{"round", 1}}}, {"msgs", {{"base", 0}, {"from", 8}, {"items", items}}}});
    EXPECT_FALSE(v.contains("msgs"));
    Json want = msgs(0, 8);
    for (const auto& i : items) want.push_back(i);
    EXPECT_EQ(v["view"]["messages"], want);
    // The transcript now starts at 2: earlier messages go.
    v = merged(m, {{"msgs", {{"base", 2}, {"items", Json::array()}}}});
    // Eleven messages were held, idx 0 to 10; base 2 drops two of them and leaves nine. The event
    // had no view of its own, so the merge has to make one to carry them.
    EXPECT_EQ(v["view"]["messages"].size(), 9u);
    EXPECT_EQ(v["view"]["messages"][0]["idx"], 2);
}

TEST(GuestMerge, DataThatIsNotAnObjectChangesNothing) {
    MergeState m;
    // Something to lose: the last check finds this game again, which shows that the refused data
    // in between did not touch the state.
    merged(m, {{"game", 1}});
    // Being valid JSON is not enough. A list or a number at the top, a view that is not an object,
    // nesting that goes too deep and a repeated key are refused as well.
    for (std::string bad : {std::string("not json"), std::string("[1,2]"), std::string("7"), std::string(R"({"view":3})"),
                            std::string(200, '[') + std::string(200, ']'),
                            "{\"a\":" + std::string(130, '[') + std::string(130, ']') + "}", std::string(R"({"a":1,"a":2})")})
        EXPECT_FALSE(multiplayer::merge_view(m, bad)) << bad.substr(0, 20);
    EXPECT_EQ(merged(m, Json::object())["game"], 1);
}

// The merge as a plain tree walk over parsed values: what the spliced merge must write, byte
// for byte.
struct TreeMerge {
    // What is carried from one event to the next. Messages and talk are kept as parsed entries in
    // the order they were taken.
    std::vector<Json> messages, talk;
    std::optional<Json> game;

    // Reads a whole number of zero or more, and nothing else: "3", -1 and 3.0 all give nullopt, as
    // does a missing key or a value that is not an object. The signed branch is for numbers built
    // from a C++ int, which are stored as signed even when positive.
    static std::optional<std::uint64_t> whole(const Json& j, const char* key) {
        if (!j.is_object() || !j.contains(key)) return std::nullopt;
        const Json& n = j[key];
        if (n.is_number_unsigned()) return n.get<std::uint64_t>();
        if (n.is_number_integer() && n.get<std::int64_t>() >= 0) return n.get<std::uint64_t>();
        return std::nullopt;
    }
    std::optional<std::string> merge(const std::string& data) {
        // With exceptions turned off, text that is not JSON parses to a discarded value. That is
        // not an object either, so the next line refuses both kinds, and does so before any state
        // is changed.
        Json v = Json::parse(data, nullptr, false);
        if (!v.is_object() || (v.contains("view") && !v["view"].is_object())) return std::nullopt;
        if (v.contains("talk") && v["talk"].is_array()) {
            // The mark is read once, from the last entry kept, and is not moved inside the loop.
            // After 4, the event with 9 and 5 adds both, since both are above 4. The mark is then
            // 5, not 9, so a later 6 is taken too.
            const auto last = talk.empty() ? 0 : whole(talk.back(), "seq").value_or(0);
            for (const auto& e : v["talk"])
                if (auto seq = whole(e, "seq"); seq && *seq > last) talk.push_back(e);
            if (talk.size() > 200) talk.erase(talk.begin(), talk.end() - 200);
            // When nothing is kept, the event's own list is passed on as it came. An entry with
            // seq 0 shows this: it is not above the starting mark of 0, so it is not kept, yet it
            // is still written out.
            if (!talk.empty()) v["talk"] = talk;
        }
        // Any value other than null is kept, false and 0 included. Unlike talk, a kept game is put
        // back into an event that lacks it.
        if (v.contains("game")) {
            if (v["game"].is_null()) game.reset();
            else game = v["game"];
        } else if (game) {
            v["game"] = *game;
        }
        if (v.contains("msgs")) {
            // Copied first, because the erase below destroys the value in the tree.
            Json d = v["msgs"];
            v.erase("msgs");
            // A base that is missing or unreadable counts as 0, while a missing from sets no upper
            // bound. An empty delta therefore keeps every message that has a readable idx.
            const auto base = whole(d, "base").value_or(0);
            const auto from = whole(d, "from");
            std::vector<Json> kept;
            for (auto& m : messages)
                if (auto idx = whole(m, "idx"); idx && *idx >= base && (!from || *idx < *from)) kept.push_back(m);
            // Items are taken as they are, even without an idx. They are written out this time,
            // but the loop above drops them at the next delta, where they have no idx to compare.
            if (d.is_object() && d.contains("items") && d["items"].is_array())
                for (const auto& i : d["items"]) kept.push_back(i);
            messages = kept;
            // Creates the view when the event brought none.
            v["view"]["messages"] = messages;
        } else {
            // Without a delta, the event's own messages become the transcript. A view without
            // messages leaves it empty, so a delta after that starts from nothing.
            messages.clear();
            if (v.contains("view") && v["view"].contains("messages") && v["view"]["messages"].is_array())
                messages.assign(v["view"]["messages"].begin(), v["view"]["messages"].end());
        }
        return v.dump();
    }
};

TEST(GuestMerge, SplicedViewsAreWhatATreeMergeWrites) {
    // Each row is a series of events through one state. In "delta", the first event holds idx 0,
    // 1, 2, "3" and 4. The next has base 1 and from 4, so 1 and 2 stay, the string "3" is dropped,
    // and the three items follow, which makes five messages.
    const std::vector<std::pair<const char*, std::vector<std::string>>> cases{
        {"talk",
         {R"({"talk":[{"seq":1,"t":"a"},{"seq":2}],"round":1})", R"({"talk":[{"seq":2},{"seq":"3"},{"seq":-1},{"seq":3.0},{"seq":4}]})",
          R"({"talk":[{"seq":9},{"seq":5}]})", R"({"talk":[{"seq":6}]})", R"({"talk":[]})", R"({"talk":"x"})", R"({"z":1})"}},
        {"talk never kept", {R"({"talk":[{"seq":0},{"t":1},7]})", R"({"talk":[]})"}},
        {"game",
         {R"({"game":{"mode":"quest","hp":[1,2.5,-3e10],"s":"é\u0001\"\\"}})", R"({"a":1,"z":2})", R"({"b":{}})", R"({"game":null})",
          R"({"c":1})", R"({"game":false})", R"({})", R"({"game":0})"}},
        {"delta",
         {R"({"view":{"round":1,"you":"p","messages":[{"idx":0,"h":"a"},{"idx":1},{"idx":2},{"idx":"3"},{"idx":4,"x":[1,{"y":null}]}]},"talk":[{"seq":1}]})",
          R"({"view":{"round":2,"you":"p","zz":1},"msgs":{"base":1,"from":4,"items":[{"idx":4,"h":"new"},{"h":"no idx"},5]}})",
          R"({"msgs":{"base":0,"items":[]},"game":[1]})", R"({"msgs":{"from":2}})", R"({"msgs":null,"a":"b"})",
          R"({"msgs":{"base":-1,"from":"x","items":{"idx":9}}})", R"({"view":{"aa":1,"messages":[]},"msgs":{"items":[{"idx":1}]}})",
          R"({"view":{"messages":"none"}})", R"({"msgs":{"items":[{"idx":0}]}})", R"({"view":{"round":3}})",
          R"({"msgs":{"items":[{"idx":2}]}})"}},
        {"not objects in between", {R"({"view":{"messages":[{"idx":1}]},"game":2})", "[1]", R"({"view":[]})", "{bad", R"({"msgs":{}})"}},
        {"spacing and order", {"{ \"view\" : { \"messages\" : [ { \"z\" : 1 , \"idx\" : 0 , \"a\" : \"\\u00e9\" } ] } , \"b\" : 1e2 }",
                               R"({"msgs":{"from":1,"items":[{"idx":1,"big":18446744073709551615,"neg":-9223372036854775808}]}})"}},
    };
    for (const auto& [what, events] : cases) {
        MergeState m;
        TreeMerge tree;
        // Optionals are compared, so both merges must also refuse the same events. An event that
        // follows a refusal shows that both states came through it alike.
        for (std::size_t i = 0; i < events.size(); ++i)
            EXPECT_EQ(multiplayer::merge_view(m, events[i]), tree.merge(events[i])) << what << " #" << i;
    }
}

// Runs the guest's real stream task against a scripted host and reads its progress from the events
// the shell recorded and from the waits it asked for.
class GuestStream : public GuestSide {
protected:
    // The guest has to be connected first, because the stream is started with the shares that
    // connect returns. A test that wants silence to end a stream passes a shorter limit than the
    // default.
    void start(std::vector<std::string> addrs, std::chrono::milliseconds silence = std::chrono::seconds(45)) {
        multiplayer::GuestSession s{std::move(addrs), fp, token};
        auto shares = guest.connect(s);
        multiplayer::StreamEnv env{&http, &guest.tunnels, &shell, {}};
        env.timing.silence = silence;
        // The stream task can outlive this fixture's members until the runtime stops, so the
        // record it writes to is shared with it.
        env.timing.sleep = [log = sleeps](std::chrono::seconds d) -> core::Task<void> {
            std::lock_guard lock(log->m);
            log->seconds.push_back(static_cast<int>(d.count()));
            co_return;
        };
        multiplayer::stream_start(env, s, shares);
    }
    std::vector<int> slept() {
        // The stream task adds to this list from the runtime's threads, so a copy is handed out
        // under the lock.
        std::lock_guard lock(sleeps->m);
        return sleeps->seconds;
    }
    // The states raised, without `fp`, up to the first `n`.
    std::vector<Json> first_states(std::size_t n) {
        auto all = states_seen();
        std::vector<Json> out;
        for (auto s : all) {
            if (out.size() == n) break;
            EXPECT_EQ(s["fp"], fp);
            s.erase("fp");
            out.push_back(s);
        }
        return out;
    }
    bool wait_states(std::size_t n) {
        return eventually_([&] { return states_seen().size() >= n; });
    }
    // Polls for about ten seconds, 1000 times 10 ms, and looks once more after the last sleep. It
    // returns as soon as the condition holds, so the long limit costs time only when a test fails.
    template <class P>
    static bool eventually_(P pred) {
        for (int i = 0; i < 1000; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pred();
    }
    // A streamed reply in the given chunks. The tests set hold where the guest has to act while
    // the stream is still open: on a stop event, on silence or on too much data.
    Reply stream(std::vector<std::string> chunks, bool hold = false) {
        Reply r{200, "text/event-stream", ""};
        r.chunks = std::move(chunks);
        r.hold = hold;
        return r;
    }
    struct Sleeps {
        std::mutex m;
        std::vector<int> seconds;
    };
    std::shared_ptr<Sleeps> sleeps = std::make_shared<Sleeps>();
};

TEST_F(GuestStream, RefusedAddressesBackOffToThirtySeconds) {
    const std::vector<std::string> addrs{closed_addr(), closed_addr(), closed_addr()};
    start(addrs);
    // Seven waits mean seven full passes over the three addresses. They go by quickly because the
    // waits are only noted down.
    ASSERT_TRUE(eventually_([&] { return slept().size() >= 7; }));
    guest.disconnect(fp);
    auto s = first_states(5);
    ASSERT_EQ(s.size(), 5u);
    // A pass names each address in the order given and reports one retry after the last, not one
    // per address.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s[i], (Json{{"state", "connecting"}, {"addr", addrs[i]}}));
    EXPECT_EQ(s[3], (Json{{"state", "retrying"}, {"code", "unreachable"}, {"in", 1}}));
    const auto d = slept();
    // The wait doubles from one second, and the step that would be 32 is held at 30. More passes
    // may have run before the disconnect, so just the first seven are compared.
    EXPECT_EQ(std::vector<int>(d.begin(), d.begin() + 7), (std::vector<int>{1, 2, 4, 8, 16, 30, 30}));
}

TEST_F(GuestStream, FinalStatesEndTheTask) {
    // A host with a key pair of its own: its certificate does not match the fingerprint the guest
    // expects, which gives "pin".
    const auto other = multiplayer::make_self_signed_pair();
    fakes::FakeMpHost stranger(other.cert_pem, other.key_pem);
    struct Case {
        const char* what;
        std::function<void()> script;
        std::string addr;
        std::string final_state;
    };
    const std::vector<Case> cases{
        {"401", [&] { host.script("/mp/stream", {Reply{401, "application/json", R"({"error":"gone"})"}}); }, host.addr(), "gone"},
        {"stopped", [&] { host.script("/mp/stream", {stream({": hi\n\n", "event: stopped\n\n"}, true)}); }, host.addr(), "stopped"},
        {"pin", [] {}, stranger.addr(), "pin"},
    };
    for (const auto& c : cases) {
        c.script();
        // Drops the states of the row before, so that the counts and the last state belong to this
        // one.
        shell.clear_events();
        start({c.addr});
        ASSERT_TRUE(wait_states(2)) << c.what;
        ASSERT_TRUE(eventually_([&] { return states_seen().back()["state"] == c.final_state; })) << c.what;
        // Leaves time for a wrong retry to show up. The final state must still be the last one
        // afterwards, and no wait may have been asked for.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(states_seen().back()["state"], c.final_state) << c.what;
        EXPECT_EQ(guest.last()["state"], (Json{{"state", c.final_state}})) << c.what;
        EXPECT_TRUE(slept().empty()) << c.what;
    }
}

TEST_F(GuestStream, ViewsArriveWholeAndACleanEndMovesTheAddress) {
    const std::string dead = closed_addr();
    const std::string full = R"({"view":{"messages":[{"idx":0},{"idx":1}],"round":1},"talk":[{"seq":1}]})";
    const std::string delta = R"({"view":{"round":2},"msgs":{"base":0,"from":1,"items":[{"idx":1,"new":true}]}})";
    // The first stream cuts the whole view after 20 bytes, then sends a comment, an event that is
    // not JSON and the delta, and ends. Just two views may come out of that. The second stream
    // stays open, so the guest settles there.
    host.script("/mp/stream", {stream({"data: " + full.substr(0, 20), full.substr(20) + "\n\n:\n\ndata: not json\n\ndata: " + delta + "\n\n"}),
                               stream({}, true)});
    start({dead, host.addr()});
    // A second request to the host after a recorded wait shows that the clean end was followed by
    // a new pass.
    ASSERT_TRUE(eventually_([&] { return slept().size() >= 1 && host.requests("/mp/stream").size() >= 2; }));
    std::vector<Json> views;
    for (const auto& [n, p] : shell.events())
        if (n == "mp-guest://view") {
            EXPECT_EQ(p["fp"], fp);
            // The view travels as JSON text inside the payload, so it is parsed a second time
            // here.
            views.push_back(Json::parse(p["view"].get<std::string>()));
        }
    ASSERT_EQ(views.size(), 2u);
    // From 1 keeps idx 0 of the first view and puts the delta's item in place of the old idx 1.
    EXPECT_EQ(views[1]["view"]["messages"], Json::parse(R"([{"idx":0},{"idx":1,"new":true}])"));
    EXPECT_EQ(views[0]["talk"], Json::parse(R"([{"seq":1}])"));
    EXPECT_FALSE(views[1].contains("talk"));  // left out when unchanged
    ASSERT_TRUE(wait_states(5));
    auto s = first_states(5);
    ASSERT_EQ(s.size(), 5u);
    // The dead address leaves nothing but its connecting state: the guest goes on to the next
    // address in the same pass, without a retry in between.
    EXPECT_EQ(s[0]["addr"], dead);
    EXPECT_EQ(s[1]["addr"], host.addr());
    EXPECT_EQ(s[2], (Json{{"state", "online"}, {"addr", host.addr()}}));
    EXPECT_EQ(s[3], (Json{{"state", "retrying"}, {"code", "dropped"}, {"in", 1}}));
    // The next pass starts at the address whose stream ended cleanly.
    EXPECT_EQ(s[4], (Json{{"state", "connecting"}, {"addr", host.addr()}}));
    EXPECT_EQ(host.requests("/mp/stream")[0].authorization, "Bearer " + token);
    EXPECT_EQ(guest.seat(fp, token)->current, host.addr());
    // The guest also keeps the latest whole view, so it can be read without waiting for another
    // event.
    EXPECT_EQ(Json::parse(guest.last()["view"].get<std::string>()), views[1]);
}

TEST_F(GuestStream, SilenceAndOverflowEndTheAttempt) {
    struct Case {
        const char* what;
        Reply reply;
        std::string code;
    };
    // Together 33 MiB without a line feed, so no event can be cut from it and the buffer has to
    // pass its limit.
    Reply big = stream({std::string(20 * 1024 * 1024, 'x'), std::string(13 * 1024 * 1024, 'x')}, true);
    const std::vector<Case> cases{
        {"silent", stream({": hello\n\n"}, true), "unreachable"},
        {"over 32 MiB", big, "error"},
        {"refused", Reply{429, "application/json", R"({"error":"too_many_streams"})"}, "too_many_streams"},
    };
    for (const auto& c : cases) {
        host.script("/mp/stream", {c.reply});
        shell.clear_events();
        {
            // The stream task may still hold this record, so it is cleared under the lock.
            std::lock_guard lock(sleeps->m);
            sleeps->seconds.clear();
        }
        // The short silence limit is what ends the first row, where a single comment is followed
        // by nothing.
        start({host.addr()}, std::chrono::milliseconds(400));
        ASSERT_TRUE(eventually_([&] {
            for (auto& s : states_seen())
                if (s["state"] == "retrying") return true;
            return false;
        })) << c.what;
        // Stops the retries before the next row scripts its reply, or this row's task could use
        // that reply up.
        guest.disconnect(fp);
        for (auto& s : states_seen())
            if (s["state"] == "retrying") {
                // Only the first retry is judged. The script holds one reply, so later passes may
                // end in another way.
                EXPECT_EQ(s["code"], c.code) << c.what;
                break;
            }
        host.release();
    }
}

}  // namespace
}  // namespace ovik::test
