// Pairing codes and join requests between copies of one library on a real shared folder: the
// code's form, one code admitting one device, codes that expired or were replaced, what a
// member lists, refusals on both sides, and which transport's failure a command answers.
#include <gtest/gtest.h>

#include "core/hex.hpp"
#include "support/error_of.hpp"
#include "sync/control/grants.hpp"
#include "sync/control/outbox.hpp"
#include "sync/control/pair_codes.hpp"
#include "sync/devices/device_keys.hpp"
#include "sync/group/group_key.hpp"
#include "sync/group/group_store.hpp"
#include "sync/group/membership.hpp"
#include "mail_device_fixture.hpp"

using namespace ovik;
using ovik::test::error_of;
using ovik::test::MailDevice;

namespace {

// Sharing ownership with an empty pointer gives a shared_ptr that points at t but owns nothing, so
// dropping the list does not delete t. The transport must outlive the list.
sync::TransportList only(sync::SyncTransport& t, const std::string& name = "folder") {
    return {{name, std::shared_ptr<sync::SyncTransport>(std::shared_ptr<void>(), &t)}};
}

// Only m is in a group; j and x hold the same library key and see the same folder, and must be let
// in. The folder and the key come before the devices, which are built from them.
struct Trio {
    test::TempFolder shared;
    vault::Key library = test::random_key();
    MailDevice m{library, shared.path()};  // the member
    MailDevice j{library, shared.path()};  // joining
    MailDevice x{library, shared.path()};  // another copy
    // Each device has tables of its own, because the code a member offers and the join a device
    // has pending are looked up there. Passing another device's table would mix the two sides.
    sync::PairTables mt, jt, xt;

    Trio() { sync::group_start(m.vault, m.db, m.files, m.me, "Member"); }

    std::vector<std::string> waiting() {
        std::vector<std::string> out;
        for (const auto& r : sync::join_requests_read(m.ctx, mt, m.box)) out.push_back(r.device);
        return out;
    }
};

// The hex form that a join request carries in its "public" field, for requests a test writes by
// hand.
std::string public_hex(MailDevice& d) { return core::hex(sync::device_public_own(d.files, d.me, d.vault)); }

// A transport whose every call fails with a relay word.
class RefusingTransport final : public sync::SyncTransport {
public:
    // The address, the deletion key and the size limit are answered without an error, so a command
    // gets past its preparations and fails only once it posts, reads or takes down.
    std::string address_box(const vault::Vault&, const sync::BoxSpec&) override { return "box"; }
    std::optional<core::Key> del_key(const vault::Vault&, const sync::SyncGroupKeys&) override { return std::nullopt; }
    void post(const std::string&, const sync::SyncRecord&, const std::optional<core::Sha256Digest>&) override { fail(); }
    std::vector<sync::SyncRecord> list(const std::string&) override { fail(); }
    std::vector<sync::SyncRecord> read_new(const std::string&) override { fail(); }
    std::optional<std::size_t> record_limit() const override { return 1'048'576; }
    void publish_endpoint(std::string_view) override { fail(); }
    void take_down(const std::string&, std::string_view, std::uint64_t, const std::optional<core::Key>&) override { fail(); }

private:
    // As noreturn, it lets list and read_new end without returning a value. No other transport
    // here throws this word, so a test that sees it knows the call reached this one.
    [[noreturn]] static void fail() { throw Error("relay_full"); }
};

}  // namespace

TEST(PairCode, ParsesOnlyTheCodeForm) {
    // Both parts are 32 hex digits. The device part mixes upper and lower case to show below that
    // it is kept as written.
    const std::string dev = "0123456789abcdef0123456789ABCDEF", secret = "00112233445566778899aabbccddeeff";
    struct Case {
        std::string text;
        bool ok;
    };
    // Each refused row but the last breaks one thing: a part one digit short or long, the prefix
    // in capitals, a dot left out, or a "g" among the hex digits. Space around the code and
    // capitals in the secret are accepted.
    const Case cases[] = {
        {"qelpair1." + dev + "." + secret, true},
        {"  qelpair1." + dev + "." + secret + "\n", true},
        {"qelpair1." + dev + ".00112233445566778899AABBCCDDEEFF", true},
        {"qelpair1." + dev + "." + secret.substr(1), false},
        {"qelpair1." + dev + "." + secret + "0", false},
        {"qelpair1." + dev.substr(1) + "." + secret, false},
        {"qelpair1." + dev + "0." + secret, false},
        {"QELPAIR1." + dev + "." + secret, false},
        {"qelpair1" + dev + "." + secret, false},
        {"qelpair1." + dev + secret, false},
        {"qelpair1." + std::string(31, 'a') + "g." + secret, false},
        {"qelpair1.", false},
    };
    for (const Case& c : cases) {
        // error_of answers "<no error>" when nothing was thrown, so good and bad rows go through
        // one comparison.
        const std::string got = error_of([&] { sync::pair_code_parse(c.text); });
        EXPECT_EQ(got, c.ok ? "<no error>" : sync::kNotPairCodeText) << c.text;
    }
    const auto parsed = sync::pair_code_parse("qelpair1." + dev + "." + secret);
    // The issuer comes back with its capitals, since it is compared as text, while the secret is
    // compared by its bytes.
    EXPECT_EQ(parsed.issuer, dev);
    EXPECT_EQ(core::hex(parsed.secret), secret);
}

