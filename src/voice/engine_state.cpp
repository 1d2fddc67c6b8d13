/*
 * Turns the output lines of the server and the installer into state, and that state into JSON. Raw
 * text goes through clean_line() first; the two apply functions then update the record and append
 * the line to its log. They take no lock themselves, so the caller must hold the mutex of the
 * record it passes.
 */
#include "voice/engine_state.hpp"

#include <charconv>

#include "core/utf8.hpp"

namespace ovik::voice {

void LogRing::push(std::string line) {
    // Dropping the oldest line before adding keeps the ring at 300 lines or fewer.
    if (lines_.size() >= kLogRingLines) lines_.pop_front();
    lines_.push_back(std::move(line));
}

const char* phase_name(ServerPhase p) {
    switch (p) {
        case ServerPhase::Idle: return "idle";
        case ServerPhase::Starting: return "starting";
        case ServerPhase::Loading: return "loading";
        case ServerPhase::Ready: return "ready";
        case ServerPhase::Stopped: return "stopped";
        case ServerPhase::Crashed: return "crashed";
    }
    return "idle";
}

const char* phase_name(InstallPhase p) {
    switch (p) {
        case InstallPhase::Idle: return "idle";
        case InstallPhase::Uv: return "uv";
        case InstallPhase::Python: return "python";
        case InstallPhase::Packages: return "packages";
        case InstallPhase::Model: return "model";
        case InstallPhase::Done: return "done";
        case InstallPhase::Failed: return "failed";
        case InstallPhase::Cancelled: return "cancelled";
    }
    return "idle";
}

// An unset variant, error or exit code leaves its key out instead of writing null. The process id,
// job, generation, stopping flag and log are not included.
nlohmann::ordered_json server_json(const ServerState& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["phase"] = phase_name(s.phase);
    j["port"] = s.port;
    j["token"] = s.token;
    if (s.variant) j["variant"] = variant_name(*s.variant);
    j["dtype"] = s.dtype;
    j["loaded"] = s.loaded;
    j["idleUnloaded"] = s.idle_unloaded;
    if (s.error) j["error"] = *s.error;
    if (s.exit_code) j["exitCode"] = *s.exit_code;
    return j;
}

nlohmann::ordered_json install_json(const InstallState& s) {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    j["phase"] = phase_name(s.phase);
    if (s.variant) j["variant"] = variant_name(*s.variant);
    if (s.fraction) j["fraction"] = *s.fraction;
    j["last"] = s.last;
    if (s.error) j["error"] = *s.error;
    return j;
}

// Works on code points, so the cut never splits a UTF-8 character. The limit applies after
// trimming: two spaces followed by 598 letters keep the first 500 letters.
std::string clean_line(std::string_view raw) {
    std::u32string cps = core::code_points_lossy(raw);
    std::size_t b = 0;
    while (b < cps.size() && core::is_unicode_space(cps[b])) ++b;
    std::size_t e = cps.size();
    while (e > b && core::is_unicode_space(cps[e - 1])) --e;
    const std::size_t n = std::min(e - b, kLineChars);
    std::string out;
    out.reserve(n);
    for (std::size_t i = b; i < b + n; ++i) core::append_utf8(out, cps[i]);
    return out;
}

void apply_server_line(ServerState& s, std::string line) {
    // A view into line, as are rest, word and arg below, so line may be moved away only at the
    // very end.
    const std::string_view t = core::trim_unicode_space(line);
    static constexpr std::string_view head = "QEL-STATUS ";
    // A line read after the exit was seen (the pipes drain after the wait) only goes to the log:
    // it must not bring a crashed or stopped server back to life.
    if (s.live() && t.size() >= 11 && t.starts_with(head)) {
        const std::string_view rest = t.substr(head.size());
        const auto space = rest.find(' ');
        const std::string_view word = rest.substr(0, space);
        // "QEL-STATUS unloaded idle" gives the word "unloaded" and the argument "idle"; with no
        // second space the argument is empty.
        const std::string_view arg = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        if (word == "listening") {
            // Ready here means that the server listens; loaded stays as it was until the "loaded"
            // word comes.
            s.phase = ServerPhase::Ready;
        } else if (word == "loading") {
            s.phase = ServerPhase::Loading;
            s.error.reset();
        } else if (word == "loaded") {
            s.phase = ServerPhase::Ready;
            s.loaded = true;
            s.idle_unloaded = false;
        } else if (word == "unloaded") {
            s.loaded = false;
            s.idle_unloaded = core::trim_unicode_space(arg) == "idle";
        } else if (word == "error") {
            s.error = std::string(core::trim_unicode_space(arg));
            // A failed load ends the Loading phase but not the server. In any other phase an error
            // is only recorded.
            if (s.phase == ServerPhase::Loading) s.phase = ServerPhase::Ready;
        }
    }
    s.log.push(std::move(line));
}

void apply_install_line(InstallState& s, std::string line) {
    if (const auto bar = line.find("%|"); bar != std::string::npos) {
        // Walks back from the first "%|" over the digits before it: " 45%|" yields 45 and a
        // fraction of 0.45.
        std::size_t start = bar;
        while (start > 0 && line[start - 1] >= '0' && line[start - 1] <= '9') --start;
        unsigned n = 0;
        const auto [p, ec] = std::from_chars(line.data() + start, line.data() + bar, n);
        // No digits, a number too large for unsigned or one above 100 leaves the earlier fraction
        // in place.
        if (start < bar && ec == std::errc() && p == line.data() + bar && n <= 100) s.fraction = n / 100.0;
    }
    s.last = line;
    s.log.push(std::move(line));
}

}  // namespace ovik::voice
