/*
 * Cuts a generation's items into parts that fit the transport's record limit and posts each part
 * as one sealed record. Packing comes first, so an item that cannot be cut small enough throws
 * before a seq is taken. Then a seq is taken for each part, the caller is told of them, and the
 * parts go out in order, each naming the first seq as its generation.
 */
#include "sync/notes/record_post.hpp"

#include "core/base64.hpp"
#include "core/error.hpp"

namespace ovik::sync {
namespace {

// Keeps the text beside its item, so that the text measured for the budget is the one posted.
struct PackedItem {
    Item item;
    std::string text;  // item_text(item)
};

// Fills parts greedily in item order; `texts` may be shorter than `items`, and the rest are made
// here.
std::vector<std::vector<PackedItem>> pack_items(std::vector<Item> items, std::vector<std::string> texts,
                                                std::optional<std::size_t> record_limit) {
    // A limit below the frame room gives a budget of 0 instead of wrapping around; every item then
    // fails as too large.
    const std::size_t budget = record_limit ? (*record_limit < kRecordFrameRoom ? 0 : *record_limit - kRecordFrameRoom)
                                            : kUnlimitedPartBudget;
    std::vector<std::vector<PackedItem>> parts(1);
    std::size_t used = 0;
    for (std::size_t k = 0; k < items.size(); ++k) {
        Item& item = items[k];
        std::string text = k < texts.size() ? std::move(texts[k]) : item_text(item);
        const std::size_t s = text.size();
        if (s < budget) {
            // Each text counts one byte beyond its size. With a budget of 1000 and 600 used, a
            // text of 399 fits (1000) and one of 400 opens a new part.
            if (used + s + 1 > budget) {
                parts.emplace_back();
                used = 0;
            }
            parts.back().push_back({std::move(item), std::move(text)});
            used += s + 1;
            continue;
        }
        // The text was made above, while the item still had its contents. Pieces of that text
        // carry them, so the skeleton repeated in each piece drops them.
        Item skeleton = std::move(item);
        skeleton.body.reset();
        skeleton.times.reset();
        skeleton.delta.reset();
        skeleton.standing.clear();
        skeleton.bases.clear();
        const std::size_t t = item_text(skeleton).size();
        const std::size_t room = budget > t + 64 ? budget - (t + 64) : 0;
        if (room < 1368) throw Error(kChangeTooLarge);
        // Base64 turns 3 bytes into 4 characters: a room of 1368 takes 1026 bytes. A text of 2500
        // bytes then needs 3 pieces, of 1026, 1026 and 448.
        const std::size_t chunk = room / 4 * 3;
        const std::size_t n = (s + chunk - 1) / chunk;
        for (std::size_t i = 0; i < n; ++i) {
            if (!parts.back().empty()) parts.emplace_back();
            Item piece = skeleton;
            const std::string_view slice = std::string_view(text).substr(i * chunk, chunk);
            piece.piece = Piece{i, n, core::base64_encode(core::as_bytes(slice))};
            std::string piece_text = item_text(piece);
            parts.back().push_back({std::move(piece), std::move(piece_text)});
        }
        // Marks the last piece's part as full, so the next small item opens a part of its own.
        used = budget;
    }
    // With no items, the part made at the start is still empty and goes here.
    std::erase_if(parts, [](const std::vector<PackedItem>& part) { return part.empty(); });
    return parts;
}

}  // namespace

std::vector<std::vector<Item>> parts_pack(std::vector<Item> items, std::optional<std::size_t> record_limit) {
    std::vector<std::vector<Item>> out;
    for (auto& part : pack_items(std::move(items), {}, record_limit)) {
        out.emplace_back();
        for (auto& packed : part) out.back().push_back(std::move(packed.item));
    }
    return out;
}

Gen sync_parts_post(const RecordPoster& p, const std::string& box, std::uint64_t from, std::uint64_t upto,
                    std::vector<Item> items, std::int64_t at,
                    const std::function<void(const std::vector<std::uint64_t>&)>& before_post,
                    std::vector<std::string> item_texts) {
    Gen gen;
    gen.from = from;
    gen.upto = upto;
    gen.at = at;
    // Noted before the packing, which moves the items away.
    for (const auto& it : items) gen.items.push_back(GenItem{it.entry.kind, it.entry.id, it.seq});
    auto parts = pack_items(std::move(items), std::move(item_texts), p.transport.record_limit());

    std::vector<std::uint64_t> seqs;
    for (std::size_t j = 0; j < parts.size(); ++j) seqs.push_back(record_seq_next(p.files, p.identity));
    if (before_post) before_post(seqs);
    try {
        for (std::size_t j = 0; j < parts.size(); ++j) {
            std::vector<std::string> texts;
            for (auto& packed : parts[j]) texts.push_back(std::move(packed.text));
            parts[j].clear();
            const Part head{1, seqs.front(), from, upto, at, j, parts.size(), {}};
            sync_note_seal(p, box, seqs[j], "changes", part_text_of(head, texts));
            // Added once the posting has returned, so a failure takes down the seqs of the parts
            // before it.
            gen.seqs.push_back(seqs[j]);
        }
    } catch (const Error&) {
        sync_records_take_down(p, box, gen.seqs);
        throw;
    }
    gen.gen = gen.seqs.front();
    return gen;
}

}  // namespace ovik::sync
