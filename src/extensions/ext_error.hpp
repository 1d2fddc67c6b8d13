#pragma once
// The extension error form: "ext_err:" and a code, or "ext_err:", the code, ":" and a detail.
// A detail loses its control characters (U+0000-U+001F, U+007F-U+009F) and keeps at most its
// first 80 characters.
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace ovik::extensions {

std::string ext_err_detail(std::string_view detail);
std::string ext_err_text(std::string_view code);
std::string ext_err_text(std::string_view code, std::string_view detail);

// What fail() throws: the text of its code (and detail), and the code to tell it by.
class ExtErr : public Error {
public:
    explicit ExtErr(std::string_view code);
    ExtErr(std::string_view code, std::string_view detail);
    const std::string& code() const { return code_; }
    bool detailed() const { return detailed_; }

private:
    std::string code_;
    bool detailed_ = false;
};

[[noreturn]] void fail(std::string_view code);
[[noreturn]] void fail(std::string_view code, std::string_view detail);

// True when `e` is the failure of `code` without detail.
bool is_ext_err(const std::exception& e, std::string_view code);

// The text rule of the extension host: at most `max_chars` characters, each printable (not
// below U+0020, not U+007F-U+009F); a line feed passes only when `newline_ok`. Invalid UTF-8
// fails.
bool valid_text_len(std::string_view text, std::size_t max_chars, bool newline_ok);

}  // namespace ovik::extensions
