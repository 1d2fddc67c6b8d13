/*
 * Runs one round of picture sync over a transport, and can withdraw what earlier rounds posted. A
 * round compares the inventories stored from peers with the local pictures, takes down uploads
 * that are done or old, sends pictures that peers want or lack, then posts its own inventory if
 * that changed or aged. The upload list, the last inventory and a posting key carry over between
 * rounds in sync_state. The posting key is written before a picture's parts go out and kept until
 * the upload list is stored or the parts are taken down, so an interrupted send can be cleaned up.
 */
#include "sync/pictures/pics_exchange.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "db/connection.hpp"
#include "sync/group/group_store.hpp"
#include "sync/ledger/picture_lists.hpp"
#include "sync/ledger/sync_state.hpp"
#include "sync/pictures/pic_records.hpp"
#include "sync/relay/relay_refused.hpp"

namespace ovik::sync {

namespace {

struct PicPeer {
    std::string device;
    Inventory inv;
};

bool inventory_lists(const Inventory& inv, const std::string& key) {
    return std::any_of(inv.names.begin(), inv.names.end(), [&](const auto& n) { return n.first == key; });
}

// The sync_state key naming the part records of the picture being sent on a transport, kept
// until the upload list names them: a run that ends in between leaves them findable.
std::string pics_posting_key(std::string_view transport) { return "picsposting:" + std::string(transport); }

// Parts a run posted but never recorded as an upload are taken down, then forgotten.
void pics_orphans_take_down(db::Db& db, const RecordPoster& poster, std::string_view transport,
                               const std::vector<PicsUp>& ups) {
    const auto text = sync_state_fetch(db, pics_posting_key(transport));
    if (!text) return;
    const auto value = core::json_read_strict_or_discarded(*text);
    // A value of any other shape names nothing to take down and is simply deleted below.
    if (value.is_object() && value.contains("box") && value["box"].is_string() && value.contains("seqs") &&
        value["seqs"].is_array()) {
        // A run can stop after storing the upload list but before deleting the key. Seqs the list
        // names are therefore spared: with 5 and 6 noted and an upload holding both, nothing is
        // taken down.
        std::set<std::uint64_t> referenced;
        for (const auto& up : ups) referenced.insert(up.seqs.begin(), up.seqs.end());
        std::vector<std::uint64_t> orphans;
        for (const auto& s : value["seqs"])
            if (s.is_number_unsigned() && !referenced.contains(s.get<std::uint64_t>())) orphans.push_back(s.get<std::uint64_t>());
        // Uses the box saved with the seqs, which is where those parts were sent.
        sync_records_take_down(poster, value["box"].get<std::string>(), orphans);
    }
    sync_state_delete(db, pics_posting_key(transport));
}

// Sends one picture as parts; the seqs of every part, in order. On a failure the parts already
// posted are taken down before it is thrown on.
std::vector<std::uint64_t> send_picture(db::Db& db, const RecordPoster& poster, std::string_view transport,
                                        const std::string& box, const nlohmann::json& picture, std::size_t part_size) {
    const auto bytes = core::base64_decode(picture.value("b64", std::string()));
    if (!bytes) throw Error("a damaged picture");
    // Rounds up: 2500 bytes in parts of 1024 make 3, the last of 452. An empty picture still goes
    // as one part, which also keeps seqs.front() valid.
    const std::size_t count = bytes->empty() ? 1 : (bytes->size() + part_size - 1) / part_size;
    std::vector<std::uint64_t> seqs;
    // All seqs are drawn before anything is posted, because the posting key must name them all and
    // every part carries the first one as gen.
    for (std::size_t k = 0; k < count; ++k) seqs.push_back(record_seq_next(poster.files, poster.identity));
    sync_state_set(db, pics_posting_key(transport), nlohmann::json{{"box", box}, {"seqs", seqs}}.dump());
    std::size_t posted = 0;
    try {
        for (std::size_t k = 0; k < count; ++k) {
            const std::size_t from = k * part_size;
            const std::size_t len = std::min(part_size, bytes->size() - std::min(from, bytes->size()));
            PicPart part;
            part.name = picture["name"].get<std::string>();
            part.gen = seqs.front();
            part.i = k;
            part.n = count;
            part.b64 = core::base64_encode(std::span(bytes->data() + from, len));
            if (const auto c = picture.find("card"); c != picture.end() && c->is_string()) part.card = c->get<std::string>();
            if (const auto m = picture.find("mime"); m != picture.end() && m->is_string()) part.mime = m->get<std::string>();
            ++posted;  // a post that fails halfway may still have landed: it is taken down too
            sync_note_seal(poster, box, seqs[k], "pic", pic_part_write(part));
        }
    } catch (...) {
        // If the second of three parts fails, posted is 2: the first two are taken down and the
        // third was never sent.
        sync_records_take_down(poster, box, std::vector<std::uint64_t>(seqs.begin(), seqs.begin() + posted));
        sync_state_delete(db, pics_posting_key(transport));
        throw;
    }
    // On success the posting key stays in place; the caller replaces or deletes it after storing
    // the upload list.
    return seqs;
}

}  // namespace

PicsLimits pics_limits(std::string_view transport) {
    // The relay gets the tighter pair, 8 MiB and 16 MiB, against 40 MiB and 256 MiB elsewhere. One
    // bounds a single picture, the other all uploads held on the transport.
    if (transport == "relay") return {8'388'608, 16'777'216};
    return {41'943'040, 268'435'456};
}

std::size_t pics_part_size(std::optional<std::size_t> record_limit) {
    // The same figure the formula below gives for a limit of 8,388,608.
    if (!record_limit) return 6'288'384;
    // Compared before subtracting, since the unsigned difference would wrap for a small limit.
    const std::size_t room = *record_limit > 4096 ? *record_limit - 4096 : 0;
    // Base64 turns 3 bytes into 4 characters, so a part may fill three quarters of the room: a
    // limit of 1,000,000 leaves 995,904 and gives 746,928 bytes. The floor of 1024 keeps
    // send_picture from dividing by zero.
    return std::max<std::size_t>(room / 4 * 3, 1024);
}

std::size_t pics_inventory_limit(std::optional<std::size_t> record_limit) {
    if (!record_limit) return 4'190'208;
    // A limit of 1,000,000 gives 495,904. At 8192 or less the result is 0, and the inventory then
    // goes out without names.
    return (*record_limit > 8192 ? *record_limit - 8192 : 0) / 2;
}

namespace {

std::map<std::string, media::SyncPicturePack::CardMime> card_mimes(db::Db& db) {
    std::map<std::string, media::SyncPicturePack::CardMime> out;
    for (auto& [key, row] : cards_with_images(db))
        out.emplace(key, media::SyncPicturePack::CardMime{std::move(row.first), std::move(row.second)});
    return out;
}

}  // namespace

bool sync_pics_exchange(const PicsStore& store, const RecordPoster& poster, std::string_view transport,
                        std::int64_t now_ms, const PicsRegisters& registers) {
    bool changed = false;
    const std::string box = poster.transport.address_box(store.vault, BoxSpec::content(poster.keys));
    const PicsLimits limits = pics_limits(transport);

    std::vector<PicPeer> peers;
    for (const auto& member : roster_load(store.vault, store.db)) {
        if (member.removed || member.device == poster.identity.id) continue;
        // A member with no readable inventory is left out, so it neither delays a takedown nor
        // prompts an upload.
        if (auto seen = pics_seen_load(store.db, member.device)) peers.push_back({member.device, std::move(seen->inv)});
    }

    // Uploads every known peer holds now, or older than two days, are taken down.
    auto held = pics_ups_load(store.db, transport);
    pics_orphans_take_down(store.db, poster, transport, held);
    std::vector<PicsUp> kept;
    for (auto& up : held) {
        // all_of is true for an empty list, so without the first test every upload would be taken
        // down while no peer is known.
        const bool everyone_has =
            !peers.empty() && std::all_of(peers.begin(), peers.end(), [&](const PicPeer& p) { return inventory_lists(p.inv, up.name); });
        if (everyone_has || now_ms - up.at > kPicsRefreshMs) {
            sync_records_take_down(poster, box, up.seqs);
            changed = true;
        } else {
            kept.push_back(std::move(up));
        }
    }

    std::map<std::string, std::uint64_t> local;
    for (auto& [key, size] : media::local_pictures(store.images))
        if (picture_name_ok(key)) local.emplace(key, size);
    // Counted after the takedowns, so the space they freed is available to this round.
    std::uint64_t in_use = 0;
    for (const auto& up : kept) in_use += up.bytes;

    std::vector<std::string> candidates;
    // Wanted pictures go ahead of merely missing ones, so they get the budget first.
    for (const auto& peer : peers) candidates.insert(candidates.end(), peer.inv.want.begin(), peer.inv.want.end());
    for (const auto& peer : peers)
        for (const auto& [key, size] : local)
            if (!inventory_lists(peer.inv, key)) candidates.push_back(key);

    std::set<std::string> considered;
    std::set<std::string> uploaded;
    for (const auto& up : kept) uploaded.insert(up.name);
    std::vector<PicsUp> sent;
    const std::size_t part_size = pics_part_size(poster.transport.record_limit());
    auto store_uploads = [&] {
        std::vector<PicsUp> all = kept;
        all.insert(all.end(), sent.begin(), sent.end());
        pics_ups_store(store.db, transport, all);
    };
    for (const auto& key : candidates) {
        // Several peers can name the same key, and an upload kept from an earlier round already
        // serves it.
        if (!considered.insert(key).second || uploaded.count(key) != 0) continue;
        const auto it = local.find(key);
        // A peer can want a picture this device lacks. Passing this lookup also means the key met
        // picture_name_ok.
        if (it == local.end()) continue;
        const std::uint64_t size = it->second;
        // Skips rather than stops, as a smaller picture may still fit: with 12,000,000 of
        // 16,777,216 in use, one of 6,000,000 is passed over and one of 4,000,000 goes.
        if (size > limits.largest || in_use + size > limits.budget) continue;
        media::SyncPicturePack pack(store.images, store.vault, {key}, card_mimes(store.db));
        const auto picture = pack.next();
        if (!picture || picture->value("missing", false)) continue;
        try {
            auto seqs = send_picture(store.db, poster, transport, box, *picture, part_size);
            sent.push_back(PicsUp{key, std::move(seqs), now_ms, size});
            store_uploads();  // before the next picture's parts take the posting key
            uploaded.insert(key);
            in_use += size;
            changed = true;
        } catch (const std::exception& e) {
            // A full relay ends the sending for this round; the inventory still goes out.
            const auto* refused = dynamic_cast<const RelayRefused*>(&e);
            if (refused != nullptr && refused->kind() == RelayRefusal::Full) break;
            store_uploads();
            sync_state_delete(store.db, pics_posting_key(transport));
            throw;
        }
    }
    // Runs even when nothing was sent, so that uploads taken down above leave the stored list.
    store_uploads();
    sync_state_delete(store.db, pics_posting_key(transport));

    std::vector<std::string> wanted;
    std::set<std::string> taken;
    for (const auto& peer : peers) {
        for (const auto& [key, size] : peer.inv.names) {
            // The size test comes before the insert, so a listing that is too large does not mark
            // the key as taken and another peer's smaller one can still count.
            if (size > limits.largest || !picture_name_ok(key) || !taken.insert(key).second) continue;
            if (media::image_file_exists(media::image_key_dir(store.images, key), key)) continue;
            wanted.push_back(key);
        }
    }

    const auto requested = registers.requested.list();
    std::set<std::string, std::less<>> asked(requested.begin(), requested.end()), cards;
    for (const auto& [key, row] : cards_with_images(store.db)) cards.insert(key);
    Inventory inv;
    inv.want = wanted;
    pics_order_key(inv.want, asked, cards);
    // The cut follows the ordering, so it drops the tail of that order. The pending register gets
    // the full list.
    if (inv.want.size() > 64) inv.want.resize(64);
    registers.pending.set(store.db, wanted);
    inv.at = now_ms;
    inv.names.assign(local.begin(), local.end());
    const std::size_t limit = pics_inventory_limit(poster.transport.record_limit());
    std::string text = inventory_write(inv);
    while (text.size() > limit && !inv.names.empty()) {
        // Drops the last tenth by key, for example 1000, 900, 810. A single name goes to 0, so the
        // loop ends. inv itself shrinks, which keeps the hash below in step with the text sent.
        inv.names.resize(inv.names.size() * 9 / 10);
        text = inventory_write(inv);
    }

    const std::string hash = inventory_hash(inv);
    const auto mine = pics_mine_load(store.db, transport);
    // An unchanged inventory is still posted again once it is older than the refresh time.
    if (mine && mine->hash == hash && now_ms - mine->at <= kPicsRefreshMs) return changed;
    const std::uint64_t seq = record_seq_next(poster.files, poster.identity);
    sync_note_seal(poster, box, seq, "pics", text);
    // The old record goes only after the new one is posted; if posting throws, the old record and
    // its stored entry both remain.
    if (mine) sync_records_take_down(poster, box, {mine->seq});
    pics_mine_store(store.db, transport, PicsMine{seq, now_ms, hash});
    return true;
}

std::uint64_t sync_pics_withdraw(db::Db& db, const RecordPoster& poster, std::string_view transport) {
    const std::string box = poster.transport.address_box(poster.vault, BoxSpec::content(poster.keys));
    std::vector<std::uint64_t> seqs;
    // The seqs are collected before the entries that hold them are deleted.
    if (const auto mine = pics_mine_load(db, transport)) seqs.push_back(mine->seq);
    const auto ups = pics_ups_load(db, transport);
    for (const auto& up : ups) seqs.insert(seqs.end(), up.seqs.begin(), up.seqs.end());
    sync_state_delete(db, pics_mine_key(transport));
    sync_state_delete(db, pics_up_key(transport));
    sync_records_take_down(poster, box, seqs);
    pics_orphans_take_down(db, poster, transport, ups);  // the parts of a send that stopped halfway
    // Counts the inventory and the listed parts, not the orphans: an inventory and uploads of 3
    // and 1 parts give 5.
    return seqs.size();
}

nlohmann::json sync_pics_note_section(db::Db& db, std::string_view transport) {
    try {
        return pics_note_entry(pics_mine_load(db, transport), pics_ups_load(db, transport));
    } catch (const std::exception&) {
        // Gives [0, []], so a failed load does not stop the caller from building its note.
        return pics_note_entry(std::nullopt, {});  // an unreadable store counts as nothing stored
    }
}

}  // namespace ovik::sync
