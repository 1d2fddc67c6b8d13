// Posting this device's records to a sync folder and taking them down: the packing of parts
// within a record limit, pieces of large items, and what a failed post leaves behind.
#include <gtest/gtest.h>

#include "core/error.hpp"
#include "notes_device_fixture.hpp"
#include "support/error_of.hpp"
#include "sync/notes/part_groups.hpp"
#include "sync/records/sync_record.hpp"

using namespace ovik;

namespace {

// A sync folder with the faults a relay can have: a record limit, a post that fails, a delete
// key that cannot be had and take-downs that need a secret.
struct FaultyBox final : sync::SyncTransport {
    sync::FolderMailbox& inner;
    std::optional<std::size_t> limit;
    int fail_post_at = -1;  // the post (from 0) that fails
    int posts = 0;
    bool del_key_fails = false;
    bool secret_needed = false;

    explicit FaultyBox(sync::FolderMailbox& box) : inner(box) {}
    std::string address_box(const vault::Vault& v, const sync::BoxSpec& b) override { return inner.address_box(v, b); }
    std::optional<core::Key> del_key(const vault::Vault&, const sync::SyncGroupKeys&) override {
        if (del_key_fails) throw Error("relay_unavailable");
        return std::nullopt;
    }
    void post(const std::string& box, const sync::SyncRecord& r, const std::optional<core::Sha256Digest>& h) override {
        if (posts++ == fail_post_at) throw Error("relay_full");
        inner.post(box, r, h);
    }
    std::vector<sync::SyncRecord> list(const std::string& box) override { return inner.list(box); }
    std::vector<sync::SyncRecord> read_new(const std::string& box) override { return inner.read_new(box); }
    std::optional<std::size_t> record_limit() const override { return limit; }
    void publish_endpoint(std::string_view) override {}
    void take_down(const std::string& box, std::string_view device, std::uint64_t seq,
                   const std::optional<core::Key>& secret) override {
        if (secret_needed && !secret) throw Error("a relay delete needs the delete secret");
        inner.take_down(box, device, seq, secret);
    }
};

sync::Entry post_entry(std::string id) { return sync::entry_first("card", std::move(id), "h", 1, "d", std::nullopt); }

// An item whose JSON text is exactly `size` bytes.
sync::Item sized_item(std::string id, std::size_t size) {
    sync::Item it{"full", 1, post_entry(std::move(id)), nlohmann::json(""), std::nullopt, std::nullopt, std::nullopt};
    const std::size_t base = sync::item_text(it).size();
    it.body = nlohmann::json(std::string(size - base, 'x'));
    return it;
}

std::vector<std::size_t> part_sizes(const std::vector<std::vector<sync::Item>>& parts) {
    std::vector<std::size_t> out;
    for (const auto& p : parts) out.push_back(p.size());
    return out;
}

}  // namespace