TEST(Pairing, ACodeIsMadeOnlyByAnActiveMember) {
    Trio t;
    EXPECT_EQ(error_of([&] { sync::pair_start(t.j.ctx, t.jt); }), sync::kSyncNotOnText);
    // The refused start must leave no offer behind, or a code nobody was shown would count.
    EXPECT_EQ(t.jt.offer_counting(t.j.me.id, t.j.now_ms()), std::nullopt);
    // An epoch alone gets j past the first check, that sync is on, but j is still no member of a
    // group, so the second check answers.
    t.j.set("sync_epoch", std::string(64, 'a'));
    EXPECT_EQ(error_of([&] { sync::pair_start(t.j.ctx, t.jt); }), sync::kNotInGroupText);

    const auto pairing = sync::pair_start(t.m.ctx, t.mt);
    // 9 characters of "qelpair1.", 32 of the device id, a dot and 32 of the secret make 74.
    EXPECT_EQ(pairing.payload.size(), 74u);
    EXPECT_TRUE(pairing.payload.starts_with("qelpair1." + t.m.me.id + "."));
    EXPECT_EQ(pairing.group_code, sync::pair_group_code(sync::sync_key_load(t.m.vault, t.m.db).value()));
    EXPECT_EQ(pairing.group_code->size(), 9u);
}

TEST(Pairing, OneCodeLetsOneDeviceInByItselfOnBothSides) {
    Trio t;
    const auto code = sync::pair_start(t.m.ctx, t.mt).payload;
    // Posts j's request to the folder and leaves the pending join in jt, which later lets j take
    // the grant without asking.
    sync::pair_code_join(t.j.ctx, t.jt, "Joiner", code, only(t.j.box));

    // The request was made with the code that still counts in mt, so m approves it without a
    // person, and that uses the code up.
    const auto answered = sync::join_requests_answer(t.m.ctx, t.mt, t.m.box);
    EXPECT_EQ(answered.approved, std::vector<std::string>{t.j.me.id});
    EXPECT_TRUE(answered.waiting.empty());
    EXPECT_EQ(t.mt.offer_counting(t.m.me.id, t.m.now_ms()), std::nullopt) << "the code is used up";

    // j finds its own pending join in jt, so it adopts the group key from the grant at once
    // instead of listing it as an offer.
    const auto taken = sync::grants_answer(t.j.ctx, t.jt, t.j.box);
    EXPECT_TRUE(taken.joined);
    EXPECT_TRUE(taken.offers.empty());
    EXPECT_EQ(sync::sync_key_load(t.j.vault, t.j.db), sync::sync_key_load(t.m.vault, t.m.db));
    EXPECT_TRUE(sync::device_in_group(t.j.vault, t.j.db, t.j.files, t.j.me));
    EXPECT_EQ(t.jt.join_counting(t.j.me.id, t.j.now_ms()), std::nullopt);
    const auto outbox = sync::outbox_load(t.j.vault, t.j.db);
    ASSERT_EQ(outbox.size(), 1u) << "the join request withdrawn, the ack kept";
    EXPECT_EQ(outbox[0].why, "joined:" + t.m.me.id);

    // The same code pasted on a third copy only asks: the member waits for the person.
    sync::pair_code_join(t.x.ctx, t.xt, "Third", code, only(t.x.box));
    // The offer in mt ended with the first device, so the same text now matches nothing and x's
    // request is listed with paired false.
    const auto second = sync::join_requests_answer(t.m.ctx, t.mt, t.m.box);
    EXPECT_TRUE(second.approved.empty());
    ASSERT_EQ(second.waiting.size(), 1u);
    EXPECT_EQ(second.waiting[0].device, t.x.me.id);
    EXPECT_FALSE(second.waiting[0].paired);
}

