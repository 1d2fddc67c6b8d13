// The relay as a sync mailbox and the lobby's relay calls, against the fake relay over real
// loopback HTTP through the HTTP engine.
#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/hex.hpp"
#include "core/sha256.hpp"
#include "fakes/record_head.hpp"
#include "fakes/relay.hpp"
#include "support/manual_clock.hpp"
#include "storage/card_library_fixture.hpp"
#include "support/error_of.hpp"
#include "support/http_loop.hpp"
#include "sync/ledger/sync_state.hpp"
#include "sync/lobby/lobby_post.hpp"
#include "sync/relay/relay_lobby.hpp"
#include "sync/relay/relay_mailbox.hpp"
#include "sync/relay/relay_pages.hpp"
#include "sync/relay/relay_refused.hpp"

namespace ovik {
namespace {

using fakes::RelaySync;
using namespace std::chrono_literals;

// Posts, lists, reads and takes down records through a RelayMailbox, and posts and reads lobby
// entries, while a fake relay kept in the fixture records each request. Tests script an answer or
// let the fake answer from its own store, then check both what the caller got and what was sent.
// Scripted answers are used up in order by the next requests. Clients made by the fixture share
// one slow-down window on a manual clock, so waits end only when a test advances it. A mailbox
// must address a box before it can use it.
core::Key key_of(std::uint8_t b) {
    core::Key k{};
    k.fill(b);
    return k;
}

// The relay gets this hash with a post and the secret itself with a take-down, so a record posted
// with hash_of(key_of(9)) can be taken down only with key_of(9).
core::Sha256Digest hash_of(const core::Key& secret) { return core::sha256(secret); }

// Member order matters: window is built from clock and keys from the vault in lib, so clock and
// lib must stay declared above them.
struct Relay : ::testing::Test {
    fakes::FakeRelay relay;
    test::CardLibrary lib;
    test::ManualClock clock;
    sync::RelaySlowDown window{clock};
    sync::SyncGroupKeys keys = sync::derive_group_key(lib.v.vault, key_of(7), std::nullopt);

    // The client keeps pointers to the shared HTTP loop and to this fixture's window, so it must
    // not outlive the fixture. Sharing the window is what lets a 429 on one call hold back calls
    // made through another client.
    sync::RelayClient client() {
        std::string base = relay.base();
        base.replace(0, 2, "http");  // ws://127.0.0.1:PORT -> http://127.0.0.1:PORT
        return sync::RelayClient{&test::shared_http_loop().http, base, "access-token", &window};
    }
    // Each call makes a separate mailbox that has addressed no box yet and has its own slow-down
    // deadline. Read cursors are in lib.db, which all of them share.
    sync::RelayMailbox mailbox() { return sync::RelayMailbox(client(), lib.db); }

    // A record of `body_size` body bytes whose frame is `body_size + overhead()` bytes.
    static sync::SyncRecord record(std::string kind, std::uint64_t seq, std::size_t body_size = 16,
                                   std::string device = "dev-a") {
        sync::SyncRecord r;
        r.group = "g";
        r.device = std::move(device);
        r.kind = std::move(kind);
        r.seq = seq;
        // Plain filler, not a sealed body. Tests that open records build them with
        // sync_record_seal instead.
        r.body.assign(body_size, 0x5a);
        return r;
    }
    static std::size_t frame_size(const sync::SyncRecord& r) { return sync::mailbox_frame(r).size(); }

