#pragma once
// The name and icon the sound mixer shows for what this program plays. The web view plays in
// processes of its own (WebKitGTK's web processes, through GStreamer's pulsesink), each a
// client of the sound server that inherits this process's environment. libpulse reads
// PULSE_PROP_OVERRIDE in every client and lets it replace what the client sets itself
// (PULSE_PROP only fills in what it leaves unset), so setting it here names every stream of
// this process and of the web view's processes, which WebKit starts with this environment.
// Every other program this one starts gets the environment without it (spawn_env.hpp).
#include <string>

namespace ovik::platform {

// The variable libpulse reads; only this program and its web view's processes carry it
// (spawn_env.hpp keeps it from every other program this one starts).
inline constexpr const char* kSoundNameVariable = "PULSE_PROP_OVERRIDE";

// PULSE_PROP_OVERRIDE's value: application.name and application.icon_name, then what the
// user's environment already held (so a property the user set there still wins).
std::string audio_session_props(const std::string& name, const std::string& icon_name, const char* already);

// Sets PULSE_PROP_OVERRIDE for this process and the web view's. Call before any thread starts
// or any child is made (the environment is not safe to change beside readers). A failure is
// logged as "[audio-session] stopped: " and the reason, and changes nothing.
void name_audio_sessions(const std::string& name, const std::string& icon_name);

}  // namespace ovik::platform
