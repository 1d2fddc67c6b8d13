// Three real programs holding copies of one library, synced over one road at a time (a shared
// folder alone; the loopback relay's mailbox alone; direct links on 127.0.0.1, their addresses
// posted through the relay's mailbox; the relay's rooms refuse everyone throughout): new
// cards and chats, edits, deletions, the same card and the same chat changed on two devices
// between rounds, a program killed during a round and one killed right after an answered save,
// junk and a cut-short record in the mailbox; then rounds until nothing changes. All three
// must hold the same cards, chats, branch chats and forks; any other conflict must read alike
// wherever it is listed and be listed where its version lost; every answered save must be
// found (as the item, a branch, a conflict's copy on some device or in a sync trash), every
// item must read back, and no temporary file may be left. The run is seeded: OVIK_CONVERGE_SEED repeats one.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "fakes/account_service.hpp"
#include "fakes/record_head.hpp"
#include "fakes/relay.hpp"
#include "support/bridge_client.hpp"
#include "support/card_calls.hpp"
#include "support/private_network.hpp"
#include "support/program.hpp"

using namespace std::chrono_literals;

// Named, not unnamed: its helpers share a unity batch with the other sync tests' own.
namespace converge_e2e {

namespace fs = std::filesystem;
using ovik::test::BridgeClient;
using ovik::test::Json;
using ovik::test::ok;

enum class Way { Folder, Relay, Direct };

const std::string kEmail = "ada@example.org";
const std::string kAccountPassword = "long enough pw";
using Clock = std::chrono::steady_clock;

// One program on its own home holding a copy of the library; killed and started again at will.
struct Device {
    std::string name;
    fs::path home;
    std::vector<std::string> env;
    std::string keychain;
    bool signs_in = false;
    std::unique_ptr<ovik::test::Running> app;
    std::unique_ptr<BridgeClient> page;