    std::size_t requests() { return relay.sync().requests().size(); }
};

// Keeps the order of the records, so comparing the result checks the order of arrival as well as
// which records came.
std::vector<std::uint64_t> seqs(const std::vector<sync::SyncRecord>& records) {
    std::vector<std::uint64_t> out;
    for (const auto& r : records) out.push_back(r.seq);
    return out;
}

TEST_F(Relay, RecordsArePostedListedAndReadOncePageByPage) {
    for (const bool numeric : {false, true}) {
        SCOPED_TRACE(numeric ? "numeric cursors" : "text cursors");
        relay.sync().set_numeric_cursors(numeric);
        // Five records and the injected one make six entries: three pages of 2, or two pages of 3.
        // Either way one read has to follow a cursor to see them all.
        relay.sync().set_page_size(numeric ? 3 : 2);
        // A different secret per round gives a different group and so a different box. The second
        // round therefore starts without the records and the stored cursor of the first.
        const auto group = sync::derive_group_key(lib.v.vault, key_of(numeric ? 8 : 7), std::nullopt);
        auto mb = mailbox();
        const auto box = mb.address_box(lib.v.vault, sync::BoxSpec::group(group));
        for (std::uint64_t s = 1; s <= 5; ++s) mb.post(box, record("note", s), hash_of(key_of(1)));
        // A record that is no frame is passed over.
        relay.sync().inject(box, "not a frame");

        const std::vector<std::uint64_t> all{1, 2, 3, 4, 5};
        EXPECT_EQ(seqs(mb.list(box)), all);
        EXPECT_EQ(seqs(mb.read_new(box)), all);
        // Not yet handled: the same records come again.
        EXPECT_EQ(seqs(mb.read_new(box)), all);
        // Only the commit moves the stored position. A caller that stops between read_new and
        // read_commit gets the same records again instead of losing them.
        mb.read_commit(box);
        EXPECT_TRUE(mb.read_new(box).empty());
        mb.post(box, record("note", 6), hash_of(key_of(1)));
        EXPECT_EQ(seqs(mb.read_new(box)), std::vector<std::uint64_t>{6});
        mb.read_commit(box);
        EXPECT_TRUE(mb.read_new(box).empty());
    }
}

TEST_F(Relay, AnEmptyBoxStoresNoCursorAndAPageWithOnlyNextMovesIt) {
    auto mb = mailbox();
    const auto box = mb.address_box(lib.v.vault, sync::BoxSpec::group(keys));
    EXPECT_TRUE(mb.read_new(box).empty());
    mb.read_commit(box);
    // With no records and no next cursor there is nothing to remember, so the commit leaves the
    // entry absent rather than storing an empty cursor.
    EXPECT_FALSE(sync::sync_state_fetch(lib.db, sync::relay_cursor_key(box)).has_value());

    // The first page holds no records but names a next cursor, so the reader asks again, and the
    // second page ends the read. The commit must then store c41, or every later read would walk
    // the same empty page.
    relay.sync().script({200, R"({"records":[],"next":"c41"})"});
    relay.sync().script({200, R"({"records":[]})"});
    EXPECT_TRUE(mb.read_new(box).empty());
    mb.read_commit(box);
    EXPECT_EQ(sync::sync_state_fetch(lib.db, sync::relay_cursor_key(box)), "c41");
}

TEST_F(Relay, PostSizesHeadersAndAnswers) {
    auto mb = mailbox();
    const auto box = mb.address_box(lib.v.vault, sync::BoxSpec::group(keys));
    // The size of a frame around an empty body. Subtracting it from the wanted frame size gives
    // the body size, which holds because both kinds have four letters; the ASSERT on frame_size
    // stops the test if the overhead ever differs.
    const std::size_t over = frame_size(record("note", 1, 0));
    // Each kind is tried at its limit and one byte over: 65,536 bytes for a note and 1,048,576 for
    // a card.
    struct Case {
        std::string kind;
        std::size_t frame;
        bool sent;
    } cases[] = {{"note", 65536, true}, {"note", 65537, false}, {"card", 1048576, true}, {"card", 1048577, false}};
    std::uint64_t seq = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind + " " + std::to_string(c.frame));
        const auto before = requests();
        const auto r = record(c.kind, seq++, c.frame - over);
        ASSERT_EQ(frame_size(r), c.frame);
        if (c.sent) {
            EXPECT_NO_THROW(mb.post(box, r, hash_of(key_of(1))));
            EXPECT_EQ(relay.sync().requests().back().body.size(), c.frame) << "the limit is of the frame sent";
        } else {
            EXPECT_THROW(
                try { mb.post(box, r, hash_of(key_of(1))); } catch (const std::exception& e) {
                    // The text is checked here and the exception thrown on, because EXPECT_THROW
                    // must still see it leave the statement.
                    EXPECT_STREQ(e.what(), "relay_too_large");
                    throw;
                },
                std::exception);
        }
        // An oversized frame is refused before anything is sent, so the request count must not
        // move for it.
        EXPECT_EQ(requests() - before, c.sent ? 1u : 0u);
    }
    // Gives the failure's text, or an empty string when the call succeeds; an expected "" below
    // means the post went through.
    const auto failure = [](auto&& f) { return test::failure_of(f); };
    // The same record again is stored already.
    EXPECT_EQ(failure([&] { mb.post(box, record("note", 1, 10), hash_of(key_of(1))); }), "");
    // The transport interface leaves the delete hash optional, but the relay mailbox insists on
    // it.
    EXPECT_EQ(failure([&] { mb.post(box, record("note", 9), std::nullopt); }), "a relay post needs a delete hash");
    // Another box: its first digit changed (a fixed prefix would be the box itself when it
    // happens to start so).
    const std::string other = (box[0] == 'a' ? "b" : "a") + box.substr(1);
    EXPECT_EQ(failure([&] { mb.post(other, record("note", 9), hash_of(key_of(1))); }), "a relay box this mailbox did not address");
    for (auto [status, word] : {std::pair{403u, "relay_forbidden"}, {413u, "relay_too_large"}, {507u, "relay_full"}}) {
        relay.sync().script({status, R"({"error":"x"})"});
        EXPECT_EQ(failure([&] { mb.post(box, record("note", 20), hash_of(key_of(1))); }), word);
    }
    // A status without a word of its own is reported by number, with the answer's error field in
    // brackets. The 502 below has a body that is not JSON, so its brackets stay empty.
    relay.sync().script({500, R"({"error":"broken"})"});
    EXPECT_EQ(failure([&] { mb.post(box, record("note", 20), hash_of(key_of(1))); }), "the relay answered 500 (broken)");
    relay.sync().script({502, "<html>"});
    EXPECT_EQ(failure([&] { mb.post(box, record("note", 20), hash_of(key_of(1))); }), "the relay answered 502 ()");
    // Here the fake refuses by itself, without a script: the frame is larger than a quota of 10
    // bytes. The quota is raised again before the join post, which would otherwise fail too.
    relay.sync().set_quota(10);
    EXPECT_EQ(failure([&] { mb.post(box, record("note", 21), hash_of(key_of(1))); }), "relay_full");

