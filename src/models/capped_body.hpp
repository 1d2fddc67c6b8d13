#pragma once
// The body of a fetched answer, held whole in memory and so capped: a 2xx status is required
// ("HTTP {status}"), a declared length above the cap is refused without reading, and reading
// stops as soon as the total would pass it ("Response too large (over 40 MB).").
// One rule for every answer that the page's plain fetches read, direct or guarded.
#include <cstdint>
#include <string>
#include <type_traits>

#include "core/error.hpp"
#include "core/runtime.hpp"

namespace ovik::models {

inline constexpr std::uint64_t kFetchBodyCap = 41'943'040;  // 40 MiB

// `Answer` offers status(), content_length() and next_piece(piece), whose step has Piece and
// End; `failure_text(answer)` is the client's text for a failed read. A plain function, so the
// coroutine's frame holds no lambda type of the caller's file.
template <class Answer>
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): answer is the awaiting caller's, which awaits this where it is made
core::Task<std::string> read_body_capped(Answer& answer, std::type_identity_t<std::string (*)(const Answer&)> failure_text,
                                         std::uint64_t cap = kFetchBodyCap) {
    if (answer.status() < 200 || answer.status() > 299) throw Error("HTTP " + std::to_string(answer.status()));
    const std::string too_large = "Response too large (over 40 MB).";
    if (const auto declared = answer.content_length(); declared && *declared > cap) throw Error(too_large);
    std::string body, piece;
    for (;;) {
        const auto step = co_await answer.next_piece(piece);
        using S = decltype(step);
        if (step == S::End) break;
        if (step != S::Piece) throw Error(failure_text(answer));
        if (piece.size() > cap - body.size()) throw Error(too_large);
        body += piece;
    }
    co_return body;
}

}  // namespace ovik::models
