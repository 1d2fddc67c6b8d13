// The gateway task on the fake gateway over real TLS (and plain where the address is moved to
// loopback): the frames it writes, heartbeats, reconnects with and without the session, the
// refusing close codes, the back-off, a locked vault, trust, and stopping at every wait.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "discord/gateway_protocol.hpp"
#include "gateway_support.hpp"

using namespace ovik;
using fakes::GatewayStep;
using nlohmann::json;
using test::GatewayRig;
using namespace std::chrono_literals;

namespace {

// The fake records the end of a connection in the same list as the frames, so those entries are
// left out here.
std::vector<std::string> texts_of(const std::vector<fakes::GatewayFrame>& frames) {
    std::vector<std::string> out;
    for (auto& f : frames)
        if (!f.close) out.push_back(f.text);
    return out;
}

}  // namespace

TEST(DiscordGateway, IdentifiesHeartbeatsWithTheLastSequenceAndRelays) {
    GatewayRig rig;
    const json message = {{"id", "m1"}, {"channel_id", "55"}, {"author", {{"id", "4"}, {"username", "ann"}}},
                          {"content", "<@900> hello"}};
    // A 40 ms interval lets several heartbeats happen quickly. The sequence numbers run 3, 4, 5,
    // so a heartbeat sent after the last dispatch must carry 5.
    rig.gateway.script({{GatewayStep::hello(40), GatewayStep::await_op(2), GatewayStep::ready("S1", rig.gateway.url(), 3),
                         GatewayStep::dispatch("GUILD_CREATE", {{"id", "10"}, {"name", "Home"}}, 4),
                         GatewayStep::dispatch("MESSAGE_CREATE", message, 5), GatewayStep::hold()}});
    rig.discord->set_channels({"55"});
    rig.start("tok");
    // Three heartbeats fall at about 20, 60 and 100 ms, which leaves time for the dispatches to be
    // read before the last one is checked.
    ASSERT_TRUE(rig.frames_on(0, 1, 3));
    // The first text frame on the connection must be IDENTIFY, ahead of any heartbeat.
    EXPECT_EQ(texts_of(rig.gateway.frames()).at(0), discord::gateway_identify_payload("tok"));
    EXPECT_EQ(rig.ops_on(0, 1).back()["d"], 5);
    ASSERT_TRUE(rig.gateway.wait_for([&] { return rig.shell.count("discord://message") == 1; }));
    const auto status = rig.discord->status();
    EXPECT_EQ(status.state, "connected");
    EXPECT_EQ(status.bot_id, "900");
    ASSERT_EQ(status.guilds.size(), 1u);
    EXPECT_EQ(status.guilds[0].name, "Home");
    for (auto& [name, payload] : rig.shell.events()) {
        if (name == "discord://message") {
            // The bot's id is 900, so its own mention is cut from the start: "<@900> hello" is
            // relayed as "hello".
            EXPECT_EQ(payload["content"], "hello");
        }
    }
    // The first heartbeat comes half an interval after HELLO, then one every interval.
    const auto beats = rig.gateway.frames();
    // One IDENTIFY and three heartbeats make four.
    EXPECT_GE(beats.size(), 4u);
}

