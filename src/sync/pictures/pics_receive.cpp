/*
 * Turns the records other devices left in a transport's content box into stored pictures and
 * remembered inventories. A pass first opens and sorts all the records, then joins each upload
 * whose parts are all there and hands it to the picture writer, which runs inside the caller's
 * guard. The writer puts the file in place before the card's row, and a file already in place
 * means the picture is held. Seeing the same upload again therefore stores nothing twice, and at
 * most fills in an image type the card still lacks.
 */
#include "sync/pictures/pics_receive.hpp"

#include <algorithm>
#include <filesystem>
#include <map>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "db/connection.hpp"
#include "db/content_write.hpp"
#include "media/image_store.hpp"
#include "storage/settings_store.hpp"
#include "sync/pictures/pic_records.hpp"

namespace ovik::sync {

namespace {

// A member that is absent or not a string gives none; the pass writes null for a part's absent
// card or type, which lands here.
std::optional<std::string> pic_text_member(const nlohmann::json& o, const char* key) {
    const auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// The card whose own picture this is, with its media type: both given, the type not empty and
// the key the card's id as a file stem.
std::optional<std::pair<std::string, std::string>> own_card_of(const std::string& name, const std::optional<std::string>& card,
                                                               const std::optional<std::string>& mime) {
    // A picture that fails this match is still stored, but as an image under its own name, with no
    // card's row touched.
    if (!card || !mime || mime->empty() || media::image_file_stem(*card) != name) return std::nullopt;
    return std::pair{*card, *mime};
}

// Also false when the card does not exist, so no content write is opened for a row that could not
// be updated.
bool card_needs_image(db::Db& db, const std::string& card) {
    auto conn = db.lock();
    return conn->cached("SELECT 1 FROM cards WHERE id=?1 AND (image IS NULL OR image='')")->bind_all(card).step();
}

// Runs on a connection the caller already holds. The WHERE clause repeats the emptiness test, so a
// type set since card_needs_image looked is not overwritten.
void card_image_set_held(db::Connection& conn, const std::string& card, const std::string& mime) {
    conn.cached("UPDATE cards SET image=?1 WHERE id=?2 AND (image IS NULL OR image='')")->bind_all(mime, card).run();
}

}  // namespace

// Takes the database lock itself, so it is the form for callers that hold no connection.
void card_image_if_empty(db::Db& db, const std::string& card, const std::string& mime) {
    auto conn = db.lock();
    card_image_set_held(*conn, card, mime);
}

// Returns a change only when a file was written; filling in a card's type for a file already held
// reports none.
std::optional<PicChange> sync_pics_write_picture(const PicsStore& store, const nlohmann::json& picture) {
    const auto name = pic_text_member(picture, "name");
    if (!name || !picture_name_ok(*name)) return std::nullopt;
    if (const auto missing = picture.find("missing"); missing != picture.end() && missing->is_boolean() && missing->get<bool>())
        return std::nullopt;
    const auto card = own_card_of(*name, pic_text_member(picture, "card"), pic_text_member(picture, "mime"));
    const std::string folder = media::image_key_dir(store.images, *name);
    const std::string path = media::image_variant_path(folder, *name, media::kPictureExt);

    if (media::image_file_exists(folder, *name)) {
        // A stop between the file and the card's row left the card without its image type.
        if (card && card_needs_image(store.db, card->first)) {
            db::ContentWrite write(store.vault, {db::ContentKind::Card, card->first});
            write.upsert(store.db, [&](db::Connection& conn) { card_image_set_held(conn, card->first, card->second); });
        }
        return std::nullopt;
    }

    const auto bytes = core::base64_decode(pic_text_member(picture, "b64").value_or(""));
    if (!bytes) throw Error("a damaged picture");
    // Only the exact text "false" turns sealing off; an unset value or any other text leaves the
    // picture sealed.
    const bool plain = storage::settings_read(store.db, store.vault, "images_encrypted") == std::optional<std::string>("false");
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw_os_error(ec);

    // A card's own picture is written as part of that card, so its file and its row go through one
    // content write.
    db::ContentWrite write(store.vault,
                           card ? db::ContentItem{db::ContentKind::Card, card->first}
                                : db::ContentItem{db::ContentKind::Image, *name});
    // The file goes before the row: a stop between them is mended by the branch above on a later
    // call, while the reverse order could leave a row naming a picture that has no file.
    if (plain) write.plain_file(path, *bytes);
    else write.seal_file(path, *bytes);
    if (card) write.upsert(store.db, [&](db::Connection& conn) { card_image_set_held(conn, card->first, card->second); });
    return card ? PicChange{"card", card->first} : PicChange{"picture", *name};
}

PicsPass sync_pics_apply_parts(const PicsStore& store, const SyncGroupKeys& keys, const std::string& device,
                               SyncTransport& transport, PicsPending& pending, const StorageGuard& guard) {
    const std::string box = transport.address_box(store.vault, BoxSpec::content(keys));
    const auto records = transport.list(box);

    std::map<std::pair<std::string, std::uint64_t>, std::vector<PicPart>> groups;
    for (const auto& record : records) {
        // This device's own uploads and inventories lie in the same box and are passed over.
        if (record.device.size() != 32 || record.device == device) continue;
        if (record.kind != "pic" && record.kind != "pics") continue;
        core::Bytes plain;
        try {
            // With 0 as the last seen seq, records read in earlier passes open again, so parts
            // that arrive over several passes can still be joined.
            plain = sync_record_open(keys, record, record.kind, record.device, 0);
        } catch (const std::exception&) {
            continue;  // not sealed for this group, or damaged
        }
        const std::string_view text(reinterpret_cast<const char*>(plain.data()), plain.size());
        if (record.kind == "pics") {
            const auto seen = pics_seen_load(store.db, record.device);
            // The list may hold several inventories of one device in any order; only a higher seq
            // replaces the stored one.
            if (seen && seen->seq >= record.seq) continue;
            auto inv = inventory_read(text);
            if (!inv) continue;
            pics_seen_store(store.db, record.device, PicsSeen{record.seq, std::move(*inv)});
            continue;
        }
        auto part = pic_part_read(text);
        // The index test also refuses a part that claims n = 0, since no index lies below it.
        if (!part || part->v != 1 || !picture_name_ok(part->name) || part->i >= part->n) continue;
        groups[{record.device, part->gen}].push_back(std::move(*part));
    }

    PicsPass pass;
    // Two devices may upload the same picture: the first group stores it, and the second then
    // finds the file and takes the short branch.
    for (auto& [upload, parts] : groups) {
        // Sorted by index, with the first listed of any repeated index kept. For n = 3, indexes 2,
        // 0, 0, 1 become 0, 1, 2 and are complete, while 0, 2 fail the size test.
        std::stable_sort(parts.begin(), parts.end(), [](const PicPart& a, const PicPart& b) { return a.i < b.i; });
        parts.erase(std::unique(parts.begin(), parts.end(), [](const PicPart& a, const PicPart& b) { return a.i == b.i; }),
                    parts.end());
        const PicPart& first = parts.front();
        bool complete = parts.size() == first.n;
        for (std::size_t j = 0; complete && j < parts.size(); ++j)
            complete = parts[j].i == j && parts[j].n == first.n && parts[j].name == first.name;
        if (!complete) continue;

        nlohmann::json picture = {{"name", first.name},
                        {"card", first.card ? nlohmann::json(*first.card) : nlohmann::json(nullptr)},
                        {"mime", first.mime ? nlohmann::json(*first.mime) : nlohmann::json(nullptr)}};
        std::optional<PicChange> change;
        const std::string folder = media::image_key_dir(store.images, first.name);
        if (media::image_file_exists(folder, first.name)) {
            // Only the card's row may still need its image type.
            guard([&] { change = sync_pics_write_picture(store, picture); });
            // Reached only when the guarded write did not throw, so a picture that failed to store
            // stays counted as awaited.
            pending.done(store.db, first.name);
            continue;
        }
        std::string joined;
        bool decoded = true;
        // Each part is base64 of its own and may end in padding, so the parts are decoded one by
        // one and the joined bytes encoded again for the writer.
        for (const auto& part : parts) {
            const auto bytes = core::base64_decode(part.b64);
            if (!bytes) {
                decoded = false;
                break;
            }
            joined.append(bytes->begin(), bytes->end());
        }
        // One bad upload is passed over; the others of the pass still arrive.
        if (!decoded) {
            pass.damaged = true;
            continue;
        }
        picture["b64"] = core::base64_encode(core::as_bytes(joined));
        guard([&] { change = sync_pics_write_picture(store, picture); });
        pending.done(store.db, first.name);
        if (change) pass.changes.push_back(std::move(*change));
    }
    return pass;
}

}  // namespace ovik::sync
