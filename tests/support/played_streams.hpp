#pragma once
// What the private PulseAudio's mixer shows for the streams that play on it: `pactl list
// sink-inputs` once one carries a name, and the players' processes, ended by the test.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/pipe_source.hpp"

namespace ovik::test {

// A player of a test tone into pulsesink (GStreamer's sink, what the web view plays through).
inline const std::vector<std::string> kTonePlayer{"/usr/bin/gst-launch-1.0", "-q", "audiotestsrc", "num-buffers=2000",
                                                  "!", "pulsesink"};

// `pactl list sink-inputs` once a stream plays (empty when none came within a minute).
inline std::string played_streams(const PipeSourcePulse& pulse) {
    for (int i = 0; i < 3000; ++i) {
        if (!pulse.pactl({"list", "short", "sink-inputs"}).empty()) {
            std::string out = pulse.pactl({"list", "sink-inputs"});
            if (out.find("application.name") != std::string::npos) return out;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

// Ends the processes behind the streams listed (players this test started, not its children).
inline void end_players(const std::string& listing) {
    const std::string key = "application.process.id = \"";
    for (auto at = listing.find(key); at != std::string::npos; at = listing.find(key, at + 1)) {
        const pid_t pid = static_cast<pid_t>(std::stol(listing.substr(at + key.size())));
        if (pid > 1) ::kill(pid, SIGTERM);
    }
}

}  // namespace ovik::test
