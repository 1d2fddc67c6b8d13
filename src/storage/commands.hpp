#pragma once
// The command bodies of this folder, registered by name (the only place that knows the names).
namespace ovik::ipc {
class CommandTable;
}

namespace ovik::storage {

void register_commands(ipc::CommandTable& t);
// The chat (vode) bodies.
void register_vode_commands(ipc::CommandTable& t);
// The worldbook, story and forge session bodies.
void register_lore_commands(ipc::CommandTable& t);
// Exports, the reads and writes of page-named paths, the review folder and fix codes.
void register_file_commands(ipc::CommandTable& t);

}  // namespace ovik::storage
