/*
 * Drives the two guest requests that the host's page has to answer, drafts and texts. A test
 * starts a request, reads its id from the event the host emits, and completes the reply by passing
 * that id to host_draft_done or host_text_done. The refusal tables also pin which check wins when
 * a request breaks several rules. Rate limits follow the fixture's clock, which a test can
 * advance, while an unanswered draft runs out in real time.
 */
#include "mp_fixture.hpp"

namespace ovik::test {
namespace {

class MpAsks : public MpTable {
protected:
    // Publishes a whole new table instead of changing the last one, so whatever is not passed
    // falls back: after lend(true), texting is off and only "a" has an open turn.
    void lend(bool on, std::optional<multiplayer::TextRules> texting = std::nullopt, std::vector<std::string> open = {"a"}) {
        multiplayer::Table t;
        t.lend = on;
        t.texting = texting;
        t.open = std::move(open);
        multiplayer::host_table(*s, t, std::nullopt);
    }
    // Waits until there are more draft events than drafts_seen, so the id belongs to a new request
    // and not to one already answered. A test that let drafts through without this helper has to
    // bring drafts_seen up to date first.
    std::string pending_draft() {
        EXPECT_TRUE(eventually([&] { return events("mp://draft") > drafts_seen; }));
        drafts_seen = events("mp://draft");
        return last("mp://draft")["id"];
    }
    int drafts_seen = 0;
    // Elements alternate from "user" to "them", starting with "user", and all carry user_text.
    // With 0 elements the thread is an empty array.
    static std::string text_body(const std::string& who, int elements, const std::string& user_text = "hi") {
        Json thread = Json::array();
        for (int i = 0; i < elements; ++i) thread.push_back({{"from", i % 2 ? "them" : "user"}, {"text", user_text}});
        return Json{{"who", who}, {"thread", thread}}.dump();
    }
};

TEST_F(MpAsks, DraftAdmissionTable) {
    const std::string a = seat("a");
    struct Case {
        bool lend;
        std::vector<std::string> open;
        std::string hint;
        unsigned status;
        std::string word;
    };
    // The first row breaks two rules, no lending and no open turn, and gets draft_off, so lending
    // is checked before the turn.
    const std::vector<Case> cases{
        {false, {}, "h", 403, "draft_off"},
        {true, {}, "h", 409, "not_your_turn"},
        {true, {"a"}, std::string(2049, 'h'), 413, "too_long"},
    };
    for (const auto& c : cases) {
        lend(c.lend, std::nullopt, c.open);
        auto r = call(req("POST", "/mp/draft", a, Json{{"hint", c.hint}}.dump()));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(word(r), c.word);
    }
    // The hint is too long as well, yet the answer is 401: for drafts the token is checked before
    // the hint's length.
    EXPECT_EQ(call(req("POST", "/mp/draft", "gone", Json{{"hint", std::string(3000, 'h')}}.dump())).status, 401u);
}

TEST_F(MpAsks, DraftAnswersAndLimits) {
    const std::string a = seat("a");
    lend(true);
    // 2048 characters is the longest hint let in; the table above has 2049 refused.
    auto first = start(req("POST", "/mp/draft", a, Json{{"hint", std::string(2048, 'h')}}.dump()));
    const std::string id = pending_draft();
    EXPECT_EQ(last("mp://draft")["player"], "a");
    EXPECT_EQ(word(call(req("POST", "/mp/draft", a, "{}"))), "draft_busy");
    // An overlong answer is cut, not refused: 40000 characters reach the guest as 32768.
    multiplayer::host_draft_done(*s, id, std::string(40000, 'd'), std::nullopt);
    auto r = first.get();
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(body(r)["text"].get<std::string>().size(), 32768u);
    multiplayer::host_draft_done(*s, id, "late", std::nullopt);  // ignored
    struct Case {
        std::optional<std::string> text, error;
        unsigned status;
        std::string word;
    };
    // An error wins even when a text comes with it, and an answer with neither becomes
    // draft_failed.
    const std::vector<Case> cases{{"t", "draft_refused", 502, "draft_refused"}, {std::nullopt, std::nullopt, 502, "draft_failed"}};
    for (const auto& c : cases) {
        auto p = start(req("POST", "/mp/draft", a, "[]"));
        multiplayer::host_draft_done(*s, pending_draft(), c.text, c.error);
        auto got = p.get();
        EXPECT_EQ(got.status, c.status);
        EXPECT_EQ(word(got), c.word);
    }
    // Three admitted; three more within 600 s, then the seventh is slowed down.
    for (int i = 0; i < 3; ++i) {
        auto p = start(req("POST", "/mp/draft", a, "{}"));
        multiplayer::host_draft_done(*s, pending_draft(), "x", std::nullopt);
        p.get();
    }
    // Six were admitted: the first, the two failed ones in the table and the three in the loop.
    // Failed drafts count towards the limit, but the draft_busy refusal did not.
    EXPECT_EQ(word(call(req("POST", "/mp/draft", a, "{}"))), "slow_down");
    clock.advance(600s);
    auto p = start(req("POST", "/mp/draft", a, "{}"));
    multiplayer::host_draft_done(*s, pending_draft(), "x", std::nullopt);
    EXPECT_EQ(p.get().status, 200u);
}

TEST_F(MpAsks, UnansweredAndWithdrawnDrafts) {
    // Short enough for the unanswered draft to run out within the test; reset() follows the
    // change, and the guest is seated anew after it.
    timeouts.draft = 50ms;
    reset();
    const std::string a = seat("a");
    lend(true);
    auto r = call(req("POST", "/mp/draft", a, "{}"));
    EXPECT_EQ(r.status, 408u);
    EXPECT_EQ(word(r), "draft_failed");
    EXPECT_EQ(last("mp://draft-cancel")["id"], last("mp://draft")["id"]);
    // Long enough that the kick below, not the timeout, ends the next draft.
    timeouts.draft = 10s;
    reset();
    const std::string b = seat("a");
    lend(true);
    // The expired draft never went through pending_draft, so its event is still uncounted. Without
    // this line pending_draft could return at once with the expired draft's id.
    drafts_seen = events("mp://draft");
    auto waiting = start(req("POST", "/mp/draft", b, "{}"));
    const std::string id = pending_draft();
    multiplayer::host_kick(*s, "a");
    EXPECT_EQ(word(waiting.get()), "draft_failed");
    EXPECT_EQ(last("mp://draft-cancel")["id"], id);
    EXPECT_EQ(events("mp://draft-cancel"), 2);  // the guard found nothing more to withdraw
    // A dropped request withdraws its draft too.
    reset();
    const std::string c = seat("c");
    {
        // The turn has to be open for "c"; lend's default would open it for "a".
        multiplayer::Table t;
        t.lend = true;
        t.open = {"c"};
        multiplayer::host_table(*s, t, std::nullopt);
    }
    EXPECT_FALSE(call_until_gone(req("POST", "/mp/draft", c, "{}"), 100ms));
    EXPECT_TRUE(s->drafts.empty());
    // Event counts carry over reset(): one cancel from the timeout, one from the kick and one from
    // the dropped request.
    EXPECT_EQ(events("mp://draft-cancel"), 3);
}

TEST_F(MpAsks, TextRulesTable) {
    const std::string a = seat("a");
    struct Case {
        std::optional<multiplayer::TextRules> rules;
        std::string body;
        unsigned status;
        std::string word;
    };
    // The accepted thread length ends below 65 elements, and an empty thread or an empty name is
    // refused too. The last body is only spaces, so its 413 shows that size is checked before the
    // JSON is read.
    const std::vector<Case> cases{
        {multiplayer::TextRules{10, 0}, "[1,2]", 400, "bad_request"},
        {multiplayer::TextRules{10, 0}, text_body("", 1), 400, "bad_request"},
        {multiplayer::TextRules{10, 0}, text_body("Mia", 0), 400, "bad_request"},
        {multiplayer::TextRules{10, 0}, text_body("Mia", 65), 400, "bad_request"},
        {std::nullopt, text_body("Mia", 1), 403, "texting_off"},
        {multiplayer::TextRules{10, 500}, text_body("Mia", 1, std::string(501, 'x')), 413, "too_long"},
        {multiplayer::TextRules{10, 0}, std::string(16385, ' '), 413, "too_long"},
    };
    for (const auto& c : cases) {
        lend(false, c.rules, {});
        auto r = call(req("POST", "/mp/text", a, c.body, false));
        EXPECT_EQ(r.status, c.status) << c.body.substr(0, 40);
        EXPECT_EQ(word(r), c.word);
    }
    // Unlike a draft's hint, an oversized text body is refused before the token is looked at,
    // hence 413 and not 401.
    EXPECT_EQ(call(req("POST", "/mp/text", "gone", std::string(16385, ' '), false)).status, 413u);
}

TEST_F(MpAsks, TextsAnsweredAndCounted) {
    const std::string a = seat("a");
    // No turn is open here, and the text is still taken: texts do not depend on whose turn it is.
    lend(false, multiplayer::TextRules{0, 500}, {});
    auto p = start(req("POST", "/mp/text", a, text_body(std::string(100, 'W'), 1, std::string(500, 'x')), false));
    ASSERT_TRUE(eventually([&] { return events("mp://text") == 1; }));
    const Json ev = last("mp://text");
    // The name is cut from 100 to 80 characters, while the 500 character message passes because it
    // is exactly at the limit.
    EXPECT_EQ(ev["who"], std::string(80, 'W'));
    EXPECT_EQ(ev["player"], "a");
    EXPECT_EQ(word(call(req("POST", "/mp/text", a, text_body("Mia", 1), false))), "text_busy");
    multiplayer::host_text_done(*s, ev["id"], "reply", std::nullopt);
    EXPECT_EQ(body(p.get())["text"], "reply");
    // per_hour 0 acts as 1.
    EXPECT_EQ(word(call(req("POST", "/mp/text", a, text_body("Mia", 1), false))), "text_limit");
}

}  // namespace
}  // namespace ovik::test
