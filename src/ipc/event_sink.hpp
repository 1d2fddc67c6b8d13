#pragma once
// Where events to the page go: to every window, or to the web views of one label. The shell
// is the program's sink; lower folders take an EventSink& instead of the application.
#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace ovik::ipc {

// An event's payload keeps the member order its writer gave, as command answers do: a record
// reaches the page with its fields in the order the record lists them.
using EventPayload = nlohmann::ordered_json;

// A sorted document: handing one to an emitter would give the page its keys sorted, so the
// emitters refuse it at compile time (build the payload as an EventPayload instead).
template <class T>
concept SortedJson = std::same_as<std::remove_cvref_t<T>, nlohmann::json>;

class EventSink {
public:
    static constexpr std::string_view state_key = "events";
    virtual ~EventSink() = default;
    virtual void emit(const std::string& event, const EventPayload& payload) = 0;
    virtual void emit_to(const std::string& label, const std::string& event, const EventPayload& payload) = 0;

    template <SortedJson T>
    void emit(const std::string& event, const T& payload) = delete;
    template <SortedJson T>
    void emit_to(const std::string& label, const std::string& event, const T& payload) = delete;
};

}  // namespace ovik::ipc