    // The join box carries the join mark and no box key; a group box its key.
    relay.sync().set_quota(1u << 30);
    const auto join = mb.address_box(lib.v.vault, sync::BoxSpec::join());
    mb.post(join, record("join", 1), hash_of(key_of(1)));
    // The front of this list is the first note sent to the group box, the back is the join post
    // just made.
    const auto sent = relay.sync().requests();
    EXPECT_EQ(sent.back().header("x-qel-join"), "1");
    EXPECT_EQ(sent.back().header("x-qel-box-key"), "");
    EXPECT_EQ(sent.back().header("x-qel-del"), core::hex(hash_of(key_of(1))));
    EXPECT_EQ(sent.front().header("x-qel-box-key"), sync::relay_box_address(lib.v.vault, keys, sync::BoxPurpose::Group).box_key);
    EXPECT_EQ(sent.front().header("authorization"), "Bearer access-token");
}

TEST_F(Relay, ARefusedPostCarriesTheRefusalsKind) {
    struct Case {
        unsigned status;
        std::optional<sync::RelayRefusal> kind;
        std::string text;
    };
    // The 429 last: it opens the slow-down window for every later call.
    const Case cases[] = {
        {403, sync::RelayRefusal::Forbidden, "relay_forbidden"},
        {413, sync::RelayRefusal::TooLarge, "relay_too_large"},
        {507, sync::RelayRefusal::Full, "relay_full"},
        {500, std::nullopt, "the relay answered 500 (x)"},
        {429, sync::RelayRefusal::SlowDown, "relay_slow_down"},
    };
    auto mb = mailbox();
    const auto box = mb.address_box(lib.v.vault, sync::BoxSpec::group(keys));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        // The third value is the retry-after header. It matters only for the 429, where it closes
        // the window for 30 seconds.
        relay.sync().script({c.status, R"({"error":"x"})", "30"});
        std::optional<sync::RelayRefusal> kind;
        std::string text;
        try {
            mb.post(box, record("note", 20), hash_of(key_of(1)));
        } catch (const sync::RelayRefused& e) {
            // Set only for a refusal with a kind. The 500 arrives in the general handler, so kind
            // stays empty and only the text is compared.
            kind = e.kind();
            text = e.what();
        } catch (const std::exception& e) {
            text = e.what();
        }
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(text, c.text);
    }
}

