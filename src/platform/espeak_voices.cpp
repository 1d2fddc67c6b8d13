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

void put_le(std::vector<std::uint8_t>& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::vector<std::uint8_t> wav_file(const std::vector<std::uint8_t>& pcm, int rate) {
    std::vector<std::uint8_t> out;
    out.reserve(44 + pcm.size());
    const auto size = static_cast<std::uint32_t>(pcm.size());
    const auto r = static_cast<std::uint32_t>(rate);
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    put_le(out, 36 + size, 4);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put_le(out, 16, 4);
    put_le(out, 1, 2);  // PCM
    put_le(out, 1, 2);  // mono
    put_le(out, r, 4);
    put_le(out, r * 2, 4);
    put_le(out, 2, 2);
    put_le(out, 16, 2);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    put_le(out, size, 4);
    out.insert(out.end(), pcm.begin(), pcm.end());
    return out;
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
    bool matched = false;
    if (!voice_id.empty()) {
        const espeak_VOICE** list = espeak_ListVoices(nullptr);
        for (; list != nullptr && *list != nullptr; ++list) {
            const espeak_VOICE* v = *list;
            if (v->identifier != nullptr && voice_id == v->identifier) {
                const espeak_ERROR e = espeak_SetVoiceByName(v->identifier);
                if (e != EE_OK) throw Error(library_error("the voice could not be chosen", e));
                matched = true;
                break;
            }
        }
    }
    if (!matched) espeak_SetVoiceByName("en");
    const double clamped = std::clamp(rate, 0.5, 6.0);
    espeak_SetParameter(espeakRATE, static_cast<int>(clamped * 175.0 + 0.5), 0);

    std::vector<std::uint8_t> pcm;
    const std::string owned(text);
    const espeak_ERROR e = espeak_Synth(owned.c_str(), owned.size() + 1, 0, POS_CHARACTER, 0, espeakCHARS_UTF8,
                                        nullptr, &pcm);
    if (e != EE_OK) throw Error(library_error("synthesis failed", e));
    espeak_Synchronize();
    return wav_file(pcm, g_rate);
}

std::vector<SystemVoice> espeak_voices() {
    std::lock_guard lock(library_lock());
    ensure_initialised();
    std::vector<SystemVoice> out;
    const espeak_VOICE** list = espeak_ListVoices(nullptr);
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
