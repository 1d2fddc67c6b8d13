/*
 * Keeps the version string from the first set; the release store after writing it lets readers who
 * see the flag copy it without a lock.
 */
#include "core/app_version.hpp"

#include <atomic>
#include <mutex>

namespace ovik::core {
namespace {

std::once_flag g_once;
std::string g_version;
std::atomic<bool> g_set{false};

}  // namespace

void set_app_version(const std::string& version) {
    std::call_once(g_once, [&] {
        g_version = version;
        g_set.store(true, std::memory_order_release);
    });
}

std::string app_version() { return g_set.load(std::memory_order_acquire) ? g_version : std::string(kBuiltInVersion); }

}  // namespace ovik::core
