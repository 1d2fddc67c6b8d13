#pragma once
// Runs `f` and drops what it throws: for shell steps whose failure changes nothing for the
// caller (a window already gone, an event nobody hears).
#include <exception>

namespace ovik::app {

template <class F>
void ignore_failure(F&& f) {
    try {
        f();
    } catch (const std::exception&) {
        // The caller's step is a courtesy (its window or page may be gone).
    }
}

}  // namespace ovik::app
