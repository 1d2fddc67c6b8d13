/*
 * Turns on safe mode after two runs in a row ended while an extension was marked as running.
 * safe_mode_check_at_launch turns the marker's old running flag into a crash count and clears the
 * flag; ext_running_mark sets it again while extensions run, and launch_marker_exit resets both
 * values. The decision and the marker's path are kept in LaunchState, so marking does nothing
 * before the start-up check has run or when there is no data folder. Policy::may_run then weighs
 * safe mode together with the trust switches.
 */
#include "extensions/launch.hpp"

#include <unistd.h>

#include <iostream>
#include <string>

#include "core/atomic_write.hpp"
#include "core/file_read.hpp"
#include "extensions/ext_error.hpp"
#include "extensions/registry/envelope.hpp"

namespace ovik::extensions {

LaunchFile launch_marker_read(const std::filesystem::path& path) {
    std::vector<std::uint8_t> bytes;
    if (core::read_file_errno(path.string(), bytes) != 0) return {};
    const auto j = signed_json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!j) return {};
    const nlohmann::json *running = nullptr, *crashes = nullptr;
    // Two layouts are accepted: the array [true, 1] and the object with "running" and "crashes"
    // mean the same. Writing uses the object.
    if (j->is_array()) {
        if (j->size() != 2) return {};
        running = &(*j)[0];
        crashes = &(*j)[1];
    } else if (j->is_object()) {
        if (!j->contains("running") || !j->contains("crashes")) return {};
        running = &(*j)["running"];
        crashes = &(*j)["crashes"];
    } else {
        return {};
    }
    LaunchFile f;
    if (!running->is_boolean() || !signed_json::read_u32(*crashes, f.crashes)) return {};
    f.running = running->get<bool>();
    return f;
}

void launch_marker_update(const std::filesystem::path& path, bool running, std::uint32_t crashes) {
    // A marker that cannot be written is reported on stderr and does not stop the caller, so
    // extensions still start and the program still exits.
    try {
        nlohmann::ordered_json j;
        j["running"] = running;
        j["crashes"] = crashes;
        core::write_atomic(path.string(), j.dump());
    } catch (const std::exception& caught) {
        std::cerr << "[extensions] the launch marker could not be written: " << caught.what() << "\n";
    }
}

void LaunchState::set(Value v) {
    std::lock_guard lock(mutex_);
    if (!value_) value_ = std::move(v);
}

// Returns a copy made under the lock, so callers can use it without holding the mutex.
std::optional<LaunchState::Value> LaunchState::get() const {
    std::lock_guard lock(mutex_);
    return value_;
}

bool LaunchState::safe_mode_on() const {
    std::lock_guard lock(mutex_);
    return value_ && value_->safe_mode.has_value();
}

namespace {

// A marker write cut short by a crash leaves its temporary file beside the marker; only this
// process writes there now, so every other one is such a leftover.
void launch_marker_leftovers_remove(const std::filesystem::path& marker) {
    const std::string prefix = marker.filename().string() + ".";
    // The closing dot matters: without it process 12 would also take the files of process 123 for
    // its own.
    const std::string ours = prefix + std::to_string(::getpid()) + ".";
    std::error_code ec;
    // With the error code, a folder that cannot be opened gives an empty loop instead of an
    // exception.
    for (const auto& e : std::filesystem::directory_iterator(marker.parent_path(), ec)) {
        const std::string name = e.path().filename().string();
        if (!name.starts_with(prefix) || !name.ends_with(".tmp") || name.starts_with(ours)) continue;
        std::error_code gone;
        std::filesystem::remove(e.path(), gone);
    }
}

}  // namespace

void safe_mode_check_at_launch(LaunchState& state, const std::optional<std::filesystem::path>& data_dir,
                               const std::vector<std::string>& args) {
    std::optional<std::filesystem::path> marker;
    LaunchFile stored;
    if (data_dir) {
        marker = *data_dir / "ext-launch.json";
        stored = launch_marker_read(*marker);
    }
    // A flag still set means the last run did not clear it, which counts as one more crash. Stored
    // {true, 0} gives 1 and a normal start; if that run crashes with an extension running, {true,
    // 1} gives 2 and safe mode.
    std::uint64_t count = stored.crashes + (stored.running ? 1u : 0u);
    std::optional<std::string> safe_mode;
    bool flag = false;
    for (const auto& a : args) flag = flag || a == "--safe-mode";
    // The command-line flag wins and leaves the count alone, so a count of 2 still brings safe
    // mode at the next start without the flag. Safe mode by crashes resets it, so the start after
    // that one runs extensions again.
    if (flag) {
        safe_mode = "flag";
    } else if (count >= 2) {
        safe_mode = "crashes";
        count = 0;
    }
    if (marker) {
        std::error_code ec;
        std::filesystem::create_directories(marker->parent_path(), ec);
        launch_marker_leftovers_remove(*marker);
        // Written at once with running off: the old flag is already in the count and would be
        // counted a second time at the next start.
        launch_marker_update(*marker, false, static_cast<std::uint32_t>(std::min<std::uint64_t>(count, UINT32_MAX)));
    }
    state.set({marker, safe_mode});
}

void ext_running_mark(const LaunchState& state, bool on) {
    const auto v = state.get();
    if (!v || !v->marker_path) return;
    // Turning on keeps the stored count, since this run may yet crash. Turning off clears it,
    // because extensions that stopped in order break the series.
    if (on) launch_marker_update(*v->marker_path, true, launch_marker_read(*v->marker_path).crashes);
    else launch_marker_update(*v->marker_path, false, 0);
}

void launch_marker_exit(const LaunchState& state) {
    const auto v = state.get();
    if (v && v->marker_path) launch_marker_update(*v->marker_path, false, 0);
}

nlohmann::ordered_json ext_launch_state_json(const LaunchState& state) {
    const auto v = state.get();
    nlohmann::ordered_json j;
    j["safe_mode"] = v && v->safe_mode ? nlohmann::ordered_json(*v->safe_mode) : nullptr;
    return j;
}

// The order decides which reason is shown: an unreviewed developer extension with both switches
// off reports any_source_off, and dev_mode_off appears once any_source is on.
std::optional<std::string> Policy::may_run(const TrustSwitches& trust, bool unreviewed, const std::string& source,
                                           bool safe_mode) {
    if (trust.all_off) return ext_err_text("all_off");
    if (safe_mode) return ext_err_text("safe_mode");
    if (unreviewed && !trust.any_source) return ext_err_text("any_source_off");
    if (source == "dev" && !trust.dev_mode) return ext_err_text("dev_mode_off");
    return std::nullopt;
}

}  // namespace ovik::extensions