TEST_F(Relay, FramesGoWithoutTheGroupAndReadBackWithTheBoxs) {
    auto mb = mailbox();
    const auto box = mb.address_box(lib.v.vault, sync::BoxSpec::group(keys));
    const auto join_box = mb.address_box(lib.v.vault, sync::BoxSpec::join());
    const auto join = sync::derive_join_key(lib.v.vault);
    const std::string device(32, 'd');
    auto sealed = [&](const auto& k, std::uint64_t seq) {
        return sync::sync_record_seal(k, device, seq, 0, "note", core::as_bytes("n" + std::to_string(seq)));
    };
    auto frame_text = [](const sync::SyncRecord& r, bool with_group) {
        const auto f = sync::record_frame(r, with_group);
        return std::string(f.begin(), f.end());
    };
    // One post to a group box and one to the join box, so the loop below checks that neither kind
    // of box sends the group's name.
    mb.post(box, sealed(keys, 1), hash_of(key_of(1)));
    mb.post(join_box, sealed(join, 1), hash_of(key_of(1)));
    for (const auto& sent : relay.sync().requests()) {
        const auto head = fakes::record_head(sent.body);
        ASSERT_TRUE(head);
        EXPECT_EQ(head->group, "") << sent.target;
    }
    // What earlier versions posted names its group; a record of another group keeps that group.
    sync::SyncGroupKeys other = keys;
    // Only the name changes and the key material stays the same, so whatever fails for records 3
    // and 4 fails because of the group's name.
    other.group = std::string(64, 'f');
    relay.sync().inject(box, frame_text(sealed(keys, 2), true), device, 2);
    relay.sync().inject(box, frame_text(sealed(other, 3), true), device, 3);
    relay.sync().inject(box, frame_text(sealed(other, 4), false), device, 4);

    std::map<std::uint64_t, std::string> opened;
    for (const auto& r : mb.list(box)) {
        // An empty string means the record opened and its text was compared. Keying by seq makes
        // the result independent of the order of listing.
        opened[r.seq] = test::failure_of([&] {
            const auto plain = sync::sync_record_open(keys, r, "note", device, 0);
            EXPECT_EQ(std::string(plain.begin(), plain.end()), "n" + std::to_string(r.seq));
        });
    }
    // Record 1 has no group in its frame and takes the box's, record 2 names the same one, and
    // both open. Record 3 keeps its foreign name and is refused by it. Record 4 lost that name,
    // takes the box's and fails the check, because it was sealed under another.
    EXPECT_EQ(opened, (std::map<std::uint64_t, std::string>{
                          {1, ""},
                          {2, ""},
                          {3, "a record for another sync group"},
                          {4, "a sync record failed its check (wrong key, altered, or moved)"},
                      }));
    const auto joins = mb.list(join_box);
    ASSERT_EQ(joins.size(), 1u);
    EXPECT_EQ(test::failure_of([&] { sync::sync_record_open(join, joins[0], "note", device, 0); }), "");
}

TEST_F(Relay, TakeDownsNeedTheirSecret) {
    auto mb = mailbox();
    const auto box = mb.address_box(lib.v.vault, sync::BoxSpec::group(keys));
    mb.post(box, record("note", 3), hash_of(key_of(9)));
    try {
        // The record was posted with the hash of key_of(9), so key_of(8) does not match and the
        // relay refuses. ADD_FAILURE is reached only if the call wrongly succeeds.
        mb.take_down(box, "dev-a", 3, key_of(8));
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "relay_forbidden");
    }
    try {
        mb.take_down(box, "dev-a", 3, std::nullopt);
        ADD_FAILURE();
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "a relay delete needs the delete secret");
    }
    mb.take_down(box, "dev-a", 3, key_of(9));
    EXPECT_TRUE(relay.sync().frames(box).empty());
    EXPECT_NO_THROW(mb.take_down(box, "dev-a", 3, key_of(9)));  // gone already
}

