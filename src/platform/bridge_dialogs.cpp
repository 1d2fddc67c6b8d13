/*
 * Carries a page's file dialog request to the desktop side and its answer back. Each request is
 * stored under a number of the broker's own until answered() takes it out. Results and
 * cancellations both pass through finish(), which tells the handler about chosen paths and then
 * replies to the page; an empty path list means cancelled.
 */
#include "platform/bridge_dialogs.hpp"

#include <iostream>

#include "platform/bridge_core.hpp"

namespace ovik::platform::bridge {

void DialogBroker::set_handler(DialogHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void DialogBroker::open(Core& core, const std::shared_ptr<IpcPeer>& page, const nlohmann::json& msg) {
    auto id = msg.find("id");
    if (id == msg.end() || id->is_null()) return;  // nowhere to answer
    Pending pending{page, *id, "", false};
    auto kind = msg.find("kind");
    if (kind != msg.end() && kind->is_string()) pending.kind = kind->get<std::string>();
    // A missing or unknown kind is answered as cancelled, so the page is not left waiting.
    if (pending.kind != "open" && pending.kind != "save" && pending.kind != "folder") return finish(std::move(pending), {});
    if (auto m = msg.find("multiple"); m != msg.end() && m->is_boolean()) pending.multiple = m->get<bool>();

    std::uint64_t number = 0;
    {
        std::lock_guard lock(mutex_);
        // The page's id is not used as the key, because two pages may both send the same one.
        number = next_++;
        // Stored before the frame goes out, since the answer may arrive on another thread before
        // send_platform() returns.
        pending_.emplace(number, pending);
    }
    nlohmann::json frame{{"t", "dialog"}, {"id", number}, {"window", page->label()}, {"kind", pending.kind},
                         {"multiple", pending.multiple}};
    for (const char* key : {"title", "defaultPath"})
        if (auto v = msg.find(key); v != msg.end() && v->is_string()) frame[key] = *v;
    if (core.send_platform(Frame(dump_json(frame))) > 0) return;
    // No desktop side to ask: cancelled.
    {
        std::lock_guard lock(mutex_);
        pending_.erase(number);
    }
    finish(std::move(pending), {});
}

void DialogBroker::answered(const nlohmann::json& msg) {
    auto id = msg.find("id");
    // A negative, fractional or text id is ignored, and the request stays pending.
    if (id == msg.end() || !id->is_number_unsigned()) return;
    Pending pending;
    {
        std::lock_guard lock(mutex_);
        auto it = pending_.find(id->get<std::uint64_t>());
        if (it == pending_.end()) return;  // answered already
        pending = std::move(it->second);
        // Taken out under the lock, so of two answers to the same number only the first reaches
        // the page.
        pending_.erase(it);
    }
    std::vector<std::string> paths;
    if (auto list = msg.find("paths"); list != msg.end() && list->is_array())
        for (const auto& p : *list)
            if (p.is_string() && !p.get_ref<const std::string&>().empty()) paths.push_back(p.get<std::string>());
    // A single choice stays a single choice.
    if (!pending.multiple && paths.size() > 1) paths.resize(1);
    finish(std::move(pending), std::move(paths));
}

void DialogBroker::finish(Pending pending, std::vector<std::string> paths) {
    DialogHandler handler;
    {
        std::lock_guard lock(mutex_);
        // Copied so the handler runs without the lock and may open or answer another dialog.
        handler = handler_;
    }
    if (handler && !paths.empty()) {
        try {
            handler(pending.kind, paths);
        } catch (const std::exception& e) {
            std::cerr << "[bridge] a dialog's answer could not be recorded: " << e.what() << "\n";
            // If recording fails, the page is told the dialog was cancelled and never receives the
            // unrecorded paths.
            paths.clear();
        }
    }
    auto page = pending.page.lock();
    // The page may have closed while the dialog was open; the handler has still seen the choice.
    if (!page) return;
    const nlohmann::json frame{{"t", "dialog-result"}, {"id", pending.page_id}, {"paths", paths}};
    page->send(Frame(dump_json(frame)));
}

}  // namespace ovik::platform::bridge
