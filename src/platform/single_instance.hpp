#pragma once
// The single-instance hand-over: the running instance holds the instance lock and listens on a
// Unix socket beside it (in a folder of its own, 0700; the socket 0600); a later launch sends
// its arguments and working folder as {"argv":[...],"cwd":"..."}, waits for the one-line
// acknowledgement and ends. Only a peer of the same user is heard (SO_PEERCRED), at most
// 1 MiB, strict JSON; anything else is dropped without an answer.
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.hpp"

namespace ovik::platform {

struct LaunchHandover {
    std::vector<std::string> argv;  // the program path first
    std::string cwd;
};

// The hand-over socket of the data folder `data_dir`, beside its instance lock.
std::filesystem::path handover_socket_path(const std::filesystem::path& data_dir);

// Serves the hand-over socket on the runtime's I/O loop until the runtime stops accepting.
// `on_launch` runs on the I/O loop, once per accepted launch (post it on to where it belongs).
class HandoverServer {
public:
    // Binds `socket_path` (replacing a stale one: the caller holds the lock). Throws the system's
    // text when it cannot.
    HandoverServer(core::Runtime& runtime, const std::filesystem::path& socket_path,
                   std::function<void(LaunchHandover)> on_launch);
    ~HandoverServer();
    HandoverServer(const HandoverServer&) = delete;
    HandoverServer& operator=(const HandoverServer&) = delete;

    // Parses one hand-over message; nothing when it is not exactly the expected shape.
    static std::optional<LaunchHandover> parse(std::string_view text);

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

// Sends `launch` to the instance listening on `socket_path`; true once it acknowledged within
// `timeout` (connecting is retried meanwhile: the running instance may still be starting).
bool hand_over(const std::filesystem::path& socket_path, const LaunchHandover& launch,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace ovik::platform
