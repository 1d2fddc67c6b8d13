#pragma once
// Routes each invocation to its body: exact name lookup, parameters taken in order, then
//   - a synchronous body on the main strand: one at a time, in arrival order, off the I/O loop;
//   - an asynchronous body that returns its value on the blocking pool, one job per call;
//   - an asynchronous coroutine body on the I/O loop, holding no thread while it waits.
#include <functional>

#include "core/runtime.hpp"
#include "ipc/command_table.hpp"

namespace ovik::ipc {

// Where the three kinds of body run.
struct DispatchTargets {
    std::function<void(std::function<void()>)> main;
    std::function<void(std::function<void()>)> blocking;
    std::function<void(core::Task<void>)> spawn;
};

// The program's targets: the runtime's main strand, blocking pool and I/O loop.
DispatchTargets runtime_targets(core::Runtime& runtime);

class Dispatcher {
public:
    using Spawn = std::function<void(std::function<void()>)>;

    Dispatcher(const CommandTable& table, const StateRegistry& states, DispatchTargets targets)
        : table_(table), states_(states), targets_(std::move(targets)) {}
    Dispatcher(const CommandTable& table, const StateRegistry& states, core::Runtime& runtime)
        : Dispatcher(table, states, runtime_targets(runtime)) {}
    // Synchronous bodies on the calling thread, asynchronous ones through `spawn` (tests that
    // drive the order of calls themselves); coroutine bodies need a runtime.
    Dispatcher(const CommandTable& table, const StateRegistry& states, Spawn spawn);

    // False when no command has this name: the responder is untouched and the shell
    // answers "Command {name} not found".
    bool dispatch(Invocation inv) const;

private:
    const CommandTable& table_;
    const StateRegistry& states_;
    DispatchTargets targets_;
};

// Runs one entry against one invocation and answers it.
void run_entry(const CommandEntry& entry, const StateRegistry& states, const Invocation& inv);
// The same for a coroutine body.
core::Task<void> run_coroutine_entry(const CommandEntry& entry, const StateRegistry& states, Invocation inv);

std::string not_found_text(std::string_view name);

}  // namespace ovik::ipc
