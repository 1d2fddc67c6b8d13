// tts_speak of a 300-character text through the real program's bridge, against libespeak-ng
// synthesising the same text into memory in this process. Prints the two medians and their
// ratio (goal: at most 1.2).
#include <cstdio>

#include "platform/espeak_voices.hpp"
#include "support/p50.hpp"
#include "support/program.hpp"
#include "support/scratch_dir.hpp"

int main() {
    ovik::test::ScratchDir home;
    ovik::test::Running app(home.path());
    auto page = ovik::test::BridgeClient::ipc(app.port, app.token, "main");
    page->keep_log(false);
    std::string text;
    while (text.size() < 300) text += "The quick brown fox jumps over the lazy dog. ";
    text.resize(300);
    const ovik::test::Json args = {{"text", text}, {"voiceId", ""}, {"rate", 1.0}};
    const auto [bridge, direct] = ovik::bench::interleaved_p50(
        30, [&] { page->invoke("tts_speak", args, std::chrono::seconds(60)); },
        [&] { ovik::platform::espeak_speak(text, "", 1.0); });
    std::printf("tts_speak p50: %.2f ms, libespeak-ng: %.2f ms, ratio: %.3f (goal <= 1.2)\n", bridge, direct,
                bridge / direct);
    return 0;
}
