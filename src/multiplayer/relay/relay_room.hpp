#pragma once
// The task of one relay room (a host's room or a guest's tunnel) and everything it opened, all
// on one strand, so an abort can close it all: each open connection, timer or listener
// registers a closer for as long as it lives.
#include <cstdint>
#include <functional>
#include <map>

#include <boost/asio/strand.hpp>

#include "core/runtime.hpp"

namespace ovik::multiplayer {

struct RelayRoom {
    RelayRoom(core::Runtime& r, boost::asio::strand<core::IoExecutor> s) : rt(r), strand(s) {}
    core::Runtime& rt;
    boost::asio::strand<core::IoExecutor> strand;
    bool aborted = false;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, std::function<void()>> closers;

    std::uint64_t add(std::function<void()> f) {
        closers.emplace(++next_id, std::move(f));
        return next_id;
    }
    void remove(std::uint64_t id) { closers.erase(id); }
    void abort() {
        aborted = true;
        auto all = std::move(closers);
        for (auto& [id, f] : all) f();
    }
};

// A closer registered for the life of this object.
struct RelayCloser {
    RelayRoom& room;
    std::uint64_t id;
    RelayCloser(RelayRoom& r, std::function<void()> f) : room(r), id(r.add(std::move(f))) {}
    ~RelayCloser() { room.remove(id); }
    RelayCloser(const RelayCloser&) = delete;
    RelayCloser& operator=(const RelayCloser&) = delete;
};

}  // namespace ovik::multiplayer