// Each case breaks a connection that had reached READY, then looks at the second one. With the
// session kept, it opens with RESUME (op 6) at the resume address; with the session dropped, it
// opens with IDENTIFY (op 2) at the configured address.
TEST(DiscordGateway, ReconnectsResumingOrIdentifyingAnew) {
    struct Case {
        const char* what;
        std::vector<GatewayStep> breaks;  // after READY on the first connection
        int next_op;                       // what the second connection opens with
        bool via_resume_url;
    } cases[] = {
        {"two ticks without an ACK", {GatewayStep::no_ack(), GatewayStep::hold()}, 6, true},
        {"op 7", {GatewayStep::send({{"op", 7}, {"d", nullptr}}), GatewayStep::hold()}, 6, true},
        {"op 9 true", {GatewayStep::send({{"op", 9}, {"d", true}}), GatewayStep::hold()}, 6, true},
        {"op 9 false", {GatewayStep::send({{"op", 9}, {"d", false}}), GatewayStep::hold()}, 2, false},
        {"close 4007", {GatewayStep::close(4007)}, 2, false},
        {"close 4009", {GatewayStep::close(4009)}, 2, false},
        {"close without a code", {GatewayStep::close(std::nullopt)}, 6, true},
        {"a dropped stream", {GatewayStep::drop()}, 6, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GatewayRig rig;
        // The extra path makes the two addresses tell apart in the recorded targets, although both
        // lead to the same fake.
        const std::string resume = rig.gateway.url() + "/resume/";
        // Heartbeats every 40 ms only where the case is about them: elsewhere a late ACK on a
        // loaded machine would reconnect by resuming before the case's own break arrives.
        const bool ticks = c.breaks.front().kind == GatewayStep::no_ack().kind;
        std::vector<GatewayStep> first = {GatewayStep::hello(ticks ? 40 : 40000), GatewayStep::await_op(2),
                                          GatewayStep::ready("S1", resume, 7)};
        // The case's own steps follow READY, so a session id and sequence 7 are already known when
        // the break comes.
        first.insert(first.end(), c.breaks.begin(), c.breaks.end());
        // The second connection has to send HELLO too, because the task writes nothing before it.
        rig.gateway.script({first, {GatewayStep::hello(40000), GatewayStep::hold()}});
        rig.start("tok");
        ASSERT_TRUE(rig.frames_on(1, c.next_op));
        EXPECT_EQ(rig.gateway.targets().at(1), c.via_resume_url ? "/resume/?v=10&encoding=json" : "/?v=10&encoding=json");
        if (c.next_op == 6) {
            // No dispatch follows READY, so the sequence to resume from is still READY's own 7.
            EXPECT_EQ(rig.ops_on(1, 6).at(0)["d"], json({{"seq", 7}, {"session_id", "S1"}, {"token", "tok"}}));
        }
        // A connection that reached READY starts the back-off again at one second.
        EXPECT_EQ(rig.waits_now().at(0), 1000);
    }
}

// These codes mean that trying again cannot help. The task ends by itself with a text for the
// user, after one connection and without asking for a back-off wait.
TEST(DiscordGateway, RefusingCloseCodesEndTheTask) {
    struct Case {
        std::uint16_t code;
        std::string text;
    } cases[] = {
        {4004, "Discord did not accept the bot token. Copy it again from the developer portal."},
        {4010, "Discord refused the connection settings. Update Qel Vevu and try again."},
        {4014, "Turn on the Message Content intent for the bot in the Discord developer portal, then connect again."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        GatewayRig rig;
        rig.gateway.script({{GatewayStep::hello(40000), GatewayStep::await_op(2), GatewayStep::close(c.code)}});
        const auto epoch = rig.start();
        ASSERT_TRUE(rig.ended());
        const auto status = rig.discord->status();
        EXPECT_EQ(status.state, "off");
        EXPECT_EQ(status.last_error, c.text);
        EXPECT_EQ(rig.gateway.accepted(), 1);
        EXPECT_TRUE(rig.waits_now().empty());
        // The stop signal is gone: the next connect starts a new task.
        EXPECT_EQ(rig.discord->epoch(), epoch);
        // False means that no task is running, so a later connect would not mistake the ended one
        // for a live connection.
        EXPECT_FALSE(rig.discord->set_channels({}));
    }
}

// A close frame takes its code's action however the peer goes on: it keeps the connection open
// and never finishes the handshake (the task cuts it), or it ends TCP 0.2 s later with a FIN
// (over TLS, where the stream then counts as cut short) or with a reset. The rows run at once.
TEST(DiscordGateway, CloseCodesActWhetherOrNotThePeerEndsTheConnection) {
    using Transport = fakes::DiscordGateway::Transport;
    // What the fake does once its close frame is out. The task's decision must rest on the code
    // alone, not on how the connection then ends.
    struct Peer {
        const char* what;
        Transport transport;
        std::vector<GatewayStep> after;
    };
    const Peer peers[] = {
        {"keeps TCP open", Transport::Plain, {GatewayStep::hold()}},
        {"sends FIN after 0.2 s", Transport::Tls, {GatewayStep::sleep(200ms), GatewayStep::shut(), GatewayStep::hold()}},
        {"resets after 0.2 s", Transport::Plain, {GatewayStep::sleep(200ms), GatewayStep::reset()}},
    };
    // One close code and the outcome expected for it, whichever peer sends it.
    struct Code {
        std::uint16_t code;
        std::optional<std::string> ends_with;  // none: the next connection resumes
    };
    const Code codes[] = {
        {4000, std::nullopt},
        {1000, std::nullopt},
        {4004, "Discord did not accept the bot token. Copy it again from the developer portal."},
        {4014, "Turn on the Message Content intent for the bot in the Discord developer portal, then connect again."},
    };
    // The rig sits behind a pointer because its mutex cannot be moved, while the vector moves rows
    // as it grows. The code pointer refers to the codes array, which outlives the rows.
    struct Row {
        std::string what;
        const Code* code;
        std::unique_ptr<GatewayRig> rig;
    };
    std::vector<Row> rows;
    // Three peers and four codes give twelve rows, each with its own gateway and task.
    for (const auto& peer : peers) {
        for (const auto& code : codes) {
            Row row{std::to_string(code.code) + ", peer " + peer.what, &code, std::make_unique<GatewayRig>(peer.transport)};
            // No heartbeat falls due during a row: only the close frame can end the connection.
            std::vector<GatewayStep> first = {GatewayStep::hello(600000), GatewayStep::await_op(2),
                                              GatewayStep::ready("S1", row.rig->gateway.url(), 7),
                                              GatewayStep::close_frame(code.code)};
            first.insert(first.end(), peer.after.begin(), peer.after.end());
            // Only the resuming codes reach the second script. It stops after HELLO, which is
            // enough to see the RESUME.
            row.rig->gateway.script({first, {GatewayStep::hello(600000), GatewayStep::hold()}});
            rows.push_back(std::move(row));
        }
    }
    // All rows are started before any is checked, so their delays overlap and do not add up.
    for (auto& row : rows) row.rig->start("tok");
    for (auto& row : rows) {
        SCOPED_TRACE(row.what);
        GatewayRig& rig = *row.rig;
        // A refusing code must give the same result with each peer: off, its text kept, no wait
        // and no second connection.
        if (row.code->ends_with) {
            EXPECT_TRUE(rig.ended());
            const auto status = rig.discord->status();
            EXPECT_EQ(status.state, "off");
            EXPECT_EQ(status.last_error, row.code->ends_with);
            EXPECT_TRUE(rig.waits_now().empty());
            EXPECT_EQ(rig.gateway.accepted(), 1);
        } else {
            // A plain failure and continue keep the remaining rows running, where an ASSERT would
            // leave the whole test. Skipping the row also keeps at(0) below from throwing on an
            // empty list.
            if (!rig.frames_on(1, 6)) {
                ADD_FAILURE() << "no RESUME on a second connection";
                continue;
            }
            EXPECT_EQ(rig.ops_on(1, 6).at(0)["d"], json({{"seq", 7}, {"session_id", "S1"}, {"token", "tok"}}));
            EXPECT_EQ(rig.waits_now().at(0), 1000);
            // The second connection got HELLO but no answer to its RESUME, so the status has not
            // returned to "connected".
            EXPECT_EQ(rig.discord->status().state, "connecting");
        }
    }
}

// Three connections drop at once and ask for 1, 2 and 4 s. The fourth reaches READY before it
// drops, so the wait starts again at 1 s and doubles to 32 s. The next step would be 64 s and is
// held at 60 s.
TEST(DiscordGateway, BackOffDoublesToSixtyAndResetsAfterReady) {
    GatewayRig rig;
    std::vector<fakes::GatewayScript> scripts(10, {GatewayStep::drop()});
    scripts[3] = {GatewayStep::hello(40000), GatewayStep::await_op(2), GatewayStep::ready("S", rig.gateway.url()),
                  GatewayStep::drop()};
    rig.gateway.script(scripts);
    rig.start();
    // The rig answers each wait with zero, so twelve of them pass quickly although they add up to
    // minutes.
    ASSERT_TRUE(rig.gateway.wait_for([&] { return rig.waits_now().size() >= 12; }));
    rig.discord->stop();
    const auto waits = rig.waits_now();
    const std::vector<long> expected = {1000, 2000, 4000, 1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000, 60000};
    // More waits may have been recorded before the stop took effect, so only the first twelve are
    // compared.
    EXPECT_EQ(std::vector<long>(waits.begin(), waits.begin() + 12), expected);
    EXPECT_TRUE(rig.ended());
}

// Each first frame here is not a usable HELLO: a zero interval, another op, broken or too deeply
// nested JSON, a binary frame, an early close. All of them lead to a retry, and the fake holds the
// connection open, so it is the task that gives up on it.
TEST(DiscordGateway, BadHelloesReconnectWithoutReset) {
    for (const auto& hello : std::vector<GatewayStep>{
             GatewayStep::send({{"op", 10}, {"d", {{"heartbeat_interval", 0}}}}),
             GatewayStep::send({{"op", 11}}), GatewayStep::text_frame("{not json"),
             GatewayStep::text_frame(std::string(200, '[') + std::string(200, ']')),  // deeper than the reader goes
             GatewayStep::binary("x"),
             GatewayStep::close_frame(4004)}) {  // a refusal before HELLO is just another frame
        SCOPED_TRACE(hello.text);
        GatewayRig rig;
        rig.gateway.script({{hello, GatewayStep::hold()}});
        rig.start();
        ASSERT_TRUE(rig.gateway.wait_for([&] { return rig.waits_now().size() >= 3; }));
        rig.discord->stop();
        // The waits run 1000, 2000, 4000. A reset after each connection would have made the third
        // one 1000 again.
        EXPECT_EQ(rig.waits_now().at(2), 4000);
        EXPECT_TRUE(texts_of(rig.gateway.frames()).empty());  // nothing was sent: no IDENTIFY without a HELLO
    }
}

// The limit is lowered to 4096 bytes and the frame carries 8000 characters of data. The task
// treats this like a lost stream: it keeps the session, and the second connection opens with
// RESUME.
TEST(DiscordGateway, OversizedFrameIsAReadFailure) {
    GatewayRig rig(fakes::DiscordGateway::Transport::Tls, [](discord::DiscordConfig& c) { c.max_frame = 4096; });
    rig.gateway.script({{GatewayStep::hello(40000), GatewayStep::await_op(2), GatewayStep::ready("S", rig.gateway.url()),
                         GatewayStep::text_frame(R"({"op":0,"t":"X","d":")" + std::string(8000, 'x') + "\"}"),
                         GatewayStep::hold()},
                        {GatewayStep::hello(40000), GatewayStep::hold()}});
    rig.start();
    EXPECT_TRUE(rig.frames_on(1, 6));
}

TEST(DiscordGateway, DispatchWhileTheVaultIsLockedEndsTheTask) {
    GatewayRig rig;
    rig.gateway.script({{GatewayStep::hello(40000), GatewayStep::await_op(2), GatewayStep::ready("S", rig.gateway.url()),
                         GatewayStep::hold()}});
    // The key is gone before the task starts, so READY is the first dispatch to meet a locked
    // vault.
    rig.vault.take_and_wipe();
    rig.start();
    ASSERT_TRUE(rig.ended());
    const auto status = rig.discord->status();
    EXPECT_EQ(status.state, "off");
    // Locking is not a connection failure, so the status goes to "off" without an error text.
    EXPECT_FALSE(status.last_error.has_value());
    // The close frame is waited for separately, since the fake may record it after the task has
    // ended. It carries a code, so the task said goodbye and did not just drop the connection.
    EXPECT_TRUE(rig.gateway.wait_for([&] {
        for (auto& f : rig.gateway.frames())
            if (f.close && f.close_code) return true;
        return false;
    }));
}

// Certificate failures count as connection failures: the task reports the error and keeps retrying
// until it is stopped.
TEST(DiscordGateway, UntrustedCertificateNeverGetsTheToken) {
    struct Case {
        const char* what;
        std::function<void(discord::DiscordConfig&)> adjust;
    } cases[] = {
        {"the system store does not know the test CA", [](discord::DiscordConfig& c) { c.ca_pem.clear(); }},
        {"the name does not match", [](discord::DiscordConfig& c) {
             // Only the nine characters of the address change. The connection still reaches the
             // same fake, so the name check alone makes it fail.
             c.gateway_url.replace(c.gateway_url.find("127.0.0.1"), 9, "localhost");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        GatewayRig rig(fakes::DiscordGateway::Transport::Tls, c.adjust);
        rig.start();
        ASSERT_TRUE(rig.gateway.wait_for([&] { return rig.waits_now().size() >= 2; }));
        EXPECT_EQ(rig.discord->status().last_error, "Could not reach Discord. Retrying.");
        rig.discord->stop();
        // No target means that not even the WebSocket upgrade request arrived, so the failure came
        // during the TLS handshake, before anything could be sent over the connection.
        EXPECT_TRUE(rig.gateway.targets().empty());
        EXPECT_TRUE(texts_of(rig.gateway.frames()).empty());
        EXPECT_TRUE(rig.ended());
    }
}

TEST(DiscordGateway, StopDuringConnectOrHelloSendsNothing) {
    // A listener that accepts and never speaks TLS: the task stays in its connect step.
    boost::asio::io_context io;
    // Port 0 lets the system pick a free port. No accept call is needed: the system completes the
    // TCP connection itself, and the client then waits for a TLS answer that never comes.
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    const auto port = silent.local_endpoint().port();
    GatewayRig connecting(fakes::DiscordGateway::Transport::Tls, [&](discord::DiscordConfig& c) {
        c.gateway_url = "wss://127.0.0.1:" + std::to_string(port);
    });
    connecting.start();
    // Nothing can be observed from outside at this stage, so a short sleep gives the task time to
    // get into the handshake.
    std::this_thread::sleep_for(100ms);
    connecting.discord->stop();
    EXPECT_TRUE(connecting.ended());

    GatewayRig hello;
    hello.gateway.script({{GatewayStep::hold()}});
    hello.start();
    // A recorded target shows that the upgrade request has arrived. As the script sends no HELLO,
    // the task is now waiting for one.
    ASSERT_TRUE(hello.gateway.wait_for([&] { return hello.gateway.targets().size() == 1; }));
    hello.discord->stop();
    EXPECT_TRUE(hello.ended());
    EXPECT_TRUE(hello.gateway.wait_for([&] { return !hello.gateway.frames().empty(); }));
    for (auto& f : hello.gateway.frames()) {
        EXPECT_TRUE(f.close);
        EXPECT_FALSE(f.close_code.has_value());  // the stream ended: not even a close frame
    }
}

// After READY both ways of stopping must say goodbye with a close code, unlike a stop before
// HELLO, which just ends the stream.
TEST(DiscordGateway, StopAndShutdownSendACloseFrame) {
    for (bool shutdown : {false, true}) {
        SCOPED_TRACE(shutdown ? "program closes" : "discord_stop");
        GatewayRig rig(fakes::DiscordGateway::Transport::Plain);
        rig.gateway.script({{GatewayStep::hello(40000), GatewayStep::await_op(2),
                             GatewayStep::ready("S", rig.gateway.url()), GatewayStep::hold()}});
        rig.start();
        ASSERT_TRUE(rig.gateway.wait_for([&] { return rig.discord->status().state == "connected"; }));
        // The rig's destructor calls shutdown again afterwards, so a second call has to be
        // harmless.
        if (shutdown)
            rig.loop.rt.shutdown();
        else
            rig.discord->stop();
        EXPECT_TRUE(rig.gateway.wait_for([&] {
            for (auto& f : rig.gateway.frames())
                if (f.close && f.close_code) return true;
            return false;
        }));
        EXPECT_TRUE(rig.ended());
    }
}
