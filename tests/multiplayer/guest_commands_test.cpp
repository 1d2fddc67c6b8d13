// The guest's commands through the dispatcher, against scripted hosts.
#include "multiplayer/guest_fixture.hpp"

#include "core/base64.hpp"
#include "multiplayer/guest/guest_http.hpp"

namespace ovik::test {
namespace {

using GuestCommands = GuestSide;

// The final count ties the cases together: a join adds to it only when its request reaches the
// host. The accepted join, the 409, the null body and the three malformed bodies make 1 + 1 + 1 +
// 3 = 6.
TEST_F(GuestCommands, JoinTriesTheInviteAddressesInOrder) {
    const auto other = multiplayer::make_self_signed_pair();
    fakes::FakeMpHost stranger(other.cert_pem, other.key_pem);
    host.script("/mp/join", {Reply{200, "application/json", R"({"token":"t1","player":"p2"})"}});
    auto join = [&](std::vector<std::string> addrs) {
        return call("mp_guest_join", Json{{"addrs", addrs}, {"fp", fp}, {"secret", "s3cret"}, {"persona", {{"name", "Ana"}}}});
    };
    auto ok = join({closed_addr(), host.addr()});
    ASSERT_FALSE(ok.error) << *ok.error;
    EXPECT_EQ(ok.value, (Json{{"token", "t1"}, {"player", "p2"}, {"addr", host.addr()}}));
    const auto sent = host.requests("/mp/join");
    ASSERT_EQ(sent.size(), 1u);
    // The host is sent the secret and the persona only. The address list and the fingerprint stay
    // with the guest, and there is no token yet to authorize with.
    EXPECT_EQ(Json::parse(sent[0].body), (Json{{"secret", "s3cret"}, {"persona", {{"name", "Ana"}}}}));
    EXPECT_EQ(sent[0].authorization, "");
    EXPECT_EQ(sent[0].content_type, "application/json");

    // Eight addresses at most; a wrong certificate stops at once; so does a refusal.
    std::vector<std::string> nine(8, closed_addr());
    // The reachable host is the ninth entry, behind eight closed ports, so the join ends as
    // unreachable without asking it.
    nine.push_back(host.addr());
    EXPECT_EQ(join(nine).error, "unreachable");
    // The host would have accepted this join, but the mismatch at the first address ends the walk
    // before its turn.
    EXPECT_EQ(join({stranger.addr(), host.addr()}).error, "pin");
    EXPECT_EQ(join({}).error, "unreachable");
    EXPECT_EQ(join({"ws://127.0.0.1:9/v1/join/bad"}).error, "relay_unreachable");
    host.script("/mp/join", {Reply{409, "application/json", R"({"error":"full"})"}});
    // The same address is listed twice: if a refusal let the walk go on, the host would log two
    // requests here instead of one.
    EXPECT_EQ(join({host.addr(), host.addr()}).error, "full");
    host.script("/mp/join", {Reply{200, "application/json", "null"}});
    // A null body counts as a success without fields, so the answer holds just the address that
    // replied.
    EXPECT_EQ(join({host.addr()}).value, (Json{{"addr", host.addr()}}));
    // Text that is not JSON, an array and a body one byte over kReplyLimit all end as the same
    // plain "error".
    for (std::string bad : {std::string("plain"), std::string("[1]"), std::string(multiplayer::kReplyLimit + 1, ' ')}) {
        host.script("/mp/join", {Reply{200, "application/json", bad}});
        EXPECT_EQ(join({host.addr()}).error, "error");
    }
    EXPECT_EQ(host.requests("/mp/join").size(), 6u);
    // A missing secret is caught while the arguments are read. Otherwise the empty address list
    // would have given "unreachable", as above.
    EXPECT_EQ(fails("mp_guest_join", Json{{"addrs", Json::array()}, {"fp", fp}, {"persona", nullptr}}).rfind("invalid args `secret` for command `mp_guest_join`", 0), 0u);
}

// The join is dispatched by hand because call() blocks until the command answers, which would
// leave no moment to cancel it.
TEST_F(GuestCommands, JoinCancelEndsTheWaitingJoin) {
    Reply slow{200, "application/json", R"({"token":"t"})"};
    slow.delay = std::chrono::seconds(3);
    host.script("/mp/join", {slow});
    auto responder = std::make_shared<RecordingResponder>();
    ipc::Invocation inv;
    inv.cmd = "mp_guest_join";
    inv.payload = Json{{"addrs", {host.addr()}}, {"fp", fp}, {"secret", "s"}, {"persona", nullptr}};
    inv.responder = responder;
    ASSERT_TRUE(dispatcher.dispatch(inv));
    // The cancel must wait until the host has logged the request, or it could run before there is
    // a join to end. The 3 s delay holds the reply back meanwhile.
    ASSERT_TRUE(host.wait_requests("/mp/join", 1, std::chrono::seconds(5)));
    value("mp_guest_join_cancel", Json::object());
    responder->wait();
    EXPECT_EQ(responder->error, "cancelled");
}

TEST_F(GuestCommands, TableCommandsSendTheBodiesTheHostReads) {
    for (const char* route : {"/mp/turn", "/mp/say", "/mp/vote", "/mp/persona", "/mp/act", "/mp/sheet"})
        host.script(route, {Reply{204, "", ""}});
    // Nothing is sent for a seat that is not live.
    EXPECT_EQ(fails("mp_guest_say", with_seat({{"text", "hi"}, {"id", "1"}})), "not_connected");
    connect({host.addr()});
    // This token differs from the connected one in letter case only, so a seat matches on the
    // exact token and not on the fingerprint alone.
    EXPECT_EQ(fails("mp_guest_say", Json{{"fp", fp}, {"token", "TOK-abc_123"}, {"text", "hi"}, {"id", "1"}}), "not_connected");
    struct Case {
        const char* cmd;
        Json args;
        const char* route;
        Json body;
    };
    // A null id and an absent "to" both reach the host as empty strings. The persona and the act
    // are sent bare as the whole body, while the sheet stays wrapped under its own key.
    const std::vector<Case> cases{
        {"mp_guest_turn", {{"text", "Go"}, {"pass", false}, {"id", nullptr}}, "/mp/turn",
         {{"text", "Go"}, {"pass", false}, {"id", ""}, {"to", ""}}},
        {"mp_guest_turn", {{"text", ""}, {"pass", true}, {"id", "l1"}, {"to", "m2"}}, "/mp/turn",
         {{"text", ""}, {"pass", true}, {"id", "l1"}, {"to", "m2"}}},
        {"mp_guest_say", {{"text", "hello"}, {"id", "c1"}}, "/mp/say", {{"text", "hello"}, {"id", "c1"}}},
        {"mp_guest_vote", {{"vote", "v1"}, {"yes", true}, {"id", "b1"}}, "/mp/vote", {{"vote", "v1"}, {"yes", true}, {"id", "b1"}}},
        {"mp_guest_persona", {{"persona", {{"name", "Bo"}}}}, "/mp/persona", {{"name", "Bo"}}},
        {"mp_guest_act", {{"act", {1, 2}}}, "/mp/act", {1, 2}},
        {"mp_guest_sheet", {{"sheet", {{"hp", 3}}}}, "/mp/sheet", {{"sheet", {{"hp", 3}}}}},
    };
    for (const auto& c : cases) {
        // Both turn cases use one route and the host keeps its log, so each case checks for one
        // request more than before: 0 to 1, then 1 to 2.
        const auto before = host.requests(c.route).size();
        EXPECT_EQ(value(c.cmd, with_seat(c.args)), nullptr) << c.cmd;
        const auto sent = host.requests(c.route);
        ASSERT_EQ(sent.size(), before + 1) << c.cmd;
        EXPECT_EQ(Json::parse(sent.back().body), c.body) << c.cmd;
        EXPECT_EQ(sent.back().authorization, "Bearer " + token);
        EXPECT_EQ(sent.back().content_type, "application/json");
    }
    host.script("/mp/vote", {Reply{403, "application/json", R"({"error":"vote_gone"})"}});
    EXPECT_EQ(fails("mp_guest_vote", with_seat({{"vote", "v1"}, {"yes", true}, {"id", "b2"}})), "vote_gone");
    // Leaving out "yes" is an argument error that names the field; it is not taken as a no vote.
    EXPECT_NE(fails("mp_guest_vote", with_seat({{"vote", "v1"}, {"id", "b2"}})).find("yes"), std::string::npos);
}

// The caller gets null whatever the host replies, so only the host's request count shows whether a
// typing notice was sent.
TEST_F(GuestCommands, TypingStopsOnlyForAHostWithoutTheRoute) {
    connect({host.addr()});
    auto typing = [&] { EXPECT_EQ(value("mp_guest_typing", with_seat({{"typing", true}})), nullptr); };
    // Neither of these statuses says that the route is missing, so both notices go out and the
    // next one is still sent.
    for (unsigned status : {500u, 403u}) {
        host.script("/mp/typing", {Reply{status, "application/json", "{}"}});
        typing();
    }
    // The first 405 is the third request and makes the guest stop; the second call succeeds
    // without sending, which keeps the count at 3.
    host.script("/mp/typing", {Reply{405, "", ""}});
    typing();
    typing();
    ASSERT_EQ(host.requests("/mp/typing").size(), 3u);
    EXPECT_EQ(Json::parse(host.requests("/mp/typing")[0].body), (Json{{"typing", true}, {"place", ""}}));
    connect({host.addr()});  // a new live session sends again
    typing();
    // The script still answers 405, so the fourth request shows that connecting again cleared what
    // the guest had learned about the route.
    EXPECT_EQ(host.requests("/mp/typing").size(), 4u);
}

TEST_F(GuestCommands, ADraftAbortsAWaitingText) {
    connect({host.addr()});
    Reply slow{200, "application/json", R"({"text":"late"})"};
    slow.delay = std::chrono::seconds(4);
    host.script("/mp/text", {slow});
    host.script("/mp/draft", {Reply{200, "application/json", R"({"text":"a draft"})"}});
    auto responder = std::make_shared<RecordingResponder>();
    ipc::Invocation inv;
    inv.cmd = "mp_guest_text";
    inv.payload = with_seat({{"who", "Mira"}, {"thread", {{"m", 1}}}});
    inv.responder = responder;
    ASSERT_TRUE(dispatcher.dispatch(inv));
    // The text must be in flight before the cancel and the draft run, otherwise there would be
    // nothing for them to leave alone or abort.
    ASSERT_TRUE(host.wait_requests("/mp/text", 1, std::chrono::seconds(5)));
    EXPECT_EQ(Json::parse(host.requests("/mp/text")[0].body), (Json{{"who", "Mira"}, {"thread", {{"m", 1}}}}));
    // Another seat's cancel leaves it alone; the draft ends it.
    value("mp_guest_draft_cancel", Json{{"fp", fp}, {"token", "other"}});
    EXPECT_EQ(value("mp_guest_draft", with_seat({{"hint", "be brief"}})), "a draft");
    responder->wait();
    // "cancelled" rather than a value shows that the draft ended the text before its reply, held
    // back for 4 s, could arrive.
    EXPECT_EQ(responder->error, "cancelled");
    // A draft needs a JSON object whose text is a string; 7 is refused and not converted. The last
    // body is kReplyLimit characters plus 11 of JSON around them, so it is over the cap.
    for (auto [body, want] : std::vector<std::pair<std::string, std::string>>{
             {R"({"text":7})", "error"}, {"plain", "error"}, {R"({"text":"ok"})", ""},
             // An answer over the reply cap is a broken answer, not "too_big".
             {R"({"text":")" + std::string(multiplayer::kReplyLimit, 'x') + R"("})", "error"}}) {
        host.script("/mp/draft", {Reply{200, "application/json", body}});
        EXPECT_EQ(fails("mp_guest_draft", with_seat({{"hint", ""}})), want) << body.substr(0, 20);
    }
}

TEST_F(GuestCommands, CardsAndPicturesKeepTheirLimits) {
    connect({host.addr()});
    const std::size_t cards_limit = 4194304;
    // The JSON around the filler takes 22 characters, 19 before it and 3 after, so the body is
    // exactly at the 4 MiB limit.
    std::string exact = R"({"rev":1,"cards":[")" + std::string(cards_limit - 22, 'c') + "\"]}";
    ASSERT_EQ(exact.size(), cards_limit);
    struct CardCase {
        Reply reply;
        std::string failure;
    };
    // The added space leaves the JSON valid, so size alone fails the second case. The array passes
    // because the cards are handed on in whatever JSON shape the host sent.
    const std::vector<CardCase> card_cases{
        {Reply{200, "application/json", exact}, ""},
        {Reply{200, "application/json", exact + " "}, "too_big"},
        {Reply{200, "application/json", "[1,2]"}, ""},
        {Reply{200, "application/json", "not json"}, "error"},
        {Reply{401, "application/json", R"({"error":"gone"})"}, "gone"},
    };
    for (const auto& c : card_cases) {
        host.script("/mp/cards", {c.reply});
        EXPECT_EQ(fails("mp_guest_cards", seat()), c.failure) << c.reply.body.substr(0, 20);
    }
    host.script("/mp/cards", {Reply{200, "application/json", "[1,2]"}});
    EXPECT_EQ(value("mp_guest_cards", seat()), Json::parse("[1,2]"));

