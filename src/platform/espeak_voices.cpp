#include "platform/espeak_voices.hpp"

#include <espeak-ng/speak_lib.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/error.hpp"

namespace ovik::platform {
namespace {

std::mutex& library_lock() {
    static std::mutex m;
    return m;
}

int g_rate = 0;  // guarded by library_lock()

int on_samples(short* wav, int count, espeak_EVENT* events) {
    if (wav != nullptr && count > 0 && events != nullptr && events->user_data != nullptr) {
        auto* out = static_cast<std::vector<std::uint8_t>*>(events->user_data);
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(wav);
        out->insert(out->end(), bytes, bytes + static_cast<std::size_t>(count) * 2);
    }
    return 0;
}

std::string library_error(const char* what, int code) { return std::string(what) + " (espeak-ng error " + std::to_string(code) + ")"; }

// Under library_lock().
void ensure_initialised() {
    if (g_rate > 0) return;
    const int rate = espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 0, nullptr, espeakINITIALIZE_DONT_EXIT);
    if (rate <= 0) throw Error(library_error("the synthesiser could not be started", rate));
    espeak_SetSynthCallback(on_samples);
    g_rate = rate;
}

// The identifiers of the installed voices as last listed, guarded by library_lock(). Listing
// reads every voice file (some 4 ms for 131 voices, a quarter of a short reading), so a call
// that names a voice looks it up here and lists again only when the name is missing or its
// voice can no longer be chosen: a voice installed or removed meanwhile is still seen.
std::vector<std::string> g_voice_ids;

void keep_ids(const espeak_VOICE** list) {
    g_voice_ids.clear();
    for (; list != nullptr && *list != nullptr; ++list)
        if ((*list)->identifier != nullptr) g_voice_ids.emplace_back((*list)->identifier);
}

bool listed(std::string_view id) { return std::find(g_voice_ids.begin(), g_voice_ids.end(), id) != g_voice_ids.end(); }

// Under library_lock(). Chooses the installed voice `voice_id` names, else the default one. A
// name missing from the kept list, or whose voice no longer loads, is looked up in a fresh
// listing, as every call once did.
void choose_voice(std::string_view voice_id) {
    if (voice_id.empty()) {
        espeak_SetVoiceByName("en");
        return;
    }
    const std::string id(voice_id);
    if (listed(id) && espeak_SetVoiceByName(id.c_str()) == EE_OK) return;
    keep_ids(espeak_ListVoices(nullptr));
    if (!listed(id)) {
        espeak_SetVoiceByName("en");
        return;
    }
    const espeak_ERROR e = espeak_SetVoiceByName(id.c_str());
    if (e != EE_OK) throw Error(library_error("the voice could not be chosen", e));
}

constexpr std::size_t kWavHeader = 44;

void put_le(std::uint8_t* out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Fills in the 44-byte header in front of the samples already in `wav`.
void write_wav_header(std::vector<std::uint8_t>& wav, int rate) {
    std::uint8_t* h = wav.data();
    const auto size = static_cast<std::uint32_t>(wav.size() - kWavHeader);
    const auto r = static_cast<std::uint32_t>(rate);
    std::memcpy(h, "RIFF", 4);
    put_le(h + 4, 36 + size, 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put_le(h + 16, 16, 4);
    put_le(h + 20, 1, 2);  // PCM
    put_le(h + 22, 1, 2);  // mono
    put_le(h + 24, r, 4);
    put_le(h + 28, r * 2, 4);
    put_le(h + 32, 2, 2);
    put_le(h + 34, 16, 2);
    std::memcpy(h + 36, "data", 4);
    put_le(h + 40, size, 4);
}

// Room for about the samples of the reading, so the buffer seldom grows while the library
// writes (175 words a minute of about six characters is some 15 characters a second); a long
// text's buffer grows from a bounded start.
std::size_t expected_wav_bytes(std::size_t text_bytes, int rate, double speed) {
    constexpr double kMostReserved = 8.0 * 1024 * 1024;
    const double seconds = static_cast<double>(text_bytes) / (15.0 * speed) + 1.0;
    return kWavHeader + static_cast<std::size_t>(std::min(seconds * rate * 2, kMostReserved));
}

}  // namespace

int espeak_sample_rate() {
    std::lock_guard lock(library_lock());
    ensure_initialised();
    return g_rate;
}

std::vector<std::uint8_t> espeak_speak(std::string_view text, std::string_view voice_id, double rate) {
    std::lock_guard lock(library_lock());
    ensure_initialised();
    choose_voice(voice_id);
    const double clamped = std::clamp(rate, 0.5, 6.0);
    espeak_SetParameter(espeakRATE, static_cast<int>(clamped * 175.0 + 0.5), 0);

    // The samples go straight in behind the header's place: the answer is never copied.
    std::vector<std::uint8_t> wav;
    wav.reserve(expected_wav_bytes(text.size(), g_rate, clamped));
    wav.resize(kWavHeader);
    const std::string owned(text);
    const espeak_ERROR e = espeak_Synth(owned.c_str(), owned.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8,
                                        nullptr, &wav);
    if (e != EE_OK) throw Error(library_error("synthesis failed", e));
    espeak_Synchronize();
    write_wav_header(wav, g_rate);
    return wav;
}

std::vector<SystemVoice> espeak_voices() {
    std::lock_guard lock(library_lock());
    ensure_initialised();
    std::vector<SystemVoice> out;
    const espeak_VOICE** list = espeak_ListVoices(nullptr);
    keep_ids(list);
    for (; list != nullptr && *list != nullptr; ++list) {
        const espeak_VOICE* v = *list;
        SystemVoice sv;
        sv.id = v->identifier ? v->identifier : "";
        sv.name = v->name ? v->name : "";
        // The languages field is a priority byte, then the language, repeated.
        if (v->languages != nullptr && v->languages[0] != '\0') sv.lang = v->languages + 1;
        out.push_back(std::move(sv));
    }
    return out;
}

}  // namespace ovik::platform
