/*
 * Turns failures into one line of text, whether they arrive as nested exceptions, a list of
 * messages or system error codes. Exception chains and message lists both go through
 * append_cause(), so they share the same joining and duplicate rule. The throwing helpers wrap the
 * system's text in Error.
 */
#include "core/error.hpp"

#include <cstring>

namespace ovik {
namespace {

void append_cause(std::string_view msg, std::string& out) {
    if (out.empty()) {
        // An empty text so far is replaced without a separator, so a failure with no message of
        // its own starts with its first non-empty cause.
        out = msg;
    } else if (!msg.empty() && out.find(msg) == std::string::npos) {
        out += ": ";
        out += msg;
    }
}

void append_chain(const std::exception& e, std::string& out) {
    append_cause(e.what(), out);
    try {
        // Does nothing when `e` carries no nested exception, which ends the recursion.
        std::rethrow_if_nested(e);
    } catch (const std::exception& inner) {
        append_chain(inner, out);
    } catch (...) {
        // A cause that is no std::exception adds no text.
    }
}

}  // namespace

std::string error_text(const std::exception& e) {
    std::string out;
    append_chain(e, out);
    return out;
}

std::string error_chain_text(std::string_view message, std::span<const std::string> causes) {
    std::string out(message);
    for (const auto& cause : causes) append_cause(cause, out);
    return out;
}

std::string error_text(std::exception_ptr p) {
    try {
        // `p` must not be null: rethrowing a null exception_ptr is undefined.
        std::rethrow_exception(p);
    } catch (const std::exception& e) {
        return error_text(e);
    } catch (...) {
        return "unknown error";
    }
}

std::string os_error_text(int code) {
    char buf[256];
    // The returned pointer is used, not `buf`, since the GNU variant may return a fixed string and
    // leave `buf` untouched.
    const char* msg = strerror_r(code, buf, sizeof buf);  // GNU variant
    return std::string(msg) + " (os error " + std::to_string(code) + ")";
}

std::string os_error_text(const std::error_code& ec) {
    // Codes of other categories are not errno values, so looking them up as such would give an
    // unrelated text.
    if (ec.category() == std::system_category() || ec.category() == std::generic_category())
        return os_error_text(ec.value());
    return ec.message();
}

void throw_os_error(int code) { throw Error(os_error_text(code)); }
void throw_os_error(const std::error_code& ec) { throw Error(os_error_text(ec)); }

}  // namespace ovik
