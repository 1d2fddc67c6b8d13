#pragma once
// The command bodies of this folder, registered by name (the only place that knows the names).
namespace ovik::ipc {
class CommandTable;
}

namespace ovik::models {

void register_commands(ipc::CommandTable& t);
// native_fetch and its stream.
void register_fetch_commands(ipc::CommandTable& t);
// The local HTTP API's settings and its reports.
void register_local_api_commands(ipc::CommandTable& t);

}  // namespace ovik::models
