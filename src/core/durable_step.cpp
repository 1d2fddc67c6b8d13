/*
 * Holds one process-wide observer in an atomic pointer; each step loads it once, so the null test
 * and the call see the same value.
 */
#include "core/durable_step.hpp"

#include <atomic>

namespace ovik::core {
namespace {

std::atomic<DurableStepObserver> g_observer{nullptr};

}  // namespace

void durable_steps_observe(DurableStepObserver observer) { g_observer.store(observer); }

bool durable_steps_observed() { return g_observer.load(std::memory_order_relaxed) != nullptr; }

void durable_step(const char* step) {
    if (const auto observer = g_observer.load(std::memory_order_relaxed)) observer(step);
}

}  // namespace ovik::core
