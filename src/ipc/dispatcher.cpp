#include "ipc/dispatcher.hpp"

namespace ovik::ipc {

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

void run_entry(const CommandEntry& entry, const StateRegistry& states, const Invocation& inv) {
    const CallContext ctx{entry.name, inv.payload, inv.window, states, inv.channels};
    try {
        Reply reply = entry.run(ctx);
        if (auto* bytes = std::get_if<RawBytes>(&reply))
            inv.responder->resolve_bytes(std::move(bytes->bytes));
        else
            inv.responder->resolve(std::get<OrderedJson>(reply));
    } catch (const std::exception& e) {
        inv.responder->reject(error_text(e));
    } catch (...) {
        inv.responder->reject("unknown error");
    }
}

bool Dispatcher::dispatch(Invocation inv) const {
    // No command name is shorter than 6 or longer than 27 bytes.
    if (inv.cmd.size() < 6 || inv.cmd.size() > 27) return false;
    const CommandEntry* entry = table_.find(inv.cmd);
    if (entry == nullptr) return false;
    if (entry->mode == Mode::Sync) {
        run_entry(*entry, states_, inv);
    } else {
        spawn_([entry, &states = states_, inv = std::move(inv)] { run_entry(*entry, states, inv); });
    }
    return true;
}

}  // namespace ovik::ipc
