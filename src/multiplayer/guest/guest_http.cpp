/*
 * Carries one guest request to the host and turns the outcome into a GuestReply. guest_call asks
 * the tunnels which address to dial and runs guest_exchange on the engine's strand, which sends
 * the request with the host's pin and reads the body within a limit. Refusals, transport errors,
 * cancelled calls and unfit answers come back as a word in failure, so a caller must look there
 * before it uses the body.
 */
#include "multiplayer/guest/guest_http.hpp"

#include <algorithm>

#include "core/ascii.hpp"
#include "multiplayer/guest/guest_words.hpp"
#include "multiplayer/relay/relay.hpp"

namespace ovik::multiplayer {

namespace {

// Changes A to Z only, whatever the locale, so AB12 and ab12 give the same pin.
std::string lowered_pin(const std::string& fp) {
    std::string out = fp;
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A single byte other than tab or 32 to 126 empties the whole value. A missing header gives the
// same empty string.
std::string printable(const std::optional<std::string>& v) {
    if (!v) return {};
    for (unsigned char c : *v)
        if (c != '\t' && (c < 32 || c > 126)) return {};
    return *v;
}

// Joins the causes into the one text from which transport_error_word picks the failure word.
std::string description(const core::HttpExchange& ex) {
    std::string out;
    for (const auto& c : ex.failure_causes()) out += c + "; ";
    return out;
}

}  // namespace

// Sets up the connection alone; guest_exchange adds method, headers, body and total time.
core::HttpSpec guest_spec(const std::string& fp, const std::string& url) {
    core::HttpSpec spec;
    spec.url = url;
    spec.pin_sha256 = lowered_pin(fp);
    spec.no_proxy = true;
    spec.connect_timeout = std::chrono::seconds(5);
    spec.http1_only = true;
    return spec;
}

namespace {

// The exchange itself, run on the engine's strand so that its steps take no hop each.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): http outlives the runtime's tasks
core::Task<GuestReply> guest_exchange(core::HttpEngine& http, std::string fp, std::string addr, std::string dial,
                                      GuestCall call, std::stop_token abort) {
    GuestReply out;
    // dial is where the connection goes; addr is kept beside it for relay_word, which words a
    // failure by the guest's own address.
    core::HttpSpec spec = guest_spec(fp, "https://" + dial + call.route);
    spec.method = call.method;
    if (call.token) spec.headers.emplace_back("Authorization", "Bearer " + *call.token);
    if (call.body) {
        spec.headers.emplace_back("Content-Type", "application/json");
        spec.body = *call.body;
    }
    // Zero leaves the spec's own total timeout in place.
    if (call.timeout.count() > 0) spec.total_timeout = call.timeout;
    if (call.shared_client) spec.pin_keep_idle = kPinnedIdle;
    core::HttpExchange ex(http, std::move(spec), abort);
    const auto head = co_await ex.head();
    if (head == core::HttpExchange::Step::Aborted) {
        out.failure = "cancelled";
        co_return out;
    }
    if (head != core::HttpExchange::Step::Ready) {
        out.failure = relay_word(addr, transport_error_word(description(ex)));
        co_return out;
    }
    out.status = ex.status();
    out.content_type = printable(ex.header("content-type"));
    const bool success = out.status >= 200 && out.status <= 299;
    if (success && !call.read_body) {
        // Not read, but run to its end (up to a small limit), so the kept connection can carry
        // the next command instead of being closed under a reply still arriving.
        std::string piece;
        std::size_t dropped = 0;
        // The count is tested before each read, so the last piece may run past the limit. A break
        // during this loop does not undo the success, which the status has already settled.
        while (dropped <= kRefusalBodyLimit && co_await ex.next_piece(piece) == core::HttpExchange::Step::Piece)
            dropped += piece.size();
        co_return out;
    }
    // Only a success is held to the list; a refusal goes on so that its body can be read.
    if (success && !call.types.empty() && std::find(call.types.begin(), call.types.end(), out.content_type) == call.types.end()) {
        out.failure = "error";
        co_return out;
    }
    const std::size_t limit = success ? call.limit : kRefusalBodyLimit;
    bool complete = true;
    // A declared length over the limit skips the reading altogether. Without one, the loop below
    // finds out piece by piece.
    if (ex.content_length() && *ex.content_length() > limit) {
        complete = false;
    } else {
        std::string piece;
        for (;;) {
            const auto step = co_await ex.next_piece(piece);
            if (step == core::HttpExchange::Step::Piece) {
                // Tested before the append, so the body never outgrows the limit. With a limit of
                // 10 and 8 bytes held, 2 more fit and 3 end the loop.
                if (out.body.size() + piece.size() > limit) {
                    complete = false;
                    break;
                }
                out.body += piece;
                continue;
            }
            if (step == core::HttpExchange::Step::End) break;
            if (step == core::HttpExchange::Step::Aborted) {
                out.failure = "cancelled";
                co_return out;
            }
            // A body broken off: no relay mapping for a failure while reading.
            if (success) {
                out.failure = transport_error_word(description(ex));
                co_return out;
            }
            // A refusal that breaks off still has its status, so guest_reply_error judges it from
            // what arrived.
            complete = false;
            break;
        }
    }
    if (!success) {
        out.failure = guest_reply_error(out.status, out.body, complete);
    } else if (!complete) {
        // Means a success over its limit; one that broke off has returned above.
        out.failure = "too_big";
    }
    co_return out;
}

}  // namespace

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): http, tunnels outlive the runtime's tasks
core::Task<GuestReply> guest_call(core::HttpEngine& http, RelayTunnels& tunnels, std::string fp, std::string addr,
                                  GuestCall call, std::stop_token abort) {
    std::string dial;
    try {
        dial = tunnels.tunnel(http.runtime(), addr);
    } catch (const std::exception&) {
        GuestReply out;
        out.failure = relay_word(addr, "unreachable");
        co_return out;
    }
    // Strings and call are moved into the exchange's own parameters, so it borrows nothing but
    // http.
    co_return co_await http.on_strand(
        guest_exchange(http, std::move(fp), std::move(addr), std::move(dial), std::move(call), std::move(abort)));
}

}  // namespace ovik::multiplayer