TEST(Pairing, AnExpiredOrReplacedCodeLeavesTheRequestForThePerson) {
    // Each turn builds a new Trio, so neither case sees the other's codes or files.
    for (const bool replaced : {false, true}) {
        Trio t;
        const auto code = sync::pair_start(t.m.ctx, t.mt).payload;
        if (replaced)
            sync::pair_start(t.m.ctx, t.mt);
        else
            t.m.clock.advance(std::chrono::milliseconds(sync::kPairCodeLifeMs));
        EXPECT_NO_THROW(sync::pair_code_join(t.j.ctx, t.jt, "Joiner", code, only(t.j.box)));
        const auto answered = sync::join_requests_answer(t.m.ctx, t.mt, t.m.box);
        EXPECT_TRUE(answered.approved.empty()) << replaced;
        ASSERT_EQ(answered.waiting.size(), 1u);
        EXPECT_FALSE(answered.waiting[0].paired);
        // The person's approval does send a grant, but it was not made through the code, so j gets
        // it as an unpaired offer and does not join by itself.
        sync::sync_join_approve_work(t.m.ctx, t.mt, only(t.m.box), t.j.me.id);
        const auto offered = sync::grants_answer(t.j.ctx, t.jt, t.j.box);
        EXPECT_FALSE(offered.joined);
        ASSERT_EQ(offered.offers.size(), 1u);
        EXPECT_FALSE(offered.offers[0].paired);
    }
}

TEST(Pairing, AMemberListsOneRequestPerOtherDeviceUntilItRefusesIt) {
    Trio t;
    const std::string code = sync::join_request_work(t.j.ctx, only(t.j.box), "Joiner");
    // The code comes from j's own public key, and m computes it again from the key in the request.
    // Two people can therefore compare the screens.
    EXPECT_EQ(code, sync::pair_group_code(sync::device_public_own(t.j.files, t.j.me, t.j.vault)));
    auto listed = sync::join_requests_read(t.m.ctx, t.mt, t.m.box);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(sync::pair_group_code(listed[0].public_key), code) << "both screens show the same code";
    EXPECT_EQ(listed[0].name, "Joiner");

    // Beside it: an older and a newer request of x, and one of x claiming to be j.
    const auto x_body = [&](std::int64_t at, const std::string& device, const std::string& name,
                            const std::string& rid = "rx") {
        // A complete request body with x's key; the caller picks the claimed device, the time and
        // the rid. The shared default "rx" makes the first requests of x one request to a refusal.
        return nlohmann::json{{"device", device}, {"rid", rid}, {"public", public_hex(t.x)},
                              {"name", name},     {"at", at},                        {"pair", nullptr}};
    };
    sync::control_record_post(t.x.ctx, t.x.box, sync::ControlBox::join(), "join", x_body(5, t.x.me.id, "old"));
    // Posted between the requests of times 5 and 7, so the highest at wins and not the last one
    // posted. Its 90-letter name is cut to 80 when listed.
    sync::control_record_post(t.x.ctx, t.x.box, sync::ControlBox::join(), "join", x_body(9, t.x.me.id, std::string(90, 'n')));
    sync::control_record_post(t.x.ctx, t.x.box, sync::ControlBox::join(), "join", x_body(7, t.x.me.id, "middle"));
    sync::control_record_post(t.x.ctx, t.x.box, sync::ControlBox::join(), "join", x_body(20, t.j.me.id, "forged"));
    // The newest of all by its time, 30, but without rid, public key and name. It must be passed
    // over and must not hide the request of time 9.
    sync::control_record_post(t.x.ctx, t.x.box, sync::ControlBox::join(), "join", {{"device", t.x.me.id}, {"at", 30}});
    listed = sync::join_requests_read(t.m.ctx, t.mt, t.m.box);
    ASSERT_EQ(listed.size(), 2u);
    // Device ids decide the order of the list, so x may stand first or second and is looked up by
    // id.
    const auto& x = listed[0].device == t.x.me.id ? listed[0] : listed[1];
    EXPECT_EQ(x.at, 9);
    EXPECT_EQ(x.name, std::string(80, 'n'));
    EXPECT_LT(listed[0].device, listed[1].device);

    // The refusal is for the rid "rx", which the older requests of x carry too, so none of them
    // comes up in its place.
    sync::sync_join_deny_work(t.m.ctx, t.mt, only(t.m.box), t.x.me.id);
    EXPECT_EQ(t.waiting(), std::vector<std::string>{t.j.me.id});
    EXPECT_EQ(error_of([&] { sync::sync_join_deny_work(t.m.ctx, t.mt, only(t.m.box), t.x.me.id); }),
              sync::kRequestGoneText);
    sync::control_record_post(t.x.ctx, t.x.box, sync::ControlBox::join(), "join", x_body(40, t.x.me.id, "again", "ry"));
    EXPECT_EQ(t.waiting().size(), 2u) << "a new request shows again";
}

