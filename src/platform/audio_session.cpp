/*
 * Builds one property list from the program's name and icon, adds whatever the variable already
 * held, and writes it back to this process's environment for child processes to inherit.
 */
#include "platform/audio_session.hpp"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <system_error>

namespace ovik::platform {
namespace {

// A property list value in the form libpulse parses: single-quoted, its quote and backslash
// escaped.
std::string quoted_prop(const std::string& value) {
    std::string out = "'";
    for (const char c : value) {
        // Unescaped, a quote inside the value would end it early: Bob's becomes 'Bob\'s'.
        if (c == '\'' || c == '\\') out += '\\';
        out += c;
    }
    return out + "'";
}

}  // namespace

std::string audio_session_props(const std::string& name, const std::string& icon_name, const char* already) {
    std::string props = "application.name=" + quoted_prop(name) + " application.icon_name=" + quoted_prop(icon_name);
    if (already != nullptr && *already != '\0') props += std::string(" ") + already;
    return props;
}

void name_audio_sessions(const std::string& name, const std::string& icon_name) {
    // The old value is copied into props before setenv runs, since the pointer from getenv may not
    // survive the overwrite.
    const std::string props = audio_session_props(name, icon_name, std::getenv(kSoundNameVariable));
    if (::setenv(kSoundNameVariable, props.c_str(), 1) != 0) {
        // Saved first, because writing to the stream may change errno.
        const int code = errno;
        std::cerr << "[audio-session] stopped: " << std::generic_category().message(code) << " (os error " << code << ")\n";
    }
}

}  // namespace ovik::platform
