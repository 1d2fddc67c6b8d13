/*
 * Rebuilds another device's generations from a loose list of parts. Parts are bucketed by
 * generation, sorted and checked for gaps, and the items of a complete generation then go through
 * pieces_join, which needs them in part order to recognise its runs.
 */
#include "sync/notes/part_groups.hpp"

#include <algorithm>
#include <map>

#include "core/base64.hpp"
#include "core/error.hpp"

namespace ovik::sync {

std::vector<NoteGeneration> complete_generations(std::vector<Part> parts) {
    std::map<std::uint64_t, std::vector<Part>> by_gen;
    for (auto& p : parts)
        if (p.v == 1 && p.parts != 0) by_gen[p.gen].push_back(std::move(p));
    std::vector<NoteGeneration> out;
    for (auto& [gen, group] : by_gen) {
        // The sort must be stable: std::unique keeps the first of equal neighbours, which is then
        // the first listed.
        std::stable_sort(group.begin(), group.end(), [](const Part& a, const Part& b) { return a.part < b.part; });
        group.erase(std::unique(group.begin(), group.end(), [](const Part& a, const Part& b) { return a.part == b.part; }),
                    group.end());
        const std::uint64_t expected = group.front().parts;
        bool complete = group.size() == expected;
        // The count alone is not enough: indexes 0, 1, 3 with 3 stated parts have the right size
        // but fail at k = 2.
        for (std::size_t k = 0; complete && k < group.size(); ++k)
            complete = group[k].part == k && group[k].parts == expected;
        if (!complete) continue;
        NoteGeneration g{gen, group.front().from, group.front().upto, group.front().at, {}};
        std::vector<Item> items;
        for (auto& p : group)
            for (auto& it : p.items) items.push_back(std::move(it));
        g.items = pieces_join(std::move(items));
        out.push_back(std::move(g));
    }
    return out;
}

std::vector<Item> pieces_join(std::vector<Item> items) {
    std::vector<Item> out;
    bool running = false;
    std::uint64_t n = 0, taken = 0;
    std::string joined;
    for (auto& it : items) {
        if (!it.piece) {
            out.push_back(std::move(it));
            continue;
        }
        const Piece& pc = *it.piece;
        // Piece 0 always starts afresh and drops an unfinished run. After 0 of 3, piece 2 breaks
        // the run because `taken` is 1, and later pieces are skipped until the next piece 0.
        if (pc.i == 0) {
            running = true;
            n = pc.n;
            taken = 0;
            joined.clear();
        } else if (!running || pc.i != taken || pc.n != n) {
            running = false;
            continue;
        }
        // A piece that does not decode adds no bytes but still counts, so the run ends at its
        // stated length and item_read judges the result.
        if (auto bytes = core::base64_decode(pc.b64)) joined.append(bytes->begin(), bytes->end());
        if (++taken < n) continue;
        running = false;
        try {
            out.push_back(item_read(joined));
        } catch (const Error&) {
            Item damaged = std::move(it);
            damaged.enc = "damaged";
            damaged.piece.reset();
            out.push_back(std::move(damaged));
        }
    }
    return out;
}

}  // namespace ovik::sync