    std::string root() const { return (home / "Documents" / "qel-vode" / "library").string(); }
    void start() {
        app = std::make_unique<ovik::test::Running>(home, env);
        page = BridgeClient::ipc(app->port, app->token, "main");
        ok(page->invoke("vault_unlock_password", {{"accountPath", (home / "data" / "ovik-account.json").string()},
                                                  {"keychainAccount", keychain},
                                                  {"password", ovik::test::kPassword},
                                                  {"remember", false}},
                        60s));
        ok(page->invoke("claim_data_root", {{"root", root()}, {"accountId", "default"}}));
        ok(page->invoke("db_init", {{"dbPath", root() + "/ovik.db"}, {"legacyPath", nullptr}}, 60s));
        if (signs_in) ok(page->invoke("qel_sign_in_password", {{"email", kEmail}, {"password", kAccountPassword}}, 30s));
    }
    // SIGKILL to the program's process group.
    void kill() {
        page.reset();
        app.reset();
    }
    void restart() {
        kill();
        start();
    }
    std::string device() { return ok(page->invoke("sync_status"))["device"]; }
    Json direct() { return ok(page->invoke("sync_direct_status", Json::object(), 30s)); }
    // One round as the person's Sync now makes it, after a look at the control records; a
    // round's transport failures are the road's business, not the test's.
    void round(bool poll) {
        if (poll) page->invoke("sync_poll", Json::object(), 30s);
        page->invoke("sync_now", Json::object(), 90s);
    }
};

// What a device's library holds, read item by item. A fork is listed on every device (each
// rebuilds it from the arriving branch); any other conflict only where a device met both
// versions, so those are compared for agreement where they appear, not for equality.
struct Library {
    std::map<std::string, Json> cards, chats;
    std::set<std::string> forks;          // id, kind, item, loser and the set-aside version
    std::map<std::string, Json> others;   // conflict id -> the same fields and the reason
    std::vector<std::string> unreadable;
    bool operator==(const Library& o) const { return cards == o.cards && chats == o.chats && forks == o.forks; }
    // Unchanged over a round, conflicts listed here alone included.
    bool same_as(const Library& o) const { return *this == o && others == o.others; }
};

Json parsed(const Json& v) { return v.is_string() ? Json::parse(v.get<std::string>()) : v; }

// Device ids and names to the test's own names, so that a loser reads alike everywhere.
using Names = std::map<std::string, std::string>;

Library read_library(Device& d, const Names& names) {
    Library lib;
    auto& page = *d.page;
    const auto cards = page.invoke("card_list", Json::object(), 30s);
    if (!cards.ok) lib.unreadable.push_back("card_list: " + cards.error);
    for (const auto& row : cards.value) {
        const std::string id = row.value("id", "");
        const auto r = page.invoke("card_load", {{"id", id}}, 30s);
        if (r.ok) lib.cards[id] = parsed(r.value);
        else lib.unreadable.push_back("card " + id + ": " + r.error);
    }
    const auto chats = page.invoke("vode_list_recent", {{"limit", 1'000'000}}, 30s);
    if (!chats.ok) lib.unreadable.push_back("vode_list_recent: " + chats.error);
    for (const auto& row : chats.value) {
        const std::string id = row.value("id", "");
        const auto r = page.invoke("vode_load", {{"id", id}}, 30s);
        if (r.ok && r.bytes) lib.chats[id] = Json::parse(std::string(r.bytes->begin(), r.bytes->end()), nullptr, false);
        else lib.unreadable.push_back("chat " + id + ": " + r.error);
    }
    const auto conflicts = page.invoke("sync_conflicts", Json::object(), 30s);
    if (!conflicts.ok) lib.unreadable.push_back("sync_conflicts: " + conflicts.error);
    for (const auto& c : conflicts.value) {
        // The version set aside is the same on every device; which side is "mine" is not.
        const bool mine = c.value("mine", false);
        const Json& aside = mine ? c["ours"] : c["theirs"];
        // The device that wrote the losing version (not whether this device held it).
        const std::string device = c.value("device", "");
        const auto known = names.find(device);
        const std::string loser = known != names.end() ? known->second : device;
        const Json row{{"id", c["id"]}, {"kind", c["kind"]}, {"item", c["item"]}, {"reason", c["reason"]}, {"loser", loser}, {"aside", aside}};
        if (c["reason"] == "fork") lib.forks.insert(row.dump());
        else lib.others[c.value("id", "")] = row;
    }
    return lib;
}

// The first few differences between two libraries, for a failure's message.
std::string differences(const Library& a, const Library& b) {
    std::string out;
    auto side = [&](const std::map<std::string, Json>& x, const std::map<std::string, Json>& y, const char* what) {
        std::set<std::string> ids;
        for (const auto& kv : x) ids.insert(kv.first);
        for (const auto& kv : y) ids.insert(kv.first);
        for (const auto& id : ids) {
            const auto i = x.find(id), j = y.find(id);
            if (i == x.end()) out += std::string("  ") + what + " " + id + " only on the second\n";
            else if (j == y.end()) out += std::string("  ") + what + " " + id + " only on the first\n";
            else if (i->second != j->second) out += std::string("  ") + what + " " + id + ": " + i->second.dump() + " vs " + j->second.dump() + "\n";
        }
    };
    side(a.cards, b.cards, "card");
    side(a.chats, b.chats, "chat");
    for (const auto& c : a.forks)
        if (!b.forks.count(c)) out += "  fork only on the first: " + c + "\n";
    for (const auto& c : b.forks)
        if (!a.forks.count(c)) out += "  fork only on the second: " + c + "\n";
    return out.size() > 6000 ? out.substr(0, 6000) + "...\n" : out;
}

// One answered save: the marker in its name or title finds it again.
struct Save {
    int phase;
    std::string kind, id, marker, device;
};

// Whether the body holds the marker anywhere (name, title or a message).
bool holds(const Json& body, const std::string& marker) { return body.dump().find(marker) != std::string::npos; }

std::uint32_t seed_from_env() {
    if (const char* s = std::getenv("OVIK_CONVERGE_SEED"); s != nullptr && *s != '\0') return static_cast<std::uint32_t>(std::stoul(s));
    return std::random_device{}();
}

std::string road_name(Way road) { return road == Way::Folder ? "Folder" : road == Way::Relay ? "Relay" : "Direct"; }
void PrintTo(Way road, std::ostream* os) { *os << road_name(road); }

// The scenario and its checks, the same on every road.
class Driver {
public:
    explicit Driver(Way road) : road_(road), seed_(seed_from_env()), random_(seed_) {}

