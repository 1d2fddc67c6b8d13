/*
 * Keeps a process-wide list of abort callbacks for bridge connections, and runs and empties it
 * when an account outside the admitted list appears. bridge_account_check and mcp_gate both lead
 * to bridge_block. A mutex guards the list and the id counter, while the active flag is atomic and
 * read without it.
 */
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
std::vector<std::pair<std::uint64_t, std::function<void()>>> g_connections;  // in arrival order
// Ids only count up, so a connection that ends after bridge_block has cleared the list removes
// nothing, and no newer entry by mistake.
std::uint64_t g_next_id = 1;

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
    // The callbacks run with g_mutex held, so they must not call bridge_add_connection or
    // bridge_remove_connection on this thread, which would lock it twice.
    for (auto& connection : g_connections) connection.second();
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

std::uint64_t bridge_add_connection(std::function<void()> abort) {
    std::lock_guard lock(g_mutex);
    const std::uint64_t id = g_next_id++;
    g_connections.emplace_back(id, std::move(abort));
    return id;
}

void bridge_remove_connection(std::uint64_t id) {
    std::lock_guard lock(g_mutex);
    std::erase_if(g_connections, [id](const auto& c) { return c.first == id; });
}

}  // namespace ovik::platform
