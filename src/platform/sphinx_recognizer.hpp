#pragma once
// Dictation on this system: pocketsphinx with its US English model (English only), listening
// to the default input through the sound server. A session is one long task on the runtime's
// blocking pool, capture and recognition together, a tenth of a second of audio at a time
// with the stop flag checked in between; the next session waits until that task has ended,
// so dictation never holds more than one of the pool's threads. The recogniser's voice
// detection closes each utterance; the input going away, a decoder failure or a stretch of
// silence ends the session by itself.
#include <chrono>
#include <filesystem>
#include <memory>

#include "core/runtime.hpp"
#include "platform/recognizer.hpp"

namespace ovik::platform {

struct SphinxOptions {
    // The model folder of pocketsphinx-en-us (en-us/, en-us.lm.bin, cmudict-en-us.dict).
    std::filesystem::path model_dir;
    // The session ends after this much without speech, in the audio heard or in time, whichever
    // comes first: a burst of queued audio is heard at once, and an input may deliver nothing.
    std::chrono::milliseconds silence_end = std::chrono::seconds(20);
};

// The model folder the system's package installs.
std::filesystem::path sphinx_model_dir();

// configure() loads the model (failing with kNoModel); start_session() connects to the sound
// server and starts recording (failing with kNoSoundServer, kNoMicrophone or the server's own
// text), then returns while the session runs on `rt`'s pool. Completions: kStatusTimeout
// after the silence, kStatusNoMicrophone when the input or the server went away,
// kStatusUnknown when the decoder failed; none after stop_session() or during the runtime's
// shutdown.
std::unique_ptr<Recognizer> sphinx_recognizer(core::Runtime& rt, SphinxOptions options);

// This system's recogniser: the one above on the installed model.
std::unique_ptr<Recognizer> system_recognizer(core::Runtime& rt);

}  // namespace ovik::platform
