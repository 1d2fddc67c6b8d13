#include "ipc/dispatcher.hpp"

namespace ovik::ipc {

std::string not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

namespace {

void settle(Responder& responder, Reply reply) {
    if (auto* bytes = std::get_if<RawBytes>(&reply))
        responder.resolve_bytes(std::move(bytes->bytes));
    else if (auto* text = std::get_if<JsonText>(&reply))
        responder.resolve_text(std::move(text->text));
    else
        responder.resolve(std::get<OrderedJson>(reply));
}

}  // namespace

DispatchTargets runtime_targets(core::Runtime& runtime) {
    DispatchTargets t;
    t.main = [&runtime](std::function<void()> job) { runtime.post_main(std::move(job)); };
    t.blocking = [&runtime](std::function<void()> job) { runtime.post_blocking(std::move(job)); };
    t.spawn = [&runtime](core::Task<void> task) { runtime.spawn("command", std::move(task)); };
    return t;
}

Dispatcher::Dispatcher(const CommandTable& table, const StateRegistry& states, Spawn spawn)
    : table_(table), states_(states) {
    targets_.main = [](std::function<void()> job) { job(); };
    targets_.blocking = std::move(spawn);
}

void run_entry(const CommandEntry& entry, const StateRegistry& states, const Invocation& inv) {
    const CallContext ctx{entry.name, inv.payload, inv.window, states, inv.channels};
    try {
        settle(*inv.responder, entry.run(ctx));
    } catch (const std::exception& e) {
        inv.responder->reject(error_text(e));
    } catch (...) {
        inv.responder->reject("unknown error");
    }
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): entry, states: the dispatcher's table and states, which outlive the runtime's tasks
core::Task<void> run_coroutine_entry(const CommandEntry& entry, const StateRegistry& states, Invocation inv) {
    std::string failure;
    try {
        const CallContext ctx{entry.name, inv.payload, inv.window, states, inv.channels};
        auto body = entry.start(ctx);
        Reply reply = co_await std::move(body);
        settle(*inv.responder, std::move(reply));
        co_return;
    } catch (const std::exception& e) {
        failure = error_text(e);
    } catch (...) {
        failure = "unknown error";
    }
    inv.responder->reject(failure);
}

bool Dispatcher::dispatch(Invocation inv) const {
    // No command name is shorter than 6 or longer than 27 bytes.
    if (inv.cmd.size() < 6 || inv.cmd.size() > 27) return false;
    const CommandEntry* entry = table_.find(inv.cmd);
    if (entry == nullptr) return false;
    if (entry->start) {
        if (!targets_.spawn) {
            inv.responder->reject("no runtime for command " + inv.cmd);
            return true;
        }
        targets_.spawn(run_coroutine_entry(*entry, states_, std::move(inv)));
    } else if (entry->mode == Mode::Sync) {
        targets_.main([entry, &states = states_, inv = std::move(inv)] { run_entry(*entry, states, inv); });
    } else {
        targets_.blocking([entry, &states = states_, inv = std::move(inv)] { run_entry(*entry, states, inv); });
    }
    return true;
}

}  // namespace ovik::ipc
