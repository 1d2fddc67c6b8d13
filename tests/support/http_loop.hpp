#pragma once
// A runtime and its HTTP engine for tests that make requests, with a way to run a coroutine
// to its end from the test's own thread.
#include <utility>

#include "core/http_engine.hpp"
#include "core/runtime.hpp"

namespace ovik::test {

struct HttpLoop {
    core::Runtime rt{core::RuntimeOptions{.io_threads = 2, .blocking_threads = 2}};
    core::HttpEngine http{rt};

    template <class T>
    T run(core::Task<T> task) {
        return http.wait(std::move(task));
    }
};

// One loop shared by the tests of a program that only need some engine to send through.
inline HttpLoop& shared_http_loop() {
    static HttpLoop loop;
    return loop;
}

}  // namespace ovik::test
