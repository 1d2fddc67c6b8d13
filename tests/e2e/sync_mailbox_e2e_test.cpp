// Two real programs holding one library (the second put back from the first's recovery phrase),
// both signed in to the loopback account service and paired over the loopback relay: a saved
// card reaches the other device by Sync now; forged and replayed notes in the relay box change
// nothing while the next real note is taken; a picture arrives; a full relay holds pictures back
// without failing the round; and a shared folder carries changes while the relay asks to wait.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "fakes/account_service.hpp"
#include "fakes/record_head.hpp"
#include "fakes/relay.hpp"
#include "support/bridge_client.hpp"
#include "support/private_network.hpp"
#include "support/card_calls.hpp"
#include "support/program.hpp"
#include "support/sync_program.hpp"

using namespace std::chrono_literals;
using ovik::test::BridgeClient;
using ovik::test::Json;
using ovik::test::ok;

namespace {

const std::string kEmail = "ada@example.org";
const std::string kAccountPassword = "long enough pw";

// One program on its own home, pointed at the fake account service and relay.
struct Device : ovik::test::SyncProgram {
    using SyncProgram::SyncProgram;
    // Signs in and returns the access token the relay is to accept.
    std::string sign_in() {
        ok(page->invoke("qel_sign_in_password", {{"email", kEmail}, {"password", kAccountPassword}}, 30s));
        return ok(page->invoke("qel_access_token", Json::object(), 30s));
    }
    std::string device() { return ok(page->invoke("sync_status"))["device"]; }
    void save_card(const std::string& id, const std::string& name) { ovik::test::card_save_named(*page, id, name); }
    std::string card_name(const std::string& id) { return ovik::test::card_name_of(*page, id); }
    std::string picture(const std::string& key) { return ovik::test::picture_of(*page, key); }
    // Whether the page was told, by `sync://applied`, that sync wrote this item here.
    bool told_applied(const Json& item) {
        for (const auto& m : page->received())
            if (m.value("t", "") == "event" && m.value("name", "") == "sync://applied" && m["payload"].is_array())
                for (const auto& p : m["payload"])
                    if (p == item) return true;
        return false;
    }
};

using ovik::fakes::record_head;

std::string with_seq(std::string frame, std::size_t at, std::uint64_t seq) {
    for (int i = 7; i >= 0; --i, seq >>= 8) frame[at + static_cast<std::size_t>(i)] = static_cast<char>(seq & 0xff);
    return frame;
}

// The relay box a device's notes went to.
std::string note_box(ovik::fakes::RelaySync& relay, const std::string& device) {
    for (const auto& r : relay.requests()) {
        const std::string prefix = "/v1/sync/box/";
        if (r.method != "POST" || r.target.rfind(prefix, 0) != 0) continue;
        const auto h = record_head(r.body);
        if (h && h->device == device && h->kind == "note") return r.target.substr(prefix.size());
    }
    return "";
}

}  // namespace

