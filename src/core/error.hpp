#pragma once
// The one failure type of the back end: a text that reaches the page unchanged.
#include <exception>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace ovik {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& text) : std::runtime_error(text) {}
};

// The open vault changed under running sync work, which ends; its caller tells the user that,
// not the text of the step that noticed.
class VaultChanged : public Error {
public:
    using Error::Error;
};

// The text of any exception with its nested causes, outermost first, joined by ": ".
// A cause whose text is already contained in what was built so far is left out.
std::string error_text(const std::exception& e);
std::string error_text(std::exception_ptr p);

// The same rule for a failure given as texts (an HTTP client's message and its causes,
// outermost first). An empty cause is always contained, so never appended.
std::string error_chain_text(std::string_view message, std::span<const std::string> causes);

// An operating-system failure as every file operation reports it:
// "{message} (os error {code})".
std::string os_error_text(int code);
std::string os_error_text(const std::error_code& ec);
[[noreturn]] void throw_os_error(int code);
[[noreturn]] void throw_os_error(const std::error_code& ec);

}  // namespace ovik
