#pragma once
// POST /api/tts: the phone's text and speech settings go to the desktop page, which owns the
// voice engines, and its whole audio (base64 text over the relay) comes back as one reply.
#include <chrono>
#include <memory>

#include "core/runtime.hpp"
#include "remote/remote.hpp"
#include "remote/serving/remote_request.hpp"

namespace ovik::remote {

core::Task<HttpReply> tts_relay_handler(std::shared_ptr<RemoteShared> s, HttpRequest req, std::chrono::steady_clock::duration timeout);

// The page's audio answer: surrounding double quotes dropped, then strict padded base64; the
// decoder's description of the fault when it is not.
HttpReply tts_audio_reply(const std::string& payload);

}  // namespace ovik::remote
