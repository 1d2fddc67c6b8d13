#include "app/clipboard_history.hpp"

#include "core/error.hpp"
#include "platform/clipboard_managers.hpp"

namespace ovik::app {

nlohmann::ordered_json clipboard_history_read(const std::string& bus_address) {
    const auto h = platform::desktop_clipboard_history(bus_address);
    nlohmann::ordered_json out;
    out["status"] = h.status;
    out["items"] = h.items;
    out["message"] = h.message ? nlohmann::ordered_json(*h.message) : nlohmann::ordered_json(nullptr);
    return out;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): runtime outlives the runtime's tasks
core::Task<nlohmann::ordered_json> clipboard_history_list(core::Runtime& runtime) {
    try {
        auto read = runtime.run_blocking([] { return clipboard_history_read(""); });
        co_return co_await std::move(read);
    } catch (const std::exception& e) {
        co_return nlohmann::ordered_json{{"status", "error"}, {"items", nlohmann::ordered_json::array()},
                                         {"message", "read thread failed: " + error_text(e)}};
    }
}

}  // namespace ovik::app
