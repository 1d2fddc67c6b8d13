// A whole lobby join between a member device and an asking device of this process, against the
// fake relay over real loopback HTTP: codes that agree on both sides, the grant, the denial,
// expiry and withdrawal, and two devices asking at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "account/lobby_join.hpp"
#include "core/base64.hpp"
#include "core/hex.hpp"
#include "core/hook_list.hpp"
#include "db/data_root.hpp"
#include "fakes/relay.hpp"
#include "group_devices_fixture.hpp"
#include "media/images_dir.hpp"
#include "support/error_of.hpp"
#include "support/http_loop.hpp"
#include "sync/apply/admission.hpp"
#include "sync/apply/apply.hpp"
#include "sync/apply/ledger_bridge.hpp"
#include "sync/control/sealed_to_device.hpp"
#include "sync/group/admissions.hpp"
#include "sync/ledger/vault_lock.hpp"
#include "sync/lobby/join_library.hpp"
#include "sync/lobby/lobby_answer.hpp"
#include "sync/lobby/lobby_approval.hpp"
#include "sync/group/membership.hpp"
#include "sync/lobby/lobby_ask.hpp"
#include "sync/lobby/lobby_keys.hpp"
#include "sync/lobby/lobby_turn.hpp"
#include "sync/records/sync_clock.hpp"

namespace ovik {
namespace {

constexpr std::int64_t kAskNow = 1'800'000'000'000;

// A group of `Members` member devices and one asking device, each a program of its own.
template <std::size_t Members>
struct LobbyGroup : ::testing::Test {
    fakes::FakeRelay relay;
    test::GroupDevices g{Members};
    test::TempFolder shared;
    test::MailDevice asker{test::random_key(), shared.path()};
    test::ManualClock clock;
    sync::RelaySlowDown window{clock};
    std::array<sync::LobbyLists, Members> members_lists;
    sync::LobbyLists& member_lists = members_lists[0];
    sync::LobbyLists asker_lists;
    std::mutex sync_lock;
    std::vector<sync::GrantPayload> approvals;

