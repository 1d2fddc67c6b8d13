#include "storage/json_text_read.hpp"

#include "core/error.hpp"

namespace ovik::storage {
namespace {

// Deepest nesting of arrays and objects, outside strings. The document is not yet known to be
// JSON; whatever this misreads the parser then refuses.
bool nesting_exceeds(std::string_view text, int limit) {
    int depth = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') in_string = false;
            continue;
        }
        if (c == '"') in_string = true;
        else if (c == '[' || c == '{') {
            if (++depth > limit) return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

}  // namespace

nlohmann::json json_read(std::string_view text) {
    if (nesting_exceeds(text, kJsonDepthLimit)) throw Error("recursion limit exceeded");
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& e) {
        std::string what = e.what();
        if (auto pos = what.find("] "); what.starts_with("[json.exception") && pos != std::string::npos)
            what = what.substr(pos + 2);
        throw Error(what);
    }
}

std::string json_write(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ovik::storage
