#pragma once
// A sync group of copies of one library in the test process: every device holds the same
// group key and a roster listing all of them with their real public keys, and all share one
// sync folder, each reaching it as its own folder transport.
#include <memory>
#include <vector>

#include "core/hex.hpp"
#include "core/random.hpp"
#include "sync/devices/device_keys.hpp"
#include "sync/group/group_key.hpp"
#include "sync/group/group_store.hpp"
#include "sync/group/membership.hpp"
#include "mail_device_fixture.hpp"

namespace ovik::test {

struct GroupDevices {
    TempFolder shared;
    vault::Key library = random_key();
    core::Key key{};
    std::vector<std::unique_ptr<MailDevice>> devices;

    explicit GroupDevices(std::size_t n) {
        core::random_bytes(key);
        for (std::size_t i = 0; i < n; ++i) devices.push_back(std::make_unique<MailDevice>(library, shared.path()));
        std::vector<sync::Member> roster;
        for (auto& d : devices) roster.push_back(member_of(*d));
        for (auto& d : devices) enter(*d, roster);
    }

    MailDevice& operator[](std::size_t i) { return *devices[i]; }

    static sync::Member member_of(MailDevice& d) {
        return sync::Member{d.me.id, core::hex(sync::device_public_own(d.files, d.me, d.vault)), std::nullopt, "device", 1000,
                            false, std::nullopt};
    }
    void enter(MailDevice& d, const std::vector<sync::Member>& roster) {
        sync::sync_key_save(d.vault, d.db, key);
        sync::roster_replace(d.vault, d.db, roster);
        sync::outbox_save(d.vault, d.db, {});
    }
    static std::optional<core::Key> key_of(MailDevice& d) { return sync::sync_key_load(d.vault, d.db); }
    static bool member(MailDevice& d) { return sync::device_in_group(d.vault, d.db, d.files, d.me); }
    static sync::TransportList transports(MailDevice& d) {
        return {{"folder", std::shared_ptr<sync::SyncTransport>(&d.box, [](sync::SyncTransport*) {})}};
    }
};

}  // namespace ovik::test