TEST(RecordPost, PartsPackWithinTheLimitAndCutLargeItemsIntoPieces) {
    constexpr std::size_t kRelay = 1'048'576;
    // 400,000 + 400,000 share a part of the relay's 1,047,552-byte budget; 300,000 starts the next.
    EXPECT_EQ(part_sizes(sync::parts_pack({sized_item("a", 400'000), sized_item("b", 400'000), sized_item("c", 300'000)}, kRelay)),
              (std::vector<std::size_t>{2, 1}));
    // Without a limit everything under 8 MiB shares parts greedily.
    EXPECT_EQ(part_sizes(sync::parts_pack({sized_item("a", 400'000), sized_item("b", 400'000), sized_item("c", 300'000)}, std::nullopt)),
              (std::vector<std::size_t>{3}));

    // A 3,000,000-byte item: pieces of (room / 4) * 3 bytes, each in a part of its own; the next
    // item starts a part after them.
    const auto big = sized_item("big", 3'000'000);
    sync::Item skeleton = big;
    skeleton.body.reset();
    const std::size_t room = kRelay - 1024 - (sync::item_text(skeleton).size() + 64);
    const std::size_t chunk = room / 4 * 3;
    const auto parts = sync::parts_pack({sized_item("a", 300), big, sized_item("c", 300)}, kRelay);
    ASSERT_EQ(part_sizes(parts), (std::vector<std::size_t>{1, 1, 1, 1, 1, 1}));
    EXPECT_EQ(parts[1][0].piece->n, 4u);
    EXPECT_EQ(parts[4][0].piece->i, 3u);
    EXPECT_EQ(parts[1][0].piece->b64.size(), chunk / 3 * 4);
    EXPECT_FALSE(parts[1][0].body);
    EXPECT_EQ(parts[5][0].entry.id, "c");
    // The pieces join back into the item.
    std::vector<sync::Item> all;
    for (const auto& p : parts)
        for (const auto& it : p) all.push_back(it);
    const auto joined = sync::pieces_join(all);
    ASSERT_EQ(joined.size(), 3u);
    EXPECT_EQ(joined[1], big);

    // A skeleton that leaves less than 1,368 bytes of room cannot be posted.
    sync::Item wide = sized_item(std::string(2000, 'i'), 5000);
    EXPECT_EQ(test::failure_of([&] { sync::parts_pack({wide}, 3000); }), "A change is too large to post.");
}

TEST(RecordPost, GenerationsPostTakeDownAndFailCleanly) {
    test::SharedLibrary lib;
    test::NotesDevice a("d1aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", lib.library, lib.secret, lib.folder.path());
    FaultyBox faulty(a.box);
    faulty.limit = 2000;
    const sync::RecordPoster p{a.vault, a.keys, a.files, a.me, faulty};
    const std::string content = a.content_box();

    std::vector<std::uint64_t> announced;
    const auto gen = sync::sync_parts_post(p, content, 3, 9, {sized_item("x", 900), sized_item("y", 900), sized_item("z", 900)}, 77,
                                           [&](const std::vector<std::uint64_t>& seqs) { announced = seqs; });
    ASSERT_EQ(gen.seqs.size(), 3u);
    EXPECT_EQ(announced, gen.seqs);
    EXPECT_EQ(gen.gen, gen.seqs[0]);
    EXPECT_EQ(gen.items, (std::vector<sync::GenItem>{{"card", "x", 1}, {"card", "y", 1}, {"card", "z", 1}}));
    // The records open as parts of one generation of three.
    std::vector<sync::Part> parts;
    for (const auto& r : a.box.list(content)) {
        const auto plain = sync::sync_record_open(a.keys, r, "changes", a.me.id, 0);
        parts.push_back(sync::part_read(core::json_text(plain)));
    }
    const auto gens = sync::complete_generations(parts);
    ASSERT_EQ(gens.size(), 1u);
    EXPECT_EQ(gens[0].from, 3u);
    EXPECT_EQ(gens[0].upto, 9u);
    EXPECT_EQ(gens[0].items.size(), 3u);

    sync::sync_records_take_down(p, content, gen.seqs);
    EXPECT_TRUE(a.records_in(content).empty());

    // The second of three fails: the first is taken down again and the failure passed on.
    faulty.posts = 0;
    faulty.fail_post_at = 1;
    EXPECT_EQ(test::failure_of([&] {
                  sync::sync_parts_post(p, content, 0, 1, {sized_item("x", 900), sized_item("y", 900), sized_item("z", 900)}, 1);
              }),
              "relay_full");
    EXPECT_TRUE(a.records_in(content).empty());

    // Take-downs without the delete key: each failure is written and every seq tried.
    faulty.fail_post_at = -1;
    const auto kept = sync::sync_parts_post(p, content, 0, 1, {sized_item("x", 900), sized_item("y", 900)}, 1);
    faulty.del_key_fails = true;
    faulty.secret_needed = true;
    testing::internal::CaptureStderr();
    sync::sync_records_take_down(p, content, kept.seqs);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log, "[sync] could not take down an earlier record: a relay delete needs the delete secret\n"
                   "[sync] could not take down an earlier record: a relay delete needs the delete secret\n");
    EXPECT_EQ(a.records_in(content).size(), 2u);
}