TEST_F(Relay, SlowDownWindows) {
    auto mb = mailbox();
    const auto box = mb.address_box(lib.v.vault, sync::BoxSpec::group(keys));
    // True only for the slow-down failure. Any other exception is thrown on, so that it cannot
    // pass for an open or a closed window.
    auto slowed = [&](sync::RelayMailbox& m) {
        try {
            m.list(box);
            return false;
        } catch (const std::exception& e) {
            if (std::string(e.what()) != "relay_slow_down") throw;
            return true;
        }
    };
    // A missing wait, or one given as a date, falls back to 60 seconds. Spaces and a plus sign are
    // accepted, so " +7 " means 7.
    struct Case {
        std::optional<std::string> retry_after;
        std::chrono::seconds closed;
    } cases[] = {{"5", 5s}, {std::nullopt, 60s}, {"Wed, 21 Oct 2037 07:28:00 GMT", 60s}, {" +7 ", 7s}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.retry_after.value_or("none"));
        relay.sync().script({429, "", c.retry_after});
        EXPECT_TRUE(slowed(mb));
        const auto before = requests();
        // For a wait of 5 the clock moves 4 seconds and the call is still held back; one more
        // second and it goes out. The window is open again exactly at its deadline, not after it.
        clock.advance(c.closed - 1s);
        EXPECT_TRUE(slowed(mb));
        EXPECT_EQ(requests(), before);  // nothing sent inside the window
        clock.advance(1s);
        EXPECT_FALSE(slowed(mb));
    }
    // A lobby 429 closes box calls too.
    relay.sync().script({429, "", "10"});
    EXPECT_THROW(sync::relay_lobby_read(client()), std::exception);
    EXPECT_TRUE(slowed(mb));
    clock.advance(10s);
    // A box 429 closes this mailbox and the process alike.
    relay.sync().script({429, "", "30"});
    EXPECT_TRUE(slowed(mb));
    auto other = mailbox();
    // A box must be addressed by the mailbox that uses it. This mailbox has seen no 429 itself, so
    // being slowed shows that the shared window is checked too.
    other.address_box(lib.v.vault, sync::BoxSpec::group(keys));
    EXPECT_TRUE(slowed(other));
    // A later 429 with a shorter wait (another call's) reopens the process window earlier,
    // while this mailbox keeps its own deadline.
    window.open(2);
    // The first mailbox was told 30 seconds and the shared window now 2. After 2 seconds only the
    // other mailbox may send; the first needs the 28 that remain.
    clock.advance(2s);
    EXPECT_FALSE(slowed(other));
    EXPECT_TRUE(slowed(mb));
    clock.advance(28s);
    EXPECT_FALSE(slowed(mb));
    // A retry-after past the clock's end saturates instead of wrapping.
    relay.sync().script({429, "", "18446744073709551615"});
    EXPECT_TRUE(slowed(other));
    clock.advance(std::chrono::hours(24 * 365 * 50));
    EXPECT_TRUE(slowed(other));
}

TEST_F(Relay, EndpointIdsAreCheckedBeforeAnyRequest) {
    auto mb = mailbox();
    // One digit short, one digit long, and the right length with a letter that is not hex. The
    // valid id below shows that 64 digits are wanted and capitals accepted.
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
        EXPECT_THROW(mb.publish_endpoint(bad), std::exception);
    }
    EXPECT_EQ(requests(), 0u);
    mb.publish_endpoint(std::string(32, 'A') + std::string(32, '0'));
    EXPECT_EQ(relay.sync().endpoints().size(), 1u);
}

