#pragma once
// Putting the part records of a generation of this device's changes into a transport's content
// box, on the one-record posting of transport/record_poster.hpp (which this header brings along
// for the notes' callers).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sync/notes/note_records.hpp"
#include "sync/transport/record_poster.hpp"

namespace ovik::sync {

// Room kept in a record for its frame around the payload.
inline constexpr std::size_t kRecordFrameRoom = 1024;
// The budget of a part where the transport sets no limit.
inline constexpr std::size_t kUnlimitedPartBudget = (std::size_t{8} << 20) - kRecordFrameRoom;
inline constexpr const char* kChangeTooLarge = "A change is too large to post.";

// How a generation's items are cut into parts: each inner list is one part.
std::vector<std::vector<Item>> parts_pack(std::vector<Item> items, std::optional<std::size_t> record_limit);

// Packs `items` (never empty) into part records of kind "changes" and posts them to the content
// box. `before_post` gets every seq the parts will have before the first is posted, so a run
// ended between posting and bookkeeping can find them again. `item_texts`, when given, are the
// items' texts already made (item_text), so they are not made again. A failure takes down what
// was posted and is thrown.
Gen sync_parts_post(const RecordPoster& p, const std::string& box, std::uint64_t from, std::uint64_t upto,
                    std::vector<Item> items, std::int64_t at,
                    const std::function<void(const std::vector<std::uint64_t>&)>& before_post = {},
                    std::vector<std::string> item_texts = {});

}  // namespace ovik::sync
