#include "core/http_message.hpp"

namespace ovik::core {

const std::string* HttpRequest::find_header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (n == name) return &v;
    return nullptr;
}

std::optional<std::string> HttpRequest::header(std::string_view name) const {
    if (const auto* v = find_header(name)) return *v;
    return std::nullopt;
}

}  // namespace ovik::core
