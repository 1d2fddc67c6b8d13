#pragma once
// The lobby's process-wide lists, each behind its own lock: the asks this process's devices
// took up, the answers they gave, the views last shown to the page. Memory only.
#include <mutex>
#include <vector>

#include "sync/lobby/lobby_lists.hpp"
#include "sync/lobby/lobby_records.hpp"

namespace ovik::sync {

struct LobbyLists {
    std::mutex asks_mutex;
    std::vector<LobbyAsk> asks;
    std::mutex answered_mutex;
    std::vector<LobbyAnswered> answered;
    std::mutex published_mutex;
    std::vector<LobbyAsking> published_asks;
    std::vector<LobbyGroup> published_groups;
    // This process's own join requests, at most one per vault's device id.
    std::mutex requests_mutex;
    std::vector<LobbyRequest> requests;
};

}  // namespace ovik::sync