    void run() {
        std::cout << "[ converge ] road " << road_name(road_) << ", seed " << seed_ << " (set OVIK_CONVERGE_SEED=" << seed_
                  << " to repeat it)" << std::endl;
        ::testing::Test::RecordProperty("seed", std::to_string(seed_));
        SCOPED_TRACE("OVIK_CONVERGE_SEED=" + std::to_string(seed_));
        const auto began = Clock::now();
        setup();
        if (::testing::Test::HasFatalFailure()) return;
        log("set up");

        phase_one();
        ASSERT_TRUE(settle("after the first saves", 60s).has_value());
        log("first phase settled");
        phase_two();
        const auto final_state = settle("after the edits, forks, deletions and kills", 120s);
        ASSERT_TRUE(final_state.has_value());
        log("second phase settled");
        for (auto& d : dev_) log(d.name + " lists " + std::to_string(ok(d.page->invoke("sync_roster")).size()) + " members");
        check(*final_state);
        std::cout << "[ converge ] road " << road_name(road_) << " took "
                  << std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - began).count() << " s" << std::endl;
    }

private:
    Way road_;
    std::uint32_t seed_;
    std::mt19937 random_;
    fs::path base_ = ovik::test::make_temp_dir();
    ovik::test::RemovedAtEnd cleanup_{base_};
    fs::path shared_ = base_ / "Shared";
    std::unique_ptr<ovik::fakes::FakeAccountService> svc_;
    std::unique_ptr<ovik::fakes::FakeRelay> relay_;
    std::array<Device, 3> dev_;
    std::vector<Save> saves_;
    std::map<std::string, int> touched_;  // kind:id -> the last phase that changed it
    std::map<std::string, int> deleted_;  // kind:id -> the phase that deleted it, while no later change came
    int phase_ = 0;
    int counter_ = 0;
    Clock::time_point t0_ = Clock::now();