TEST_F(Relay, TheLobbyIsReadWholeAndPostedWithALifetime) {
    const auto c = client();
    EXPECT_TRUE(sync::relay_lobby_read(c).empty());  // 404 on the first page
    relay.sync().set_page_size(2);
    std::vector<std::string> ids;
    // Four entries live 2,592,000 seconds (30 days) and the last one 900, so advancing the relay
    // by 900 drops exactly one of the five.
    for (int i = 0; i < 5; ++i)
        ids.push_back(sync::sync_relay_post_lobby(c, {{"n", i}}, i == 4 ? 900 : 2592000, hash_of(key_of(2))));
    auto got = sync::relay_lobby_read(c);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[3].value["n"], 3);
    EXPECT_EQ(got[3].id, ids[3]);
    // The last request must carry a cursor: five entries do not fit in one page of 2. Index 15
    // makes it the first parameter, right after the path and its question mark.
    EXPECT_EQ(relay.sync().requests().back().target.find("after=c"), 15u);
    relay.sync().advance(900);
    EXPECT_EQ(sync::relay_lobby_read(c).size(), 4u);
    sync::lobby_request(c, ids[0], key_of(2));
    sync::lobby_request(c, ids[0], key_of(2));  // 404: done
    EXPECT_EQ(relay.sync().lobby_size(), 3u);

    const auto failure = [](auto&& f) { return test::failure_of(f); };
    EXPECT_EQ(failure([&] { sync::sync_relay_post_lobby(c, {{"x", std::string(16400, 'a')}}, 900, hash_of(key_of(2))); }),
              "relay_too_large");
    relay.sync().script({409, R"({"error":"dup"})"});
    EXPECT_EQ(failure([&] { sync::sync_relay_post_lobby(c, {{"x", 1}}, 900, hash_of(key_of(2))); }),
              "the relay answered 409 (dup)");
    // The id is what a later lobby_request is given, so one with a slash is refused as soon as it
    // arrives.
    relay.sync().script({200, R"({"id":"bad/id"})"});
    EXPECT_EQ(failure([&] { sync::sync_relay_post_lobby(c, {{"x", 1}}, 900, hash_of(key_of(2))); }),
              "a damaged relay answer");
    // A record the reader accepts, so the two failures that follow come from the next cursor
    // alone: one of 129 characters, then one with a slash.
    const std::string rec = R"({"cursor":"c1","id":"a","b64":"e30="})";
    relay.sync().script({200, R"({"records":[)" + rec + R"(],"next":")" + std::string(129, 'n') + "\"}"});
    EXPECT_EQ(failure([&] { sync::relay_lobby_read(c); }), "a damaged relay answer");
    relay.sync().script({200, R"({"records":[)" + rec + R"(],"next":"a/b"})"});
    EXPECT_EQ(failure([&] { sync::relay_lobby_read(c); }), "a damaged relay answer");
    // A 404 means an empty lobby only on the first page. After a page has been read it is a
    // failure, since returning what was read so far would pass a partial lobby off as whole.
    relay.sync().script({200, R"({"records":[)" + rec + R"(],"next":"c9"})"});
    relay.sync().script({404, ""});
    EXPECT_EQ(failure([&] { sync::relay_lobby_read(c); }), "the relay answered 404 ()");
    relay.sync().script({200, "not json"});
    EXPECT_EQ(failure([&] { sync::relay_lobby_read(c); }), "a damaged relay answer");
}

TEST(RelayCursor, BoxCursorsArePercentEncoded) {
    // Without the encoding, the & in a cursor would end the parameter early and the relay would
    // page from the wrong place.
    EXPECT_EQ(sync::relay_page_path("/v1/sync/box/b", std::string("a b/c?&%")), "/v1/sync/box/b?after=a%20b%2Fc%3F%26%25");
    EXPECT_EQ(sync::relay_page_path("/v1/sync/box/b", std::nullopt), "/v1/sync/box/b");
}

TEST(RelayRetryAfter, OnlyWholeSecondsCount) {
    // An empty result means the text is unusable, which is not the same as a wait of 0. The
    // largest 64-bit number is still read; one more is rejected rather than wrapped or clamped.
    struct Case {
        std::string text;
        std::optional<std::uint64_t> secs;
    } cases[] = {{"5", 5},
                 {" \t+12 ", 12},
                 {"0", 0},
                 {"18446744073709551615", UINT64_MAX},
                 {"18446744073709551616", std::nullopt},
                 {"-1", std::nullopt},
                 {"1.5", std::nullopt},
                 {"", std::nullopt},
                 {"+", std::nullopt},
                 {"5\x01", std::nullopt},
                 {"Wed, 21 Oct 2037 07:28:00 GMT", std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(sync::relay_retry_after(c.text), c.secs) << c.text;
}

}  // namespace
}  // namespace ovik
