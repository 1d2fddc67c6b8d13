/*
 * Builds the extension error texts, throws them as ExtErr and checks outside text against the same
 * control-character rule. An ExtErr carries the full text as its message and the bare code beside
 * it, so that is_ext_err can compare codes without parsing.
 */
#include "extensions/ext_error.hpp"

#include "core/utf8.hpp"

namespace ovik::extensions {
namespace {

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

}  // namespace

std::string ext_err_detail(std::string_view detail) {
    std::string out;
    std::size_t kept = 0;
    for (char32_t cp : core::code_points_lossy(detail)) {
        // The count covers kept code points, so dropped control characters do not use up the 80,
        // and a multi-byte character is not cut in half.
        if (kept == 80) break;
        if (is_control(cp)) continue;
        core::append_utf8(out, cp);
        ++kept;
    }
    return out;
}

std::string ext_err_text(std::string_view code) { return "ext_err:" + std::string(code); }

std::string ext_err_text(std::string_view code, std::string_view detail) {
    return ext_err_text(code) + ":" + ext_err_detail(detail);
}

ExtErr::ExtErr(std::string_view code) : Error(ext_err_text(code)), code_(code) {}
ExtErr::ExtErr(std::string_view code, std::string_view detail)
    : Error(ext_err_text(code, detail)), code_(code), detailed_(true) {}

void fail(std::string_view code) { throw ExtErr(code); }
void fail(std::string_view code, std::string_view detail) { throw ExtErr(code, detail); }

bool is_ext_err(const std::exception& e, std::string_view code) {
    const auto* ext = dynamic_cast<const ExtErr*>(&e);
    return ext != nullptr && !ext->detailed() && ext->code() == code;
}

bool valid_text_len(std::string_view text, std::size_t max_chars, bool newline_ok) {
    if (!core::valid_utf8(text)) return false;
    std::size_t n = 0;
    for (char32_t cp : core::code_points_lossy(text)) {
        // Counted before the line feed test, so accepted line feeds use up the limit too: "a\nb"
        // needs max_chars of at least 3.
        if (++n > max_chars) return false;
        if (cp == U'\n' && newline_ok) continue;
        if (is_control(cp)) return false;
    }
    return true;
}

}  // namespace ovik::extensions
