#pragma once
// Putting another device's parts back together: parts grouped into generations, a generation
// kept only when every part is present, and the pieces of large items joined into the items
// they were cut from.
#include <cstdint>
#include <vector>

#include "sync/notes/note_records.hpp"

namespace ovik::sync {

struct NoteGeneration {
    std::uint64_t gen = 0;
    std::uint64_t from = 0;
    std::uint64_t upto = 0;
    std::int64_t at = 0;
    std::vector<Item> items;  // in part order, pieces joined
};

// The complete generations among `parts` (in listing order), by ascending `gen`. Parts of
// another version or stating 0 parts are passed over; of parts repeating an index the first
// listed is kept.
std::vector<NoteGeneration> complete_generations(std::vector<Part> parts);

// Items with their pieces joined, in arrival order: a run of pieces 0..n-1 becomes the item its
// bytes read as (or a copy of the last piece marked "damaged"); broken runs are dropped; items
// without a piece pass through and do not break a run.
std::vector<Item> pieces_join(std::vector<Item> items);

}  // namespace ovik::sync
