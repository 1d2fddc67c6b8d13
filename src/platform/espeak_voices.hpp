#pragma once
// The system's voices through libespeak-ng, synthesised into memory (synchronous output mode,
// on the caller's thread). The library keeps one global synthesiser, so calls take turns behind
// one lock; its initialisation also starts the library's own queue thread, which stays idle.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ovik::platform {

struct SystemVoice {
    std::string id;    // the library's identifier, such as "gmw/en-US"
    std::string name;  // its display name
    std::string lang;  // its first language
};

// A WAV file: 44-byte header, 16-bit mono samples at the library's rate. `rate` is clamped
// to 0.5-6.0 and multiplies 175 words a minute. A `voice_id` that names no installed voice
// speaks with the default one. Throws the library's error text.
std::vector<std::uint8_t> espeak_speak(std::string_view text, std::string_view voice_id, double rate);

// The installed voices in the library's order. Throws the library's error text.
std::vector<SystemVoice> espeak_voices();

// The sample rate the library synthesises at (initialising it when needed).
int espeak_sample_rate();

}  // namespace ovik::platform
