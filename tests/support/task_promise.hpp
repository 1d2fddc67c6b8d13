#pragma once
// A coroutine's result handed to a promise, for a test thread waiting on its future while the
// runtime runs the coroutine.
#include <exception>
#include <future>
#include <memory>

#include "core/runtime.hpp"

namespace ovik::test {

template <class T>
core::Task<void> into(core::Task<T> task, std::shared_ptr<std::promise<T>> out) {
    try {
        out->set_value(co_await std::move(task));
    } catch (...) {
        out->set_exception(std::current_exception());
    }
}

inline core::Task<void> into_void(core::Task<void> task, std::shared_ptr<std::promise<void>> out) {
    try {
        co_await std::move(task);
        out->set_value();
    } catch (...) {
        out->set_exception(std::current_exception());
    }
}

}  // namespace ovik::test
