#pragma once
// Table and column names that some statements place into their SQL text. They only ever come
// from this program's own constants; anything else is a programming error.
#include <stdexcept>
#include <string>
#include <string_view>

namespace ovik::db {

inline bool is_plain_identifier(std::string_view name) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        const bool digit = c >= '0' && c <= '9';
        if (!letter && !(digit && i > 0)) return false;
    }
    return true;
}

inline std::string_view checked_name(std::string_view name) {
    if (!is_plain_identifier(name)) throw std::logic_error("not a plain SQL identifier: " + std::string(name));
    return name;
}

}  // namespace ovik::db
