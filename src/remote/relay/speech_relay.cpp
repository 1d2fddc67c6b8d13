/*
 * Turns a phone's speech request into a __tts_synth call to the page, and the page's answer into
 * an audio reply. tts_relay_handler refuses a body that is too large or malformed before anything
 * reaches the page, then waits for the answer or the time limit; tts_audio_reply decodes the text
 * that came back.
 */
#include "remote/relay/speech_relay.hpp"

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/json_strict.hpp"
#include "core/utf8.hpp"
#include "remote/relay/relay.hpp"
#include "remote/serving/sessions.hpp"

namespace ovik::remote {

namespace {

// Strips every quote at either end, not just one pair. Text made of quotes alone becomes empty,
// which is why both loops test for that first.
std::string_view unquoted(std::string_view text) {
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return text;
}

}  // namespace

HttpReply tts_audio_reply(const std::string& payload) {
    std::vector<std::uint8_t> audio;
    try {
        audio = core::base64_decode_checked(unquoted(payload));
    } catch (const Error& e) {
        return error_reply(502, e.what());
    }
    HttpReply r;
    r.headers = {{"content-type", "audio/wav"}, {"cache-control", "no-store"}};
    r.body.assign(audio.begin(), audio.end());
    return r;
}

core::Task<HttpReply> tts_relay_handler(std::shared_ptr<RemoteShared> s, HttpRequest req, std::chrono::steady_clock::duration timeout) {
    if (auto refused = utf8_body_input(req)) co_return std::move(*refused);
    if (req.body.size() > kRemoteBodyLimit) co_return error_reply(413, "too large");
    auto args = core::json_read_strict_or_discarded(req.body);
    if (args.is_discarded()) co_return error_reply(400, "bad request");
    auto trip = relay_to_page(s, "__tts_synth", std::move(args), timeout);
    const RelayOutcome out = co_await std::move(trip);
    // An ok answer with an empty payload is reported just like a time-out.
    if (!out.answered || (out.ok && out.payload.empty())) co_return error_reply(503, "the desktop didn't answer");
    if (!out.ok) co_return error_reply(400, out.payload);
    co_return tts_audio_reply(out.payload);
}

}  // namespace ovik::remote
