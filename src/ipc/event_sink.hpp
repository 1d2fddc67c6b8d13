#pragma once
// Where events to the page go: to every window, or to the web views of one label. The shell
// is the program's sink; lower folders take an EventSink& instead of the application.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace ovik::ipc {

class EventSink {
public:
    static constexpr std::string_view state_key = "events";
    virtual ~EventSink() = default;
    virtual void emit(const std::string& event, const nlohmann::json& payload) = 0;
    virtual void emit_to(const std::string& label, const std::string& event, const nlohmann::json& payload) = 0;
};

}  // namespace ovik::ipc
