/*
 * Checks an id for NUL bytes, then rewrites its separators in a copy.
 */
#include "core/id_file_name.hpp"

#include "core/error.hpp"

namespace ovik::core {

void refuse_nul(std::string_view text, std::string_view not_allowed) {
    if (text.find('\0') != std::string_view::npos) throw Error(std::string(not_allowed));
}

std::string id_file_name(std::string_view id, std::string_view not_allowed) {
    refuse_nul(id, not_allowed);
    std::string out(id);
    // Swaps one byte for one, so the length stays: "a/b:c" gives "a_b_c".
    for (char& c : out)
        if (c == '/' || c == '\\' || c == ':') c = '_';
    return out;
}

}  // namespace ovik::core
