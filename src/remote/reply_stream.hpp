#pragma once
// A reply body that arrives over time (a provider's answer, a relay buffer): the server takes
// it piece by piece and writes each as a chunk. Abort cuts the connection, so the peer sees
// the body break off instead of a normal end.
#include <string>

#include "core/runtime.hpp"

namespace ovik::remote {

struct ReplyStream {
    enum class Step { Piece, End, Abort };
    virtual ~ReplyStream() = default;
    // Called on the connection's strand, one call at a time.
    virtual core::Task<Step> next(std::string& piece) = 0;
};

}  // namespace ovik::remote
