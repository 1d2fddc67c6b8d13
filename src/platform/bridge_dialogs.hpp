#pragma once
// The headless shell's file dialogs. The page sends on /ipc
//   {"t":"dialog","id":N,"kind":"open"|"save"|"folder","multiple":false,"title":..,"defaultPath":..}
// (the last three optional); every /platform client gets
//   {"t":"dialog","id":M,"window":<label>,"kind":..,"multiple":..,"title":..,"defaultPath":..}
// and the first {"t":"dialog-result","id":M,"paths":[...]} wins. With no /platform client the
// dialog counts as cancelled. The page then gets {"t":"dialog-result","id":N,"paths":[...]}.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/file_dialogs.hpp"

namespace ovik::platform::bridge {

class Core;
class IpcPeer;

class DialogBroker {
public:
    void set_handler(DialogHandler handler);
    // Any thread.
    void open(Core& core, const std::shared_ptr<IpcPeer>& page, const nlohmann::json& msg);
    void answered(const nlohmann::json& msg);

private:
    struct Pending {
        std::weak_ptr<IpcPeer> page;
        nlohmann::json page_id;
        std::string kind;
        bool multiple = false;
    };
    void finish(Pending pending, std::vector<std::string> paths);

    std::mutex mutex_;
    DialogHandler handler_;
    std::map<std::uint64_t, Pending> pending_;
    std::uint64_t next_ = 1;
};

}  // namespace ovik::platform::bridge