    sync::RelayClient client() {
        std::string base = relay.base();
        base.replace(0, 2, "http");
        return sync::RelayClient{&test::shared_http_loop().http, base, "access-token", &window};
    }
    sync::LobbyCtx member(std::size_t i = 0) {
        return sync::LobbyCtx{g[i].vault, g[i].db, g[i].files, g[i].me, sync::vault_scope_read()};
    }
    // Every member's lobby turn.
    void turn(std::int64_t now = kAskNow) {
        for (std::size_t i = 0; i < Members; ++i) sync::lobby_turn(members_lists[i], member(i), client(), now, {});
    }
    std::string group() {
        return sync::derive_lobby_key(g[0].vault, sync::derive_group_key(g[0].vault, g.key, sync::vault_scope_read()(g[0].db)));
    }
    void ask(const std::string& name = "Laptop", std::int64_t now = kAskNow) {
        sync::lobby_ask(asker_lists, asker.me.id, client(), group(), name, now);
    }
    sync::JoinView status(std::int64_t now = kAskNow) {
        return sync::lobby_join_view(asker_lists, asker.me.id, client(), now,
                                     [&](const std::string& grp, const sync::GrantPayload& p) {
                                         approvals.push_back(p);
                                         return sync::JoinView{"approved", grp, {}, p.by};
                                     });
    }
    std::vector<sync::LobbyAsking> waiting(std::size_t i = 0) {
        return sync::lobby_asks_view(members_lists[i], g[i].me.id, sync::device_public_own(g[i].files, g[i].me, g[i].vault));
    }
    std::size_t of_kind(const std::string& t) {
        std::size_t n = 0;
        for (auto& r : sync::relay_lobby_read(client())) n += sync::lobby_kind_is(r.value, t) ? 1 : 0;
        return n;
    }
    // Ask, answer with a nonce, reveal, and take the reveal up: the ask is ready on the member.
    sync::JoinView to_compare() {
        turn();
        ask();
        EXPECT_EQ(status().state, "waiting");
        turn();
        auto view = status();
        EXPECT_EQ(view.state, "compare");
        turn();
        return view;
    }
};

using LobbyJoin = LobbyGroup<1>;

TEST_F(LobbyJoin, BothSidesShowTheSameCodeAndTheGrantCarriesTheKeys) {
    EXPECT_EQ(test::error_of([&] { ask(); }), sync::kNoAdvertText);
    const auto view = to_compare();
    ASSERT_EQ(view.codes.size(), 1U);
    EXPECT_EQ(view.codes[0].device, g[0].me.id);
    EXPECT_EQ(view.codes[0].name, "device");
    const auto asks = waiting();
    ASSERT_EQ(asks.size(), 1U);
    EXPECT_EQ(asks[0].code, view.codes[0].code);
    EXPECT_EQ(asks[0].name, "Laptop");
    // Until the answer, the view stays where it is.
    EXPECT_EQ(status(), view);

    EXPECT_FALSE(sync::lobby_admission_take(g[0].db, asker.me.id, sync::sync_now_ms()));
    sync::lobby_answer_run(true, sync_lock, member_lists, member(), client(), asks[0].rid);
    // The member takes the device it let in at its word once: its first note names it, under
    // the id its request named.
    EXPECT_FALSE(sync::lobby_admission_take(g[0].db, g[0].me.id, sync::sync_now_ms()));
    EXPECT_TRUE(sync::lobby_admission_take(g[0].db, asker.me.id, sync::sync_now_ms()));
    EXPECT_FALSE(sync::lobby_admission_take(g[0].db, asker.me.id, sync::sync_now_ms()));
    const auto approved = status();
    EXPECT_EQ(approved.state, "approved");
    EXPECT_EQ(approved.by, "device");
    ASSERT_EQ(approvals.size(), 1U);
    EXPECT_TRUE(sync::vault_key_equals(g[0].vault, approvals[0].dek));
    EXPECT_EQ(approvals[0].epoch, g.key);
    // Reported once; the request and its records are gone.
    EXPECT_EQ(status().state, "none");
    EXPECT_EQ(of_kind("request") + of_kind("reveal"), 0U);
}

TEST_F(LobbyJoin, ThisVaultsOwnKeyJoinsInPlaceAndAnotherWaitsForANewLibrary) {
    test::MailDevice twin{g.library, shared.path()};  // a copy of the group's library
    turn();
    for (auto* d : {&twin, &asker}) {
        SCOPED_TRACE(d == &twin ? "same library" : "another library");
        sync::lobby_ask(asker_lists, d->me.id, client(), group(), "Laptop", kAskNow);
        db::DataRoot root;
        root.set(d->dir.path());
        sync::VaultSyncLocks locks;
        core::HookList wake;
        int woken = 0;
        wake.add([&] { ++woken; });
        account::LobbyJoinState slot;
        const sync::LobbyJoinPlace place{d->vault, d->db, root, d->files, locks, wake, slot};
        auto view = [&] {
            return sync::lobby_join_view(asker_lists, d->me.id, client(), kAskNow,
                                         [&](const std::string& grp, const sync::GrantPayload& p) {
                                             return sync::lobby_approval_apply(place, d->me, grp, p, "Laptop");
                                         });
        };
        turn();
        ASSERT_EQ(view().state, "compare");
        turn();
        const auto asks = waiting();
        ASSERT_EQ(asks.size(), 1U);
        sync::lobby_answer_run(true, sync_lock, member_lists, member(), client(), asks[0].rid);
        const auto done = view();
        EXPECT_EQ(done.by, "device");
        if (d == &twin) {
            EXPECT_EQ(done.state, "joined");
            EXPECT_TRUE(test::GroupDevices::member(*d));
            EXPECT_EQ(test::GroupDevices::key_of(*d), g.key);
            EXPECT_EQ(woken, 1);
            EXPECT_FALSE(slot.join);
        } else {
            EXPECT_EQ(done.state, "approved");
            EXPECT_FALSE(test::GroupDevices::key_of(*d));
            ASSERT_TRUE(slot.join);
            EXPECT_EQ(slot.join->key, g[0].vault.key());
            EXPECT_EQ(slot.join->epoch, g.key);
            EXPECT_EQ(slot.join->approver, "device");
            EXPECT_EQ(slot.join->group, group());
            EXPECT_NE(slot.join->roster.find(g[0].me.id), std::string::npos);
            EXPECT_EQ(woken, 0);
        }
        EXPECT_EQ(view().state, "none");
    }
}

TEST_F(LobbyJoin, ADenialFromAMemberWithACodeEndsTheRequest) {
    to_compare();
    const auto rid = waiting().at(0).rid;
    sync::lobby_answer_run(false, sync_lock, member_lists, member(), client(), rid);
    EXPECT_FALSE(sync::lobby_admission_take(g[0].db, asker.me.id, sync::sync_now_ms()));
    const auto view = status();
    EXPECT_EQ(view.state, "denied");
    EXPECT_EQ(view.by, "device");
    EXPECT_TRUE(view.codes.empty());
    EXPECT_EQ(status().state, "none");
    EXPECT_TRUE(approvals.empty());
}

TEST_F(LobbyJoin, ARequestExpiresAfterFifteenMinutes) {
    turn();
    ask();
    EXPECT_EQ(status(kAskNow + 900'000).state, "waiting");
    EXPECT_EQ(status(kAskNow + 901'000).state, "expired");
    EXPECT_EQ(status(kAskNow + 902'000).state, "none");
    EXPECT_EQ(of_kind("request"), 0U);
}

TEST_F(LobbyJoin, AskingAgainOrCancellingWithdrawsTheRequest) {
    turn();
    ask(std::string(100, 'n'));
    ask("  Phone  ");
    ASSERT_EQ(of_kind("request"), 1U);
    for (auto& r : sync::relay_lobby_read(client())) {
        if (sync::lobby_kind_is(r.value, "request")) {
            EXPECT_EQ(r.value["name"], "Phone");
        }
    }
    {
        std::lock_guard hold(asker_lists.requests_mutex);
        EXPECT_EQ(asker_lists.requests.size(), 1U);
    }
    sync::lobby_requests_withdraw(asker_lists, asker.me.id, nullptr);  // signed out: nothing taken down
    EXPECT_EQ(of_kind("request"), 1U);
    EXPECT_EQ(status().state, "none");

    ask();
    const auto c = client();
    sync::lobby_requests_withdraw(asker_lists, asker.me.id, &c);
    EXPECT_EQ(of_kind("request"), 1U);  // only the one left from the signed-out cancel
}

TEST_F(LobbyJoin, ForgedNoncesAndGrantsAreIgnored) {
    turn();
    ask();
    const auto rid = [&] {
        std::lock_guard hold(asker_lists.requests_mutex);
        return asker_lists.requests.at(0).rid;
    }();
    core::Key hash{};
    // A nonce from a device that had no advert when the request was made gives no code.
    sync::sync_relay_post_lobby(client(),
                                {{"v", 1}, {"t", "nonce"}, {"rid", rid}, {"device", std::string(32, 'f')},
                                 {"nonce", std::string(64, 'a')}},
                                900, hash);
    EXPECT_EQ(status().state, "waiting");
    turn();
    ASSERT_EQ(status().state, "compare");
    // Grants that do not hold up: another key, not base64, sealed to another request.
    for (const auto& forged : {nlohmann::json{{"from_public", std::string(64, 'b')}, {"sealed", "AAAA"}},
                               nlohmann::json{{"from_public", core::hex(sync::device_public_own(g[0].files, g[0].me, g[0].vault))},
                                              {"sealed", "***"}},
                               nlohmann::json{{"from_public", core::hex(sync::device_public_own(g[0].files, g[0].me, g[0].vault))},
                                              {"sealed", "UlNUMQ=="}}}) {
        auto body = forged;
        body["v"] = 1;
        body["t"] = "grant";
        body["rid"] = rid;
        body["device"] = g[0].me.id;
        sync::sync_relay_post_lobby(client(), body, 900, hash);
    }
    // A denial from a device without a code changes nothing.
    sync::sync_relay_post_lobby(client(), {{"v", 1}, {"t", "denied"}, {"rid", rid}, {"device", std::string(32, 'f')}},
                                900, hash);
    EXPECT_EQ(status().state, "compare");
    EXPECT_TRUE(approvals.empty());
}

// Two devices ask at once and the member approves them one after the other, in either order.
// Each asking device takes only the grant made for its own request: until its own approval it
// stays at "compare", whatever the other got, and the other's grant does not open for it, even
// posted again under its own request id.
TEST_F(LobbyJoin, TwoAsksAtOnceEachTakeOnlyTheirOwnApproval) {
    struct Joiner {
        std::string name;
        test::MailDevice device;
        sync::LobbyLists lists;  // each asks from a program of its own
        std::vector<sync::GrantPayload> approvals;
        Joiner(std::string shown, const std::filesystem::path& folder)
            : name(std::move(shown)), device(test::random_key(), folder) {}
    };
    const auto own_public = sync::device_public_own(g[0].files, g[0].me, g[0].vault);
    for (const bool laptop_first : {true, false}) {
        SCOPED_TRACE(laptop_first ? "the laptop approved first" : "the phone approved first");
        Joiner laptop{"Laptop", shared.path()}, phone{"Phone", shared.path()};
        auto view = [&](Joiner& j) {
            return sync::lobby_join_view(j.lists, j.device.me.id, client(), kAskNow,
                                         [&j](const std::string& grp, const sync::GrantPayload& p) {
                                             j.approvals.push_back(p);
                                             return sync::JoinView{"approved", grp, {}, p.by};
                                         });
        };
        // What the asking device holds of its request while it waits.
        auto request = [](Joiner& j) {
            std::lock_guard hold(j.lists.requests_mutex);
            return j.lists.requests.at(0);
        };
        turn();
        for (auto* j : {&laptop, &phone}) sync::lobby_ask(j->lists, j->device.me.id, client(), group(), j->name, kAskNow);
        const auto laptop_request = request(laptop), phone_request = request(phone);
        turn();
        for (auto* j : {&laptop, &phone}) ASSERT_EQ(view(*j).state, "compare");
        turn();

        // The member lists both asks apart, each with the code its own device shows.
        const auto asks = waiting();
        ASSERT_EQ(asks.size(), 2U);
        for (auto* j : {&laptop, &phone}) {
            const auto rid = request(*j).rid;
            const auto it = std::find_if(asks.begin(), asks.end(), [&](const sync::LobbyAsking& a) { return a.rid == rid; });
            ASSERT_NE(it, asks.end());
            EXPECT_EQ(it->name, j->name);
            EXPECT_EQ(view(*j).codes.at(0).code, it->code);
        }

        Joiner& first = laptop_first ? laptop : phone;
        Joiner& second = laptop_first ? phone : laptop;
        const auto& first_request = laptop_first ? laptop_request : phone_request;
        const auto& second_request = laptop_first ? phone_request : laptop_request;
        sync::lobby_answer_run(true, sync_lock, member_lists, member(), client(), first_request.rid);
        nlohmann::json grant;
        for (auto& r : sync::relay_lobby_read(client()))
            if (sync::lobby_kind_is(r.value, "grant") && r.value["rid"] == first_request.rid) grant = r.value;
        ASSERT_TRUE(grant.is_object());
        // The first device's grant opens for its own request key and context only.
        const auto sealed = core::base64_decode(grant["sealed"].get<std::string>());
        ASSERT_TRUE(sealed);
        sync::DeviceKeyPair other;
        other.secret = second_request.secret;
        other.public_key = second_request.public_key;
        for (const auto& context : {sync::lobby_grant_context(first_request.rid, first_request.public_key, own_public),
                                    sync::lobby_grant_context(second_request.rid, second_request.public_key, own_public)})
            EXPECT_EQ(test::error_of([&] { sync::open_sealed_to_device(other, own_public, sync::text_bytes(context), *sealed); }),
                      "not sealed for this device");
        // Posted again under the second request's id, it is passed over there.
        auto moved = grant;
        moved["rid"] = second_request.rid;
        core::Key hash{};
        sync::sync_relay_post_lobby(client(), moved, 900, hash);
        EXPECT_EQ(view(second).state, "compare");
        EXPECT_TRUE(second.approvals.empty());

        const auto approved = view(first);
        EXPECT_EQ(approved.state, "approved");
        EXPECT_EQ(approved.group, group());
        ASSERT_EQ(first.approvals.size(), 1U);
        EXPECT_EQ(view(first).state, "none");
        EXPECT_EQ(test::error_of([&] {
                      sync::lobby_answer_run(true, sync_lock, member_lists, member(), client(), first_request.rid);
                  }),
                  sync::kNoLongerWaitingText);
        // The second ask still waits on both sides, with the code compared before, and its own
        // approval reaches it.
        turn();
        const auto left = waiting();
        ASSERT_EQ(left.size(), 1U);
        EXPECT_EQ(left[0].rid, second_request.rid);
        const auto still = view(second);
        EXPECT_EQ(still.state, "compare");
        EXPECT_EQ(still.codes.at(0).code, left[0].code);
        sync::lobby_answer_run(true, sync_lock, member_lists, member(), client(), second_request.rid);
        EXPECT_EQ(view(second).state, "approved");
        ASSERT_EQ(second.approvals.size(), 1U);
        EXPECT_EQ(first.approvals.size(), 1U);
        for (auto* j : {&first, &second}) {
            EXPECT_TRUE(sync::vault_key_equals(g[0].vault, j->approvals[0].dek));
            EXPECT_EQ(j->approvals[0].epoch, g.key);
        }
        // One approval each was given, each for the device that asked, and no more.
        for (auto* j : {&first, &second}) {
            EXPECT_TRUE(sync::lobby_admission_take(g[0].db, j->device.me.id, sync::sync_now_ms()));
            EXPECT_FALSE(sync::lobby_admission_take(g[0].db, j->device.me.id, sync::sync_now_ms()));
        }
        relay.sync().advance(901);
        turn();
        EXPECT_TRUE(waiting().empty());
    }
}


// A device record as `d`'s ledger holds it, with its body, ready to reach another device.
sync::Incoming device_row_of(test::MailDevice& d, const std::string& id) {
    media::ImagesDir images;
    sync::VaultSyncLock lock;
    const sync::ApplyCtx ctx{d.dir.path(), d.me.id, d.db, d.vault, images, lock};
    sync::Incoming in;
    const auto row = sync::ledger_row_of(d.db, "device", id);
    const auto body = sync::item_body_load(ctx, "device", id);
    if (!row || !body) return in;
    in.entry = *row;
    in.body = body->body;
    in.times = body->times;
    return in;
}

// `record` arriving at member `m`, as its notes round applies what it read.
std::vector<std::string> arrive(test::MailDevice& m, const sync::Incoming& record) {
    media::ImagesDir images;
    sync::VaultSyncLock lock;
    const sync::ApplyCtx ctx{m.dir.path(), m.me.id, m.db, m.vault, images, lock};
    return sync::apply_entries(ctx, true, {record}).skipped;
}

// Which member each joiner's own first record reaches, in turn.
enum class Joining { InPlace, NewLibrary };
struct Arrival {
    Joining joiner;
    std::size_t member;
};
struct ArrivalOrder {
    const char* name;
    std::vector<Arrival> arrivals;
};
// The device joining in place is approved on member 0, the one taking a new library on member 1.
const ArrivalOrder kArrivalOrders[] = {
    {"InPlaceReachesBothFirst",
     {{Joining::InPlace, 1}, {Joining::InPlace, 0}, {Joining::NewLibrary, 0}, {Joining::NewLibrary, 1}}},
    {"NewLibraryReachesBothFirst",
     {{Joining::NewLibrary, 0}, {Joining::NewLibrary, 1}, {Joining::InPlace, 1}, {Joining::InPlace, 0}}},
    {"EachReachesItsApproverFirst",
     {{Joining::InPlace, 0}, {Joining::NewLibrary, 1}, {Joining::InPlace, 1}, {Joining::NewLibrary, 0}}},
    {"EachReachesTheOtherApproverFirst",
     {{Joining::InPlace, 1}, {Joining::NewLibrary, 0}, {Joining::InPlace, 0}, {Joining::NewLibrary, 1}}},
};

struct LobbyTwoApprovers : LobbyGroup<2>, ::testing::WithParamInterface<std::size_t> {};

// Two devices ask at once and each is approved on another member: a copy of the group's
// library that joins in place, and a device whose new library is built for the group's key (in
// another folder, under the same device file, as a takeover builds it). Each one's own first
// record is let in only by the approval its own request got, whichever member it reaches first:
// it is refused where the other device was approved, let in by its approver, and reaches the
// other member as its approver's record. Both end listed on both members, each let in by its
// own approver, and no approval is left.
TEST_P(LobbyTwoApprovers, EachJoinerIsLetInOnlyByItsOwnApproval) {
    const auto& order = kArrivalOrders[GetParam()];
    test::MailDevice copy{g.library, shared.path()};
    test::MailDevice& asking = asker;  // its library is another one
    sync::LobbyLists copy_lists;
    turn();
    sync::lobby_ask(copy_lists, copy.me.id, client(), group(), "Phone", kAskNow);
    sync::lobby_ask(asker_lists, asking.me.id, client(), group(), "Tablet", kAskNow);
    const auto rid_of = [](sync::LobbyLists& lists) {
        std::lock_guard hold(lists.requests_mutex);
        return lists.requests.at(0).rid;
    };
    const std::string copy_rid = rid_of(copy_lists), asking_rid = rid_of(asker_lists);

    // Each joiner's approval, applied as the lobby commands apply it.
    sync::VaultSyncLocks locks;
    core::HookList wake;
    account::LobbyJoinState copy_slot, asking_slot;
    db::DataRoot copy_root, asking_root;
    copy_root.set(copy.dir.path());
    asking_root.set(asking.dir.path());
    const auto view = [&](test::MailDevice& d) {
        auto& lists = &d == &copy ? copy_lists : asker_lists;
        const sync::LobbyJoinPlace place{d.vault, d.db, &d == &copy ? copy_root : asking_root, d.files, locks, wake,
                                         &d == &copy ? copy_slot : asking_slot};
        return sync::lobby_join_view(lists, d.me.id, client(), kAskNow,
                                     [&](const std::string& grp, const sync::GrantPayload& p) {
                                         return sync::lobby_approval_apply(place, d.me, grp, p, "Joiner");
                                     });
    };
    turn();
    for (auto* d : {&copy, &asking}) {
        const auto compare = view(*d);
        ASSERT_EQ(compare.state, "compare");
        EXPECT_EQ(compare.codes.size(), 2U);  // both members took the ask up
    }
    turn();
    for (std::size_t i = 0; i < 2; ++i) ASSERT_EQ(waiting(i).size(), 2U);
    sync::lobby_answer_run(true, sync_lock, members_lists[0], member(0), client(), copy_rid);
    sync::lobby_answer_run(true, sync_lock, members_lists[1], member(1), client(), asking_rid);
    ASSERT_EQ(view(copy).state, "joined");
    ASSERT_EQ(view(asking).state, "approved");

    // The new library, in a folder of its own, finishes the join.
    test::MailDevice fresh{g.library, shared.path()};
    db::DataRoot fresh_root;
    fresh_root.set(fresh.dir.path());
    const std::filesystem::path app = asking.dir.path();
    const sync::JoinFinishPlace finish{
        fresh.vault, fresh.db, asking.files, locks, fresh_root,
        [&] { return sync::device_file_load(asking.files, app, fresh_root.get()); },
        [&](const std::string& id) { return sync::device_slot_claim(asking.files, app, fresh_root.get(), id); }};
    sync::join_finish(finish, asking_slot, {"Tablet", std::nullopt, std::nullopt, kAskNow}, (app / "none").string());
    // It syncs under the id its request was made under, with its own key.
    const auto staged = sync::device_file_load(asking.files, app, fresh_root.get());
    EXPECT_EQ(staged.id, asking.me.id);
    EXPECT_TRUE(sync::device_in_group(fresh.vault, fresh.db, asking.files, staged));

    const sync::Incoming own[] = {device_row_of(copy, copy.me.id), device_row_of(fresh, staged.id)};
    for (const auto& r : own) {
        ASSERT_FALSE(r.entry.id.empty());
        EXPECT_EQ(r.entry.device, r.entry.id);  // written by the joiner itself
    }
    const std::size_t approver[] = {0, 1};
    for (const auto& a : order.arrivals) {
        const auto j = static_cast<std::size_t>(a.joiner);
        SCOPED_TRACE(std::string(a.joiner == Joining::InPlace ? "in place" : "new library") + " reaching member " +
                     std::to_string(a.member));
        const auto skipped = arrive(g[a.member], own[j]);
        if (a.member == approver[j])
            EXPECT_EQ(skipped, std::vector<std::string>{});
        else
            EXPECT_EQ(skipped, std::vector<std::string>{"device " + own[j].entry.id + ": " + sync::kNotLetInText});
    }
    // The members' notes carry what each took to the other.
    for (int pass = 0; pass < 2; ++pass)
        for (std::size_t from = 0; from < 2; ++from)
            for (const auto& r : own) {
                const auto theirs = device_row_of(g[from], r.entry.id);
                if (!theirs.entry.id.empty()) {
                    EXPECT_EQ(arrive(g[1 - from], theirs), std::vector<std::string>{});
                }
            }

    const std::string keys[] = {core::hex(sync::device_public_own(copy.files, copy.me, copy.vault)),
                                core::hex(sync::device_public_own(asking.files, staged, fresh.vault))};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE("member " + std::to_string(i));
        const auto roster = sync::roster_load(g[i].vault, g[i].db);
        for (std::size_t j = 0; j < 2; ++j) {
            const auto it = std::find_if(roster.begin(), roster.end(),
                                         [&](const sync::Member& m) { return m.device == own[j].entry.id; });
            ASSERT_NE(it, roster.end());
            EXPECT_FALSE(it->removed);
            EXPECT_EQ(it->public_key, keys[j]);
            EXPECT_EQ(sync::admitted_by(g[i].db, own[j].entry.id), g[approver[j]].me.id);
            EXPECT_FALSE(sync::lobby_admission_take(g[i].db, own[j].entry.id, sync::sync_now_ms()));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(LobbyJoin, LobbyTwoApprovers, ::testing::Range<std::size_t>(0, std::size(kArrivalOrders)),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             return std::string(kArrivalOrders[info.param].name);
                         });

}  // namespace
}  // namespace ovik