TEST(Pairing, TheRequesterStoresTheRefusalOfItsPendingRequestOnly) {
    Trio t;
    sync::join_request_work(t.j.ctx, only(t.j.box), "Joiner");
    sync::sync_join_deny_work(t.m.ctx, t.mt, only(t.m.box), t.j.me.id);
    // Read from j's outbox while the first request is still there; the next request replaces that
    // entry.
    const auto refused_rid = sync::outbox_load(t.j.vault, t.j.db).at(0).body.at("rid");

    // A newer request: the refusal of the older one no longer answers it.
    t.j.clock.advance(std::chrono::seconds(1));
    sync::join_request_work(t.j.ctx, only(t.j.box), "Joiner");
    // The refusal in the box names the first rid, while the pending request has a new one, so j
    // must not take it as its answer.
    EXPECT_FALSE(sync::join_denial_check(t.j.ctx, t.j.box));
    ASSERT_EQ(sync::outbox_load(t.j.vault, t.j.db).size(), 1u) << "the earlier request was withdrawn";
    EXPECT_NE(sync::outbox_load(t.j.vault, t.j.db)[0].body.at("rid"), refused_rid);

    sync::sync_join_deny_work(t.m.ctx, t.mt, only(t.m.box), t.j.me.id);
    EXPECT_TRUE(sync::join_denial_check(t.j.ctx, t.j.box));
    const auto denial = sync::join_denial_get(t.j.db);
    ASSERT_TRUE(denial);
    EXPECT_EQ(denial->by, "Member");
    EXPECT_EQ(denial->from, t.m.me.id);
    // The time is the member's, from m's clock; j's own clock was moved a second ahead.
    EXPECT_EQ(denial->at, t.m.now_ms());
    // Storing the refusal also withdraws the request it answers.
    EXPECT_TRUE(sync::outbox_load(t.j.vault, t.j.db).empty());

    // The member's refusal entry ends once the request is gone.
    sync::outbox_process(t.m.ctx, t.m.box);
    // m's "denied" entry was there only while j's request lay in the join box. That request was
    // withdrawn, so the pass on m drops the entry.
    EXPECT_TRUE(sync::outbox_load(t.m.vault, t.m.db).empty());

    // Asking again clears the stored refusal.
    sync::join_request_work(t.j.ctx, only(t.j.box), "Joiner");
    EXPECT_EQ(sync::join_denial_get(t.j.db), std::nullopt);
}

TEST(Pairing, ApprovingAnswersTheLaterTransportsFailureOverAMissingRequest) {
    Trio t;
    RefusingTransport relay;
    sync::TransportList both = only(t.m.box);
    both.push_back(only(relay, "relay")[0]);
    // The folder comes first and has no request from j, which alone would answer that the request
    // is gone. The relay's failure is answered instead, because the request might have been there.
    EXPECT_EQ(error_of([&] { sync::sync_join_approve_work(t.m.ctx, t.mt, both, t.j.me.id); }), "relay_full");
    EXPECT_EQ(error_of([&] { sync::sync_join_approve_work(t.m.ctx, t.mt, {}, t.j.me.id); }), sync::kNoTransportText);
    // The roles are swapped: j is in no group, so it is refused before any request matters.
    EXPECT_EQ(error_of([&] { sync::sync_join_approve_work(t.j.ctx, t.jt, only(t.j.box), t.m.me.id); }),
              sync::kNotInGroupText);
    EXPECT_EQ(error_of([&] { sync::join_request_work(t.j.ctx, {}, "n"); }), sync::kNoTransportText);
    // A request goes through the relay when there is one.
    sync::TransportList j_both = only(t.j.box);
    // The folder works and stands first in the list, so the relay's error shows that the request
    // was given to the relay.
    j_both.push_back(only(relay, "relay")[0]);
    EXPECT_EQ(error_of([&] { sync::join_request_work(t.j.ctx, j_both, "n"); }), "relay_full");
}
