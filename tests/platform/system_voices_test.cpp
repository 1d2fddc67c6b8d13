// The system's voices (libespeak-ng into memory), measured with sox.
#include <gtest/gtest.h>

#include <cstdio>

#include "platform/espeak_voices.hpp"
#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"

namespace ovik::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The duration sox reads from the WAV bytes.
double seconds_of(const std::vector<std::uint8_t>& wav, const test::ScratchDir& dir) {
    const fs::path file = dir / "speech.wav";
    {
        std::ofstream out(file, std::ios::binary);
        out.write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
    }
    const std::string cmd = "soxi -D '" + file.string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    double s = -1;
    if (p) {
        if (std::fscanf(p, "%lf", &s) != 1) s = -1;
        ::pclose(p);
    }
    return s;
}

TEST(SystemVoices, SpeechIsAValidWavAtTheLibrarysRate) {
    const auto wav = espeak_speak("Hello there, this is a test.", "", 1.0);
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
    const auto u32 = [&](std::size_t at) {
        return wav[at] | (wav[at + 1] << 8) | (wav[at + 2] << 16) | (static_cast<std::uint32_t>(wav[at + 3]) << 24);
    };
    EXPECT_EQ(u32(24), static_cast<std::uint32_t>(espeak_sample_rate()));
    EXPECT_EQ(wav[22], 1);   // mono
    EXPECT_EQ(wav[34], 16);  // bits a sample
    EXPECT_EQ(u32(40), wav.size() - 44);
}

TEST(SystemVoices, TheRateIsClampedAndScalesTheDuration) {
    test::ScratchDir dir;
    const std::string text = "The quick brown fox jumps over the lazy dog, and then it runs far away into the woods.";
    const double at1 = seconds_of(espeak_speak(text, "", 1.0), dir);
    const double at2 = seconds_of(espeak_speak(text, "", 2.0), dir);
    ASSERT_GT(at1, 1.0);
    EXPECT_NEAR(at2 / at1, 0.5, 0.12);
    // The synthesiser's pauses vary by a few milliseconds from call to call.
    const double at6 = seconds_of(espeak_speak(text, "", 6.0), dir);
    EXPECT_NEAR(seconds_of(espeak_speak(text, "", 10.0), dir), at6, at6 * 0.02);
    const double at05 = seconds_of(espeak_speak(text, "", 0.5), dir);
    EXPECT_NEAR(seconds_of(espeak_speak(text, "", 0.1), dir), at05, at05 * 0.02);
    EXPECT_GT(at05, at1 * 1.6);
}

TEST(SystemVoices, VoicesAreListedAndAnUnknownOneSpeaksWithTheDefault) {
    test::ScratchDir dir;
    const auto voices = espeak_voices();
    const auto us = std::find_if(voices.begin(), voices.end(), [](const SystemVoice& v) { return v.id == "gmw/en-US"; });
    ASSERT_NE(us, voices.end());
    EXPECT_EQ(us->lang, "en-us");
    EXPECT_FALSE(us->name.empty());
    // A number is read out in the voice's own language, so its length shows which voice spoke.
    const std::string text = "1234567";
    const double plain = seconds_of(espeak_speak(text, "", 1.0), dir);
    EXPECT_NEAR(seconds_of(espeak_speak(text, "no/such-voice", 1.0), dir), plain, plain * 0.02);
    EXPECT_GT(std::abs(seconds_of(espeak_speak(text, "roa/fr", 1.0), dir) - plain), plain * 0.2);
}

// The voices' list is kept between calls: going back and forth between voices, to an unknown
// name and through a fresh listing, each call still speaks with the voice it names.
TEST(SystemVoices, EachCallSpeaksWithTheVoiceItNames) {
    test::ScratchDir dir;
    const std::string text = "1234567";
    const double plain = seconds_of(espeak_speak(text, "", 1.0), dir);
    const double french = seconds_of(espeak_speak(text, "roa/fr", 1.0), dir);
    ASSERT_GT(std::abs(french - plain), plain * 0.2);
    const struct {
        const char* voice;
        bool list_first;
        double seconds;
    } calls[] = {{"", false, plain},       {"roa/fr", false, french}, {"no/such-voice", false, plain},
                 {"roa/fr", false, french}, {"roa/fr", true, french},  {"", true, plain},
                 {"roa/fr", false, french}};
    for (const auto& call : calls) {
        if (call.list_first) {
            ASSERT_FALSE(espeak_voices().empty());
        }
        EXPECT_NEAR(seconds_of(espeak_speak(text, call.voice, 1.0), dir), call.seconds, call.seconds * 0.02)
            << "voice '" << call.voice << "'";
    }
}

}  // namespace
}  // namespace ovik::platform