    const std::string three(3145728, 'p');
    struct PicCase {
        std::string kind;
        Reply reply;
        std::string want;  // "ok" or the failure
    };
    // One byte over 3 MiB is too_big for "inline" but fine for "image". The content type has to
    // match exactly: image/jpg, an added charset, SVG and an empty type all fail. So does the kind
    // "Avatar", though its picture is a good one.
    const std::vector<PicCase> pics{
        {"image", Reply{200, "image/png", "PNG"}, "ok"},
        {"inline", Reply{200, "image/webp", three}, "ok"},
        {"inline", Reply{200, "image/webp", three + "p"}, "too_big"},
        {"image", Reply{200, "image/webp", three + "p"}, "ok"},
        {"avatar", Reply{200, "image/jpg", "J"}, "error"},
        {"image", Reply{200, "image/png; charset=binary", "P"}, "error"},
        {"image", Reply{200, "image/svg+xml", "<svg/>"}, "error"},
        {"image", Reply{200, "", "?"}, "error"},
        {"Avatar", Reply{200, "image/png", "P"}, "error"},
        {"image", Reply{404, "application/json", R"({"error":"no_image"})"}, "no_image"},
    };
    for (const auto& c : pics) {
        // Both routes get the same reply, so a case need not say which route its kind is fetched
        // from.
        host.script("/mp/image", {c.reply});
        host.script("/mp/avatar", {c.reply});
        auto a = call("mp_guest_image", with_seat({{"kind", c.kind}, {"id", "k 1&x=y"}}));
        EXPECT_EQ(a.error.value_or("ok"), c.want) << c.kind << " " << c.reply.content_type;
        if (!a.error) {
            const auto& b = c.reply.body;
            EXPECT_EQ(a.value, "data:" + c.reply.content_type + ";base64," +
                                   core::base64_encode({reinterpret_cast<const std::uint8_t*>(b.data()), b.size()}));
        }
    }
    // The id is form-encoded: the space becomes +, & becomes %26 and = becomes %3D. Unescaped,
    // "&x=y" would read as a second query parameter.
    EXPECT_EQ(host.requests("/mp/image")[0].target, "/mp/image?key=k+1%26x%3Dy");
    host.script("/mp/avatar", {Reply{200, "image/gif", "G"}});
    EXPECT_EQ(value("mp_guest_image", with_seat({{"kind", "avatar"}, {"id", "a"}})), "data:image/gif;base64,Rw==");
    EXPECT_EQ(host.requests("/mp/avatar").back().target, "/mp/avatar?id=a");
    value("mp_guest_disconnect", Json{{"fp", fp}});
    // On a live seat this kind gives "error", so "not_connected" shows that the seat is checked
    // before the kind.
    EXPECT_EQ(fails("mp_guest_image", with_seat({{"kind", "Avatar"}, {"id", "a"}})), "not_connected");
}

// The first four leaves run without a live session, so they depend only on the addresses passed
// in.
TEST_F(GuestCommands, LeaveTriesTheCurrentAddressFirst) {
    const auto other_pair = multiplayer::make_self_signed_pair();
    const std::string dead = closed_addr();
    host.script("/mp/leave", {Reply{200, "application/json", "{}"}});
    auto leave = [&](std::vector<std::string> addrs) {
        return fails("mp_guest_leave", Json{{"session", {{"addrs", addrs}, {"fp", fp}, {"token", token}}}});
    };
    EXPECT_EQ(leave({dead, host.addr()}), "");
    ASSERT_EQ(host.requests("/mp/leave").size(), 1u);
    EXPECT_EQ(host.requests("/mp/leave")[0].body, "{}");
    EXPECT_EQ(host.requests("/mp/leave")[0].authorization, "Bearer " + token);
    host.script("/mp/leave", {Reply{403, "application/json", R"({"error":"gone"})"}});
    // A refusal is final: going on to the dead address could have turned "gone" into
    // "unreachable".
    EXPECT_EQ(leave({host.addr(), dead}), "gone");
    EXPECT_EQ(leave({}), "unreachable");
    EXPECT_EQ(leave({dead}), "unreachable");
    // The live session: its current address first, and it is forgotten.
    fakes::FakeMpHost second(pair.cert_pem, pair.key_pem);
    // The second host shares the first one's certificate, so one fingerprint fits both and only
    // the order of addresses decides who is asked.
    second.script("/mp/leave", {Reply{200, "application/json", "{}"}});
    value("mp_guest_connect", Json{{"session", {{"addrs", {second.addr(), host.addr()}}, {"fp", fp}, {"token", token}}}});
    // The leave names the first host first, and that host still answers 403 "gone". An empty
    // failure therefore means the live session's own address went ahead of the list.
    EXPECT_EQ(leave({host.addr(), second.addr()}), "");
    EXPECT_EQ(second.requests("/mp/leave").size(), 1u);
    EXPECT_EQ(value("mp_guest_last", Json::object()), nullptr);
    EXPECT_EQ(fails("mp_guest_say", with_seat({{"text", "x"}, {"id", "1"}})), "not_connected");
    (void)other_pair;
}

TEST_F(GuestCommands, ConnectDisconnectAndLast) {
    EXPECT_EQ(value("mp_guest_last", Json::object()), nullptr);
    connect({});
    auto last = value("mp_guest_last", Json::object());
    EXPECT_EQ(last["fp"], fp);
    EXPECT_EQ(last["token"], token);
    EXPECT_TRUE(last["view"].is_null());
    // The session runs on its own after the connect, so either state may be seen, depending on how
    // far it has got.
    EXPECT_TRUE(last["state"]["state"] == "connecting" || last["state"]["state"] == "retrying");
    // No address: the commands cannot reach anything.
    EXPECT_EQ(fails("mp_guest_say", with_seat({{"text", "x"}, {"id", "1"}})), "unreachable");
    // Changing the first digit gives a fingerprint of the same length that is sure to differ:
    // "0f.." becomes "1f..", "a3.." becomes "03..". Disconnecting it must leave the live session
    // in place.
    value("mp_guest_disconnect", Json{{"fp", std::string(1, fp[0] == '0' ? '1' : '0') + fp.substr(1)}});
    EXPECT_NE(value("mp_guest_last", Json::object()), nullptr);
    value("mp_guest_disconnect", Json{{"fp", fp}});
    EXPECT_EQ(value("mp_guest_last", Json::object()), nullptr);
}

}  // namespace
}  // namespace ovik::test
