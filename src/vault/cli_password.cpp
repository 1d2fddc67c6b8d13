#include "vault/cli_password.hpp"

#include <chrono>
#include <mutex>

#include "vault/crypto.hpp"

namespace ovik::vault {
namespace {

std::mutex g_mutex;
std::optional<std::future<PasswordBytes>> g_pending;

}  // namespace

void cli_password_expect(std::future<PasswordBytes> password) {
    std::lock_guard lock(g_mutex);
    g_pending = std::move(password);
}

std::optional<PasswordBytes> take_cli_password() {
    std::optional<std::future<PasswordBytes>> pending;
    {
        std::lock_guard lock(g_mutex);
        pending.swap(g_pending);
    }
    if (!pending || !pending->valid()) return std::nullopt;
    if (pending->wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
    PasswordBytes password;
    try {
        password = pending->get();
    } catch (...) {
        return std::nullopt;  // the reader went away without sending
    }
    if (password.empty()) return std::nullopt;
    return password;
}

}  // namespace ovik::vault