    void log(const std::string& what) {
        std::cout << "[ converge ] " << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0_).count() / 1000.0
                  << " s: " << what << std::endl;
    }
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
    std::string marker() {
        char buf[32];
        std::snprintf(buf, sizeof buf, "<s%03d>", ++counter_);
        return buf;
    }
    bool polls() const { return road_ != Way::Direct; }

    void setup() {
        svc_ = std::make_unique<ovik::fakes::FakeAccountService>();
        relay_ = std::make_unique<ovik::fakes::FakeRelay>();
        svc_->add_account(kEmail, kAccountPassword);
        relay_->sync().set_token_check([s = svc_.get()](const std::string& token) { return s->access_owner(token) == kEmail; });
        // No road but the one under test: the relay's rooms refuse everyone (no live link
        // through them); only the direct road publishes an address that leads anywhere.
        relay_->sync_refuse_next(503, "busy", 1'000'000);
        std::vector<std::string> env{"OVIK_ACCOUNT_API=" + svc_->base_url(), "QEL_RELAY_URL=" + relay_->base(),
                                     std::string("OVIK_SYNC_DIRECT_ADDRS=") + (road_ == Way::Direct ? "127.0.0.1" : "192.0.2.1")};
        const std::string keychain = "e2e-converge-" + std::to_string(::getpid());
        const char* names[] = {"A", "B", "C"};
        for (int i = 0; i < 3; ++i) {
            dev_[i].name = names[i];
            dev_[i].home = base_ / names[i];
            dev_[i].env = env;
            dev_[i].keychain = keychain;
            dev_[i].signs_in = road_ != Way::Folder;
        }
        // The library is made once, then copied whole to the two other homes (each then gets
        // a device id of its own), so all three start alike before any change.
        {
            ovik::test::Running first(dev_[0].home);
            auto page = BridgeClient::ipc(first.port, first.token, "main");
            ovik::test::start_library(*page, {(dev_[0].home / "data" / "ovik-account.json").string(), keychain, dev_[0].root(), "reader",
                                              ovik::test::kPassword});
        }
        for (int i = 1; i < 3; ++i) {
            fs::create_directories(dev_[i].home);
            for (const char* part : {"data", "Documents"})
                fs::copy(dev_[0].home / part, dev_[i].home / part, fs::copy_options::recursive);
            fs::remove(dev_[i].home / "data" / "vode.qel.desktop" / "sync-device.json");
        }
        fs::create_directories(shared_);
        for (auto& d : dev_) {
            d.start();
            // Chosen before sync is turned on: the order in which a folder works today.
            if (road_ == Way::Folder) ok(d.page->invoke("sync_folder_set", {{"path", shared_.string()}}));
        }
        ok(dev_[0].page->invoke("sync_enable", {{"name", dev_[0].name}}, 30s));
        for (int i = 1; i < 3; ++i) {
            const Json pairing = ok(dev_[0].page->invoke("sync_pair_start"));
            ok(dev_[i].page->invoke("sync_pair_join", {{"payload", pairing["payload"]}, {"name", dev_[i].name}}, 30s));
            ASSERT_EQ(ok(dev_[0].page->invoke("sync_poll", Json::object(), 30s))["approved"], Json::array({dev_[i].device()}));
            ASSERT_EQ(ok(dev_[i].page->invoke("sync_poll", Json::object(), 30s))["joined"], true);
        }
        // Every device learns of the others; on the direct road each links to both others (the
        // relay's mailbox carries only what the links leave: the address records, and notes).
        const auto end = Clock::now() + 90s;
        for (;;) {
            for (auto& d : dev_) d.round(true);
            bool all = true;
            for (auto& d : dev_) all = all && ok(d.page->invoke("sync_roster")).size() == 3u;
            if (road_ == Way::Direct)
                for (auto& d : dev_) all = all && linked(d);
            else if (!all && Clock::now() > end - 85s)
                break;  // a roster short of one member: logged below, not yet a failure
            if (all) break;
            if (Clock::now() >= end) {
                for (auto& d : dev_)
                    ADD_FAILURE() << d.name << " never met both others: " << ok(d.page->invoke("sync_roster")).dump() << "\n"
                                  << d.direct().dump();
                return;
            }
            std::this_thread::sleep_for(500ms);
        }
        for (auto& d : dev_) log(d.name + " lists " + std::to_string(ok(d.page->invoke("sync_roster")).size()) + " members");
    }

    bool linked(Device& d) {
        const Json peers = d.direct()["peers"];
        int n = 0;
        for (const auto& p : peers)
            if (p.is_array() && !p.empty() && p[0] != d.device()) ++n;
        return n >= 2;
    }

    void touch(const std::string& kind, const std::string& id, bool deleted = false) {
        touched_[kind + ":" + id] = phase_;
        if (deleted) deleted_[kind + ":" + id] = phase_;
        else deleted_.erase(kind + ":" + id);
    }
    // A save sent and not yet answered, so that two devices can change an item at one moment
    // (on the direct road a save reaches the other devices at once, so "between rounds" is
    // only a moment).
    struct Sent {
        int who;
        std::int64_t call;
        Save save;
    };
    Sent send_card(int who, const std::string& id, const std::string& label) {
        const std::string m = marker();
        const Json card = {{"spec", "ovik_card"}, {"spec_version", "1.0"}, {"id", id}, {"data", {{"name", label + " " + m}}}};
        return {who, dev_[who].page->send_invoke("card_save", {{"cardJson", card.dump()}, {"encryptImages", true}}),
                {phase_, "card", id, m, dev_[who].name}};
    }
    // A chat as a device holds it now, or a new chat of one message.
    Json chat_here(int who, const std::string& id, bool fresh) {
        if (fresh)
            return {{"id", id}, {"card_id", "anchor"}, {"messages", Json::array({{{"role", "user"}, {"content", "hello " + id}, {"ts", 1}}})}};
        const auto r = dev_[who].page->invoke("vode_load", {{"id", id}}, 30s);
        EXPECT_TRUE(r.ok && r.bytes) << dev_[who].name << " vode_load " << id << ": " << r.error;
        return r.ok && r.bytes ? Json::parse(std::string(r.bytes->begin(), r.bytes->end())) : Json{{"id", id}, {"card_id", "anchor"}};
    }
    // The chat continued: one message more and a new title.
    Sent send_chat(int who, Json chat) {
        const std::string m = marker(), id = chat.value("id", "");
        chat["title"] = id + " " + m;
        chat["messages"].push_back({{"role", "assistant"}, {"content", "said on " + dev_[who].name + " " + m},
                                    {"ts", static_cast<int>(chat["messages"].size()) + 1}});
        return {who, dev_[who].page->send_invoke("vode_save", {{"vodeJson", chat.dump()}}), {phase_, "vode", id, m, dev_[who].name}};
    }
    void answered(const Sent& s) {
        const auto r = dev_[s.who].page->wait_reply(s.call, 30s);
        ASSERT_TRUE(r.ok) << dev_[s.who].name << " save of " << s.save.kind << " " << s.save.id << ": " << r.error;
        saves_.push_back(s.save);
        touch(s.save.kind, s.save.id);
    }
    void save_card(int who, const std::string& id, const std::string& label) { answered(send_card(who, id, label)); }
    void save_chat(int who, const std::string& id, bool fresh) { answered(send_chat(who, chat_here(who, id, fresh))); }
    void delete_card(int who, const std::string& id) {
        ok(dev_[who].page->invoke("card_delete", {{"id", id}, {"deleteChats", false}}, 30s));
        touch("card", id, true);
    }
    void delete_chat(int who, const std::string& id) {
        ok(dev_[who].page->invoke("vode_delete", {{"id", id}}, 30s));
        touch("vode", id, true);
    }

    void phase_one() {
        phase_ = 1;
        save_card(0, "anchor", "Anchor");
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) save_card(i, "c" + std::to_string(i) + "-" + std::to_string(j), "Card");
        for (const char* v : {"v1", "v2", "v3"}) save_chat(0, v, true);  // where the anchor card is
        for (auto& d : dev_) d.round(polls());
    }

    // The cut-short copy of a real record and a file of junk, in every box the road has.
    void spoil_mailbox() {
        const std::string stranger(32, 'e');
        if (road_ == Way::Folder) {
            for (const auto& box : fs::directory_iterator(shared_ / "qel-sync" / "box")) {
                std::optional<fs::path> real;
                for (const auto& f : fs::directory_iterator(box.path()))
                    if (f.path().extension() == ".rec") real = f.path();
                std::ofstream(box.path() / (stranger + "-1.rec"), std::ios::binary) << "RSR1 and then nothing a record holds";
                if (real) {
                    const std::string whole = ovik::test::read_file(*real);
                    std::ofstream(box.path() / (stranger + "-2.rec"), std::ios::binary) << whole.substr(0, whole.size() / 2);
                }
            }
        } else if (road_ == Way::Relay) {
            auto& box = relay_->sync();
            std::set<std::string> boxes;
            const std::string prefix = "/v1/sync/box/";
            for (const auto& r : box.requests())
                if (r.method == "POST" && r.target.rfind(prefix, 0) == 0) boxes.insert(r.target.substr(prefix.size()));
            for (const auto& b : boxes) {
                const auto frames = box.frames(b);
                box.inject(b, "RSR1 and then nothing a record holds", stranger, 1);
                if (!frames.empty()) box.inject(b, frames.back().substr(0, frames.back().size() / 2), stranger, 2);
            }
        }
    }

    void phase_two() {
        phase_ = 2;
        std::array<int, 3> order{0, 1, 2};
        std::shuffle(order.begin(), order.end(), random_);
        const int x = order[0], y = order[1], z = order[2];
        log("two devices change the same items: " + dev_[x].name + " and " + dev_[y].name + "; " + dev_[z].name + " is killed");
        // The same card and the same chats on two devices between rounds.
        {
            const Sent one = send_card(x, "c0-0", "Edited"), other = send_card(y, "c0-0", "Edited");
            answered(one);
            answered(other);
        }
        {
            Json here_x = chat_here(x, "v1", false), here_y = chat_here(y, "v1", false);
            const Sent one = send_chat(x, std::move(here_x)), other = send_chat(y, std::move(here_y));
            answered(one);
            answered(other);
        }
        save_chat(x, "v2", false);
        {
            const Sent kept = send_card(y, "c1-0", "Kept");
            const auto gone = dev_[x].page->send_invoke("card_delete", {{"id", "c1-0"}, {"deleteChats", false}});
            answered(kept);
            EXPECT_TRUE(dev_[x].page->wait_reply(gone, 30s).ok);
            touch("card", "c1-0", true);
        }
        // Plain edits, deletions and new items.
        delete_card(z, "c2-0");
        delete_chat(z, "v3");
        save_card(z, "c1-1", "Edited");
        save_card(x, "c2-1", "Edited");
        for (int i = 0; i < 3; ++i) save_card(i, "n" + std::to_string(i), "New");
        if (::testing::Test::HasFatalFailure()) return;
        spoil_mailbox();

        // Killed right after an answered save.
        save_card(z, "kz", "Saved then killed");
        dev_[z].kill();
        for (int i : {x, y}) dev_[i].round(polls());
        dev_[z].start();

        // Killed during a round.
        const int w = pick(3);
        dev_[w].page->send_invoke("sync_now", Json::object());
        const int pause = std::uniform_int_distribution<int>(20, 600)(random_);
        std::this_thread::sleep_for(std::chrono::milliseconds(pause));
        log(dev_[w].name + " killed " + std::to_string(pause) + " ms into a round");
        dev_[w].kill();
        for (auto& d : dev_)
            if (d.page) d.round(polls());
        dev_[w].start();
    }

    // Rounds on all three until their libraries agree and one more round changes nothing.
    std::optional<std::array<Library, 3>> settle(const std::string& when, std::chrono::seconds limit) {
        const auto end = Clock::now() + limit;
        std::optional<std::array<Library, 3>> previous;
        std::array<Library, 3> now;
        int rounds = 0;
        Names names;
        for (auto& d : dev_) names[d.device()] = names[d.name] = d.name;
        while (Clock::now() < end) {
            for (auto& d : dev_) d.round(polls());
            ++rounds;
            if (road_ == Way::Direct) std::this_thread::sleep_for(500ms);
            for (int i = 0; i < 3; ++i) now[i] = read_library(dev_[i], names);
            const bool same = now[0] == now[1] && now[1] == now[2];
            auto unchanged = [&] {
                for (int i = 0; i < 3; ++i)
                    if (!(*previous)[i].same_as(now[i])) return false;
                return true;
            };
            if (same && previous && unchanged()) {
                log(when + ": " + std::to_string(rounds) + " rounds");
                return now;
            }
            previous.reset();
            if (same) previous = now;
        }
        ADD_FAILURE() << "no agreement " << when << " within " << limit.count() << " s (" << rounds << " rounds)\nA against B:\n"
                      << differences(now[0], now[1]) << "A against C:\n" << differences(now[0], now[2]);
        return std::nullopt;
    }

    void check(const std::array<Library, 3>& libs) {
        const Library& lib = libs[0];
        for (int i = 0; i < 3; ++i) EXPECT_EQ(libs[i].unreadable, std::vector<std::string>{}) << dev_[i].name;

        // Every device's sync trash, for the saves that a merge or a deletion set aside.
        std::vector<Json> trash;
        for (auto& d : dev_)
            for (const auto& t : ok(d.page->invoke("sync_trash", Json::object(), 30s))) trash.push_back(t);
        // A conflict other than a fork reads alike wherever it is listed, and the device whose
        // version lost lists it (that version lives only in its conflict row).
        std::map<std::string, Json> others;
        for (int i = 0; i < 3; ++i)
            for (const auto& [id, row] : libs[i].others) {
                const auto [at, fresh] = others.emplace(id, row);
                EXPECT_TRUE(fresh || at->second == row) << "conflict " << id << " differs: " << at->second.dump() << " vs " << row.dump()
                                                        << " on " << dev_[i].name;
            }
        for (const auto& [id, row] : others) {
            const std::string loser = row.value("loser", "");
            const auto holder = std::find_if(dev_.begin(), dev_.end(), [&](const Device& d) { return d.name == loser; });
            EXPECT_TRUE(holder != dev_.end() && libs[holder - dev_.begin()].others.count(id) == 1)
                << "conflict " << row.dump() << " is not listed on the device whose version lost";
        }
        std::vector<Json> conflicts;
        for (const auto& c : lib.forks) conflicts.push_back(Json::parse(c));
        for (const auto& [id, row] : others) conflicts.push_back(row);

        for (const Save& s : saves_) {
            const std::string key = s.kind + ":" + s.id;
            if (touched_[key] != s.phase) continue;  // a later change, made where this one had arrived, replaced it
            bool found = false;
            const auto& items = s.kind == "card" ? lib.cards : lib.chats;
            for (const auto& [id, body] : items)
                if ((id == s.id || id.rfind(s.id + "~", 0) == 0) && holds(body, s.marker)) found = true;
            for (const auto& c : conflicts)
                if (c["kind"] == s.kind && c["item"] == s.id && holds(c["aside"], s.marker)) found = true;
            for (const auto& t : trash)
                if (t["kind"] == s.kind && t["id"] == s.id && holds(t["label"], s.marker)) found = true;
            EXPECT_TRUE(found) << "the answered save " << s.marker << " of " << key << " on " << s.device << " is lost";
        }
        for (const auto& [key, phase] : deleted_) {
            const std::string id = key.substr(key.find(':') + 1);
            // Deleted and changed nowhere else meanwhile: gone everywhere.
            const bool edited = std::any_of(saves_.begin(), saves_.end(), [&](const Save& s) { return s.phase == phase && s.kind + ":" + s.id == key; });
            if (!edited) {
                EXPECT_EQ((key.starts_with("card:") ? lib.cards : lib.chats).count(id), 0u) << key << " came back";
            }
        }

        // The fork, the edit conflict and the deletion met by an edit, each listed somewhere.
        auto listed = [&](const std::string& item, const std::string& reason) {
            return std::any_of(conflicts.begin(), conflicts.end(), [&](const Json& c) { return c["item"] == item && c["reason"] == reason; });
        };
        // On the direct road the two changes of a pair may still meet one after the other.
        if (road_ != Way::Direct) {
            EXPECT_TRUE(listed("v1", "fork"));
            EXPECT_TRUE(listed("c0-0", "edit"));
            EXPECT_TRUE(listed("c1-0", "deleted"));
            EXPECT_TRUE(std::any_of(lib.chats.begin(), lib.chats.end(), [](const auto& c) { return c.first.starts_with("v1~"); }))
                << "no branch of the forked chat";
        }

        // The programs still run, so a write may be in flight: only a temporary that stays is left.
        for (auto& d : dev_) EXPECT_EQ(ovik::test::temporaries_left(d.home), std::vector<std::string>{}) << d.name;
        EXPECT_EQ(ovik::test::temporaries_left(shared_), std::vector<std::string>{});
    }
};

class Road : public ::testing::TestWithParam<Way> {};

}  // namespace converge_e2e

using converge_e2e::Road;

TEST_P(Road, Converges) {
    ovik::test::private_network();  // a member's rounds look for a router: none beyond loopback
    converge_e2e::Driver(GetParam()).run();
}

INSTANTIATE_TEST_SUITE_P(SyncConverge, Road,
                         ::testing::Values(converge_e2e::Way::Folder, converge_e2e::Way::Relay, converge_e2e::Way::Direct),
                         [](const auto& info) { return converge_e2e::road_name(info.param); });
