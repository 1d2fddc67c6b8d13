#pragma once
// The whole command table of the interface (all commands, built or not), kept as data.
#include <string>
#include <vector>

#include "ipc/command_table.hpp"

namespace ovik::ipc {

struct CommandSpec {
    std::string name;
    Mode mode;
    int subsystem;
    std::vector<ArgKey> keys;  // JSON keys in body order; `onEvent` for a channel
    bool raw_bytes;            // takes the raw payload instead of keys
};

const std::vector<CommandSpec>& command_specs();
const CommandSpec* find_spec(std::string_view name);

// Differences between a registered body and its table entry, one text each.
std::vector<std::string> check_against_specs(const CommandTable& table);

}  // namespace ovik::ipc
