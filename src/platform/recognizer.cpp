/*
 * Formats a recogniser failure as text: the message "busy" with code 5 becomes "busy
 * (0x00000005)".
 */
#include "platform/recognizer.hpp"

#include <fmt/format.h>

namespace ovik::platform {

std::string recognizer_error_text(const RecognizerError& e) {
    const std::string message = e.what();
    if (e.code() == 0) return message;
    const std::string code = fmt::format("0x{:08X}", e.code());
    return message.empty() ? code : message + " (" + code + ")";
}

}  // namespace ovik::platform
