#pragma once
// Routes each invocation to its body: exact name lookup, parameters taken in order,
// synchronous bodies on the calling (main) thread, asynchronous ones as one task per call.
#include <functional>

#include "ipc/command_table.hpp"

namespace ovik::ipc {

class Dispatcher {
public:
    using Spawn = std::function<void(std::function<void()>)>;

    Dispatcher(const CommandTable& table, const StateRegistry& states, Spawn spawn)
        : table_(table), states_(states), spawn_(std::move(spawn)) {}

    // False when no command has this name: the responder is untouched and the shell
    // answers "Command {name} not found".
    bool dispatch(Invocation inv) const;

private:
    const CommandTable& table_;
    const StateRegistry& states_;
    Spawn spawn_;
};

// Runs one entry against one invocation and answers it.
void run_entry(const CommandEntry& entry, const StateRegistry& states, const Invocation& inv);

std::string not_found_text(std::string_view name);

}  // namespace ovik::ipc
