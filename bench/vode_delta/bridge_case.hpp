#pragma once
// A delta save through the real program's bridge, beside the floor of plain OpenSSL and POSIX
// calls on a chat of the same text, in turns.
#include <cstddef>
#include <string>

namespace ovik::bench {

struct BridgeFigures {
    double ours_ms = 0;   // median of vode_save_delta appending one message, as the page sees it
    double floor_ms = 0;  // median of PlainChat::append of the same message
};

// Starts the program in a folder of its own, saves a chat of about `bytes` made of
// `message(0)`, `message(1)`, ..., then appends `rounds` messages on both sides.
BridgeFigures bridge_delta_append(std::size_t bytes, int rounds, std::string (*message)(std::size_t));

}  // namespace ovik::bench
