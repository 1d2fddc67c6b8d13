#pragma once
// Writing a text that may be absent into a document the page or a peer reads: null stands for
// none, so the member is always there.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace ovik::core {

inline nlohmann::ordered_json text_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace ovik::core