TEST(SyncMailboxE2e, NotesAndPicturesOverTheRelayAndAFolder) {
    ovik::test::private_network();  // a member's rounds look for a router: none beyond loopback
    const auto base = ovik::test::make_temp_dir();
    ovik::test::RemovedAtEnd cleanup{base};
    ovik::fakes::FakeAccountService svc;
    svc.add_account(kEmail, kAccountPassword);
    ovik::fakes::FakeRelay relay;
    auto& box = relay.sync();
    // Only the mailboxes and the folder carry changes here: the published address leads
    // nowhere and the relay's rooms refuse everyone, so no live link takes them first.
    const std::vector<std::string> env{"OVIK_ACCOUNT_API=" + svc.base_url(), "QEL_RELAY_URL=" + relay.base(),
                                       "OVIK_SYNC_DIRECT_ADDRS=192.0.2.1"};
    relay.sync_refuse_next(503, "busy", 1'000'000);
    const std::string keychain = "e2e-sync-mail-" + std::to_string(::getpid());

    // One library: made on a, put back on b from a's recovery phrase.
    Device a{base / "a", env}, b{base / "b", env};
    // The page's signals answer null before any loop runs, whatever the kind; a bad `on` is refused.
    for (const Json& args : {Json{{"kind", "focus"}}, Json{{"kind", "Focus"}}, Json{{"kind", "screen"}}, Json{{"kind", "screen"}, {"on", true}},
                             Json{{"kind", "away"}, {"on", nullptr}}})
        EXPECT_EQ(ok(a.page->invoke("sync_event", args)), nullptr) << args.dump();
    EXPECT_FALSE(a.page->invoke("sync_event", {{"kind", "screen"}, {"on", "yes"}}).ok);
    EXPECT_FALSE(a.page->invoke("sync_event", Json::object()).ok);
    // The Sync screen is closed again: while it is open every round answers join requests itself.
    EXPECT_EQ(ok(a.page->invoke("sync_event", {{"kind", "screen"}, {"on", false}})), nullptr);
    ovik::test::one_library_on_two(a, b, keychain);
    box.set_token_check([&svc](const std::string& token) { return svc.access_owner(token) == kEmail; });
    for (Device* d : {&a, &b}) d->sign_in();

    // Paired over the relay alone.
    const std::string ida = a.device(), idb = b.device();
    ok(a.page->invoke("sync_enable", {{"name", "Desk"}}, 30s));
    const Json pairing = ok(a.page->invoke("sync_pair_start"));
    ok(b.page->invoke("sync_pair_join", {{"payload", pairing["payload"]}, {"name", "Laptop"}}, 30s));
    EXPECT_EQ(a.poll()["approved"], Json::array({idb}));
    EXPECT_EQ(b.poll()["joined"], true);

    for (const char* kind : {"focus", "away"}) EXPECT_EQ(ok(b.page->invoke("sync_event", {{"kind", kind}})), nullptr);
    // Each hears of the other once, as devices of a group do within their first rounds.
    for (Device* d : {&b, &a}) EXPECT_NE(d->sync_now()["result"], "error");
    a.save_card("c1", "Ann");
    EXPECT_NE(a.sync_now()["result"], "error");
    const Json first = b.sync_now();
    EXPECT_EQ(first["result"], "got") << first.dump();
    EXPECT_EQ(b.card_name("c1"), "Ann");
    EXPECT_TRUE(b.told_applied({"card", "c1"}));

    // a's next note, held back behind its last one under a later seq, a copy of it with one
    // byte flipped, and the last one replayed: each is passed over and the real one is taken.
    const std::string notes = note_box(box, ida);
    ASSERT_FALSE(notes.empty());
    auto last_note_of_a = [&]() -> std::optional<std::size_t> {
        std::optional<std::size_t> at;
        const auto frames = box.frames(notes);
        for (std::size_t i = 0; i < frames.size(); ++i)
            if (const auto h = record_head(frames[i]); h && h->device == ida && h->kind == "note") at = i;
        return at;
    };
    const auto before = last_note_of_a();
    ASSERT_TRUE(before);
    const std::string old_note = box.frames(notes)[*before];
    const auto old_head = *record_head(old_note);
    a.save_card("c2", "Bea");
    EXPECT_NE(a.sync_now()["result"], "error");
    const auto newest = last_note_of_a();
    ASSERT_TRUE(newest);
    const std::string new_note = box.frames(notes)[*newest];
    const auto new_head = *record_head(new_note);
    ASSERT_GT(new_head.seq, old_head.seq);
    box.inject(notes, with_seq(old_note, old_head.seq_at, new_head.seq + 1'000'000), ida, new_head.seq + 1'000'000);
    std::string flipped = new_note;
    flipped.back() = static_cast<char>(flipped.back() ^ 0x01);
    box.inject(notes, flipped, ida, new_head.seq);
    box.inject(notes, old_note, ida, old_head.seq);
    box.move_to_end(notes, *newest);
    EXPECT_NE(b.sync_now()["result"], "error");
    EXPECT_EQ(b.card_name("c2"), "Bea");
    EXPECT_EQ(b.card_name("c1"), "Ann");

    // A picture arrives.
    const std::string gift = ovik::test::noise_picture_uri(2'000, 1), big = ovik::test::noise_picture_uri(200'000, 2);
    ok(a.page->invoke("image_set", {{"key", "asset_gift"}, {"dataUri", gift}, {"encrypt", true}}, 30s));
    for (int i = 0; i < 3 && b.picture("asset_gift").empty(); ++i) {
        EXPECT_NE(a.sync_now()["result"], "error");
        EXPECT_NE(b.sync_now()["result"], "error");
    }
    EXPECT_EQ(b.picture("asset_gift"), gift);

    // A full relay holds the next picture back; the round's notes still go, and the picture
    // follows once there is room again.
    box.set_quota(box.used(ida) + 48 * 1024);
    const std::size_t asked_before = box.requests().size();
    ok(a.page->invoke("image_set", {{"key", "asset_big"}, {"dataUri", big}, {"encrypt", true}}, 30s));
    a.save_card("c3", "Cy");
    const Json full = a.sync_now();
    EXPECT_NE(full["result"], "error") << full.dump();
    const auto asked = box.requests();
    EXPECT_TRUE(std::any_of(asked.begin() + static_cast<std::ptrdiff_t>(asked_before), asked.end(), [&](const auto& r) {
        const auto h = record_head(r.body);
        return r.method == "POST" && h && h->device == ida && h->kind == "pic";
    })) << "the picture was not even offered to the full relay";
    EXPECT_NE(b.sync_now()["result"], "error");
    EXPECT_EQ(b.card_name("c3"), "Cy");
    EXPECT_EQ(b.picture("asset_big"), "");
    box.set_quota(std::uint64_t{1} << 40);
    for (int i = 0; i < 3 && b.picture("asset_big").empty(); ++i) {
        a.sync_now();
        b.sync_now();
    }
    EXPECT_EQ(b.picture("asset_big"), big);

    // The relay asks to wait; a shared folder carries the next change meanwhile.
    const auto shared = base / "Shared";
    std::filesystem::create_directories(shared);
    for (Device* d : {&a, &b}) ok(d->page->invoke("sync_folder_set", {{"path", shared.string()}}));
    box.script({429, R"({"error":"slow_down"})", "60"}, 1000);
    a.save_card("c4", "Dee");
    EXPECT_NE(a.sync_now()["result"], "error");
    b.sync_now();
    EXPECT_EQ(b.card_name("c4"), "Dee");
}
