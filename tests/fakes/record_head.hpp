#pragma once
// The clear head of a sync record frame, as the fake relay and the tests that rewrite frames read
// it: "RSR1", group, device, seq (8 bytes, big-endian), prev (8 bytes) and kind, each text after
// a one-byte length.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace ovik::fakes {

struct RecordHead {
    std::string group, device, kind;  // group: empty when the frame carries none
    std::uint64_t seq = 0, prev = 0;
    std::size_t seq_at = 0;   // where the seq's bytes stand in the frame
    std::size_t body_at = 0;  // where the sealed body starts
};

// Nothing when the frame is not one or its head is cut short.
std::optional<RecordHead> record_head(const std::string& frame);

}  // namespace ovik::fakes
