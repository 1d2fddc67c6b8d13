#pragma once
// What the provider-fetch tests share: a channel that records what the page would receive,
// and an open vault database to keep provider settings in.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base64.hpp"
#include "core/random.hpp"
#include "db/connection.hpp"
#include "db/db.hpp"
#include "db/open.hpp"
#include "support/temp_folder.hpp"
#include "ipc/invocation.hpp"
#include "storage/settings_store.hpp"
#include "vault/vault.hpp"

namespace ovik::test {

using Json = nlohmann::json;

class RecordingChannel : public ipc::ChannelSink {
public:
    bool send(std::uint64_t, const Json& message) override {
        std::lock_guard lock(m_);
        if (refuse_from_ >= 0 && static_cast<int>(messages_.size()) >= refuse_from_) {
            ++refused_;
            return false;
        }
        messages_.push_back(message);
        texts_.push_back(message.dump());
        cv_.notify_all();
        return true;
    }
    // A message sent as JSON text: kept as the text too, byte for byte.
    bool send_text(std::uint64_t, std::string json_text) override {
        std::lock_guard lock(m_);
        if (refuse_from_ >= 0 && static_cast<int>(messages_.size()) >= refuse_from_) {
            ++refused_;
            return false;
        }
        messages_.push_back(core::json_read_strict(json_text));
        texts_.push_back(std::move(json_text));
        cv_.notify_all();
        return true;
    }

    // From the n-th message on, delivery fails as it does once the page has gone.
    void refuse_from(int n) {
        std::lock_guard lock(m_);
        refuse_from_ = n;
    }
    int refused() const {
        std::lock_guard lock(m_);
        return refused_;
    }

    std::vector<Json> messages() const {
        std::lock_guard lock(m_);
        return messages_;
    }
    // The messages as the page's frames carry them: a JSON text message as it was sent, any
    // other as its value written out.
    std::vector<std::string> texts() const {
        std::lock_guard lock(m_);
        return texts_;
    }
    // The kinds in order: "head", "data", ..., "end".
    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const auto& m : messages()) out.push_back(m.at("t").get<std::string>());
        return out;
    }
    // Every "data" chunk decoded and joined.
    std::string body() const {
        std::string out;
        for (const auto& m : messages()) {
            if (m.at("t") != "data") continue;
            const auto bytes = core::base64_decode(m.at("b64").get<std::string>());
            if (!bytes) throw std::runtime_error("data chunk is not base64");
            out.append(bytes->begin(), bytes->end());
        }
        return out;
    }
    bool wait_until(const std::function<bool(const std::vector<Json>&)>& pred,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, timeout, [&] { return pred(messages_); });
    }

    ipc::Channel channel(const std::shared_ptr<RecordingChannel>& self) { return ipc::Channel(7, self); }

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    std::vector<Json> messages_;
    std::vector<std::string> texts_;
    int refuse_from_ = -1;
    int refused_ = 0;
};

inline std::shared_ptr<RecordingChannel> recording_channel() { return std::make_shared<RecordingChannel>(); }

// An unlocked vault with its database open, for the provider settings.
struct VaultDb {
    TempFolder dir;
    vault::Vault vault;
    db::Db db;

    VaultDb() {
        vault::Key key{};
        core::random_bytes(key);
        vault.install(key);
        db.swap(db::open_database(dir / "ovik.db", vault, [] {}));
    }
    void set(const std::string& key, const std::string& value) { storage::settings_write(db, vault, key, value); }
};

// A provider list with one text provider at `base`.
inline std::string one_provider(const std::string& base, const std::string& key = "sk-test") {
    return Json::array({Json{{"id", "p1"}, {"name", "Fake"}, {"baseUrl", base}, {"apiKey", key}}}).dump();
}

}  // namespace ovik::test
