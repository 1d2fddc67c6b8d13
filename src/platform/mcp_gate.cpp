#include "platform/mcp_gate.hpp"

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <vector>

#include "core/utf8.hpp"

namespace ovik::platform {
namespace {

std::atomic<bool> g_active{false};
std::mutex g_mutex;
std::vector<std::function<void()>> g_connections;

bool ascii_equal_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

void bridge_block() {
    if (!g_active.load()) return;
    if (const char* any = std::getenv("QEL_MCP_ANY_ACCOUNT"); any != nullptr && core::valid_utf8(any)) return;
    std::lock_guard lock(g_mutex);
    if (!g_connections.empty())
        std::cerr << "[MCP][GATE] non-'qwivex' account in play \xE2\x80\x94 bridge connections closed\n";
    for (auto& abort : g_connections) abort();
    g_connections.clear();
}

void bridge_account_check(std::string_view name) {
    for (auto admitted : BRIDGE_ACCOUNTS)
        if (ascii_equal_ignore_case(name, admitted)) return;
    bridge_block();
}

void mcp_gate(bool blocked) {
    if (blocked) bridge_block();
}

void bridge_set_active(bool active) { g_active.store(active); }

void bridge_add_connection(std::function<void()> abort) {
    std::lock_guard lock(g_mutex);
    g_connections.push_back(std::move(abort));
}

}  // namespace ovik::platform
