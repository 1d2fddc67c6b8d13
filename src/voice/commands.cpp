// The page's commands for the local speech engine, the system's voices, dictation, spelling
// and the voice-provider settings.
#include "voice/commands.hpp"

#include <boost/asio/post.hpp>

#include "core/error.hpp"
#include "core/runtime.hpp"
#include "ipc/command_table.hpp"
#include "ipc/event_sink.hpp"
#include "ipc/invocation.hpp"
#include "media/images_dir.hpp"
#include "platform/espeak_voices.hpp"
#include "platform/speechd_client.hpp"
#include "platform/spell_checker.hpp"
#include "vault/vault.hpp"
#include "voice/dictation.hpp"
#include "voice/speech_engine.hpp"
#include "voice/voice_providers.hpp"

namespace ovik::voice {
namespace {

// The cb_ functions give the command table free functions to bind in place of SpeechEngine's
// methods. They add no checks of their own, so errors and limits are the engine's.
nlohmann::ordered_json cb_start(SpeechEngine& e, std::string variant, std::string dtype, std::uint32_t idle_minutes) {
    return e.start(variant, dtype, idle_minutes);
}
void cb_stop(SpeechEngine& e) { e.stop(); }
nlohmann::ordered_json cb_status(SpeechEngine& e) { return e.status(); }
std::vector<std::string> cb_logs(SpeechEngine& e, std::string which) { return e.logs(which); }
// Not a coroutine: it hands back the engine's own task, and its parameters are gone once it
// returns. That is why the strings are moved on, while the engine, images and vault must outlive
// the task.
core::Task<std::string> cb_clip(SpeechEngine& e, media::ImagesDir& images, vault::Vault& vault, std::string key,
                                std::string ext) {
    return e.clip(images, vault, std::move(key), std::move(ext));
}
core::Task<bool> cb_install(SpeechEngine& e, std::string variant) { return e.install(std::move(variant)); }
// A command of its own, so that it can arrive while the task from cb_install is still under way.
void cb_install_cancel(SpeechEngine& e) { e.install_cancel(); }
core::Task<nlohmann::ordered_json> cb_info(SpeechEngine& e) { return e.info(); }
core::Task<void> cb_remove(SpeechEngine& e, std::string what) { return e.remove(std::move(what)); }

// A megabyte of text keeps the synthesiser busy for minutes and its audio fills gigabytes: a
// text longer than any reading is refused before synthesis.
constexpr std::size_t kMaxSpeakBytes = 64 * 1024;

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt outlives the runtime's tasks
core::Task<ipc::RawBytes> tts_speak(core::Runtime& rt, std::string text, std::string voice_id, double rate) {
    // The limit counts bytes, not characters: 65536 bytes pass and 65537 are refused, and text in
    // two-byte letters reaches it after 32768 letters. Testing here means a refused text never
    // takes up a blocking thread.
    if (text.size() > kMaxSpeakBytes)
        throw Error("speech synthesis failed: the text is longer than " + std::to_string(kMaxSpeakBytes) + " bytes");
    // The lambda owns the text and voice id, since it runs apart from this coroutine.
    auto work = rt.run_blocking([text = std::move(text), voice_id = std::move(voice_id), rate] {
        try {
            return ipc::RawBytes{platform::espeak_speak(text, voice_id, rate)};
        } catch (const std::exception& e) {
            // The same opening words as in the length refusal above, so both failures read alike
            // to the page.
            throw Error("speech synthesis failed: " + error_text(e));
        }
    });
    co_return co_await std::move(work);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt outlives the runtime's tasks
core::Task<nlohmann::ordered_json> tts_voices(core::Runtime& rt) {
    auto work = rt.run_blocking([] {
        std::vector<platform::SystemVoice> voices;
        try {
            voices = platform::espeak_voices();
        } catch (const std::exception& e) {
            throw Error("couldn't list voices: " + error_text(e));
        }
        // Made an array explicitly: a default json value is null, and with no voices the page
        // would get null instead of an empty list.
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& v : voices) list.push_back({{"id", v.id}, {"name", v.name}, {"lang", v.lang}});
        return list;
    });
    co_return co_await std::move(work);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt, client outlive the runtime's tasks
core::Task<nlohmann::ordered_json> speechd_status(core::Runtime& rt, platform::SpeechdClient& client) {
    platform::SpeechdStatus st;
    // `st` lives in the coroutine frame and is filled in through a reference. The frame stays
    // alive while suspended, and the fields are read only after the await, when the work is done;
    // returning earlier would leave the lambda with a dangling reference.
    auto work = platform::run_speechd(rt, client, [&client, &st] { st = client.status(); });
    co_await std::move(work);
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["installed"] = st.installed;
    j["running"] = st.running;
    j["modules"] = st.modules;
    j["error"] = st.error;
    j["osRelease"] = st.os_release;
    co_return j;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt, client outlive the runtime's tasks
core::Task<void> speechd_control(core::Runtime& rt, platform::SpeechdClient& client, std::string action) {
    auto work = platform::run_speechd(rt, client, [&client, action = std::move(action)] { client.control(action); });
    co_await std::move(work);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt, client outlive the runtime's tasks
core::Task<void> speechd_say(core::Runtime& rt, platform::SpeechdClient& client, std::string text,
                             std::string voice_id, double rate, ipc::Channel on_end) {
    // The library's callback thread only hands the news to the loop.
    auto notify = [executor = rt.io_executor(), on_end](const char* what) {
        // `what` is copied into a string before posting, because the pointer need not be valid any
        // more when the loop gets to the event. The page receives it as an object such as
        // {"event": "end"}, with whatever name the library side passed.
        boost::asio::post(executor, [on_end, event = std::string(what)] { on_end.send({{"event", event}}); });
    };
    // `notify` goes in by value and itself holds the executor and channel by value, so it stays
    // usable if an event comes after this coroutine has finished. Capturing anything from this
    // frame by reference would break that.
    auto work = platform::run_speechd(rt, client, [&client, text = std::move(text), voice_id = std::move(voice_id), rate, notify] {
        client.say(text, voice_id, rate, notify);
    });
    co_await std::move(work);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt, dictation, events outlive the runtime's tasks
core::Task<void> stt_start(core::Runtime& rt, Dictation& dictation, ipc::EventSink& events) {
    // Run as blocking work so that a slow start does not hold up the loop. Dictation and the event
    // sink are passed by reference, so both must outlive the work.
    auto work = rt.run_blocking([&dictation, &events] { dictation.start(events); });
    co_await std::move(work);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt, dictation outlive the runtime's tasks
core::Task<void> stt_stop(core::Runtime& rt, Dictation& dictation) {
    // Nothing here makes a stop wait for a start that is still running on another blocking thread;
    // the order between the two is left to Dictation.
    auto work = rt.run_blocking([&dictation] { dictation.stop(); });
    co_await std::move(work);
}

std::vector<std::string> spell_suggest(std::string word) { return platform::spell_suggest({}, word); }
void spell_add(std::string word) { platform::spell_add({}, word); }

}  // namespace

// Functions that return a core::Task are registered with async and those that return a plain value
// with sync; a new command must follow its function's return type.
void register_commands(ipc::CommandTable& t) {
    // The names cover only the parameters after the object references, matched by position and not
    // by spelling: "idleMinutes" fills idle_minutes.
    t.sync("chatterbox_start", cb_start, {"variant", "dtype", "idleMinutes"});
    t.sync("chatterbox_stop", cb_stop);
    t.sync("chatterbox_status", cb_status);
    t.sync("chatterbox_logs", cb_logs, {"which"});
    // Here images and vault are skipped as well, so just two names remain for five parameters.
    t.async("chatterbox_clip", cb_clip, {"key", "ext"});
    t.async("chatterbox_install", cb_install, {"variant"});
    t.sync("chatterbox_install_cancel", cb_install_cancel);
    t.async("chatterbox_info", cb_info);
    t.async("chatterbox_remove", cb_remove, {"what"});
    // Text and voice id are both strings, so swapping their names would still compile and speak
    // the wrong one.
    t.async("tts_speak", tts_speak, {"text", "voiceId", "rate"});
    t.async("tts_voices", tts_voices);
    t.async("tts_speechd_status", speechd_status);
    t.async("tts_speechd_control", speechd_control, {"action"});
    t.async("tts_speechd_say", speechd_say, {"text", "voiceId", "rate", "onEnd"});
    t.async("stt_start", stt_start);
    t.async("stt_stop", stt_stop);
    t.sync("spell_suggest", spell_suggest, {"word"});
    t.sync("spell_add", spell_add, {"word"});
    t.sync("voice_providers_public", voice_providers_public);
}

}  // namespace ovik::voice
