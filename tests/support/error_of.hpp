#pragma once
// The text of the error a call throws, for comparing with the exact texts the code promises.
#include <exception>
#include <optional>
#include <string>
#include <utility>

namespace ovik::test {

// What `f` throws (only exceptions of type E are caught; any other escapes and fails the test),
// or nothing when it returns.
template <class E = std::exception, class F>
std::optional<std::string> thrown_text(F&& f) {
    try {
        std::forward<F>(f)();
    } catch (const E& e) {
        return e.what();
    }
    return std::nullopt;
}

// What `f` throws, or "<no error>" when it returns.
template <class E = std::exception, class F>
std::string error_of(F&& f) {
    return thrown_text<E>(std::forward<F>(f)).value_or("<no error>");
}

// What `f` throws, or "" when it returns.
template <class F>
std::string failure_of(F&& f) {
    return thrown_text(std::forward<F>(f)).value_or("");
}

}  // namespace ovik::test
