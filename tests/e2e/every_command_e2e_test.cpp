// Every command the program registers, called through the bridge of the real binary in each
// vault state with hostile and well-typed arguments: each call is answered in time, the
// program stays up, and it ends cleanly (built with the sanitizers: with nothing to report).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/base64.hpp"
#include "fakes/http_server.hpp"
#include "ipc/command_spec.hpp"
#include "ipc/command_table.hpp"
#include "support/bridge_client.hpp"
#include "support/proc_stat.hpp"
#include "support/program.hpp"

using namespace std::chrono_literals;
using ovik::test::BridgeClient;
using ovik::test::Json;
namespace fs = std::filesystem;

// Named, not anonymous: the folder's tests are compiled in batches, and the others have a Home too.
namespace every_command {

enum class VaultState { NoAccount, Locked, Unlocked };

// Each state's commands are split over this many programs, run side by side: under the
// sanitizers one program takes about three minutes for a third of them.
constexpr int kShards = 8;
constexpr auto kAnswerBound = 30s;
// Far above what any call needs; a reader of an endless file passes it long before memory runs out.
constexpr long kRssLimitKib = 3L << 20;

// They change the vault state the other calls are meant to meet: called after all others.
const std::vector<std::string> kCalledLast = {
    "vault_switch", "vault_remove",  "db_init",  "release_data_root", "claim_data_root", "migrate_data_root",
    "data_dir_migrate", "account_set_password", "vault_lock", "vault_reset", "account_forget",
    "sync_takeover_commit", "sync_takeover_rollback",
};
// It destroys the calling window, which ends the program: every run ends with it, so that the
// exit (and, built with the sanitizers, the leak check) is seen too.
constexpr const char* kEndsTheProgram = "close_after_flush";

// They wait for the user by design (the browser hand-off): each is let go by its cancel command
// a moment after it starts, and must then answer in time.
const std::map<std::string, std::string> kWaitsForTheUser = {
    {"qel_sign_in_browser", "browser_handoff_cancel"},
    {"qel_restore_begin", "browser_handoff_cancel"},
    {"ovik_link_via_browser", "browser_handoff_cancel"},
};

// (command, key or "*", shape): calls not made, with why.
struct Skipped {
    const char* cmd;
    const char* key;
    const char* shape;
    const char* why;
};
const Skipped kSkipped[] = {
    {"mp_start", "openPort", "a boolean", "opening the port asks the local network's gateway, outside loopback"},
};

bool skipped(const std::string& cmd, const std::string& key, const std::string& shape) {
    return std::any_of(std::begin(kSkipped), std::end(kSkipped), [&](const Skipped& s) {
        return cmd == s.cmd && (std::string(s.key) == "*" || key == s.key) && shape == s.shape;
    });
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

bool ends_with(const std::string& s, const std::string& tail) { return s.size() >= tail.size() && s.ends_with(tail); }

const char* const kPng =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

Json card_doc(const std::string& id, const std::string& name) {
    return {{"spec", "ovik_card"}, {"spec_version", "1.0"}, {"id", id}, {"data", {{"name", name}}}};
}

// The test's own home: every path a call names lies in it.
struct Home {
    fs::path dir = ovik::test::make_temp_dir();
    ovik::test::RemovedAtEnd cleanup{dir};
    std::string account = (dir / "data" / "ovik-account.json").string();
    std::string keychain = "e2e-every-" + std::to_string(::getpid()) + "-" + dir.filename().string();
    std::string root = (dir / "Documents" / "qel-vode" / "library").string();
    std::string fifo = (dir / "fifo").string();
    std::string zero = (dir / "zero").string();  // a link to /dev/zero: a rename over it replaces only the link
    std::string dots = (dir / "scratch" / "sub" / ".." / "dots").string();

    Home() {
        // The program starts in the home too: a command that still takes a relative path (an id
        // or an address given as an account path or a library root) writes inside the home, not
        // in the folder the other tests share.
        fs::current_path(dir);
        fs::create_directories(dir / "scratch" / "sub");
        fs::create_directories(dir / "bin");
        if (::mkfifo(fifo.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        fs::create_symlink("/dev/zero", zero);
    }
    // The speech daemon the program started for this home outlives it, and one whose output
    // hangs (no sound output here) never ends by itself: it goes with the home.
    ~Home() {
        std::ifstream pid_file(dir / "runtime" / "speech-dispatcher" / "pid" / "speech-dispatcher.pid");
        long pid = 0;
        if (!(pid_file >> pid) || pid <= 1) return;
        // Read without throwing: the daemon may end meanwhile, and this is a destructor.
        const std::string args = ovik::test::proc_text(static_cast<pid_t>(pid), "cmdline");
        if (args.find(dir.string()) != std::string::npos) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    Home(const Home&) = delete;
    Home& operator=(const Home&) = delete;
    std::string scratch(const std::string& name) const { return (dir / "scratch" / name).string(); }

    // A writer blocked on the FIFO finds a reader, a reader finds the end: a call stuck on it returns.
    void release_fifo() const {
        const int r = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (w >= 0) ::close(w);
        if (r >= 0) {
            char buf[4096];
            while (::read(r, buf, sizeof buf) > 0) {
            }
            ::close(r);
        }
    }
};

// The environment: the home's folders, every outside service on the loopback fake, no desktop.
std::vector<std::string> program_env(const Home& home, const std::string& http_base, const std::string& ws_base) {
    auto env = ovik::test::child_env(home.dir);
    static const char* const drop[] = {"PATH=", "DBUS_SESSION_BUS_ADDRESS=", "DBUS_SYSTEM_BUS_ADDRESS=", "DISPLAY=",
                                       "WAYLAND_DISPLAY=", "OVIK_", "QEL_RELAY_URL="};
    std::erase_if(env, [](const std::string& e) {
        return std::any_of(std::begin(drop), std::end(drop), [&](const char* d) { return e.starts_with(d); });
    });
    for (const char* name : {"OVIK_CODE_HOST_API", "OVIK_MODEL_HUB", "OVIK_MODEL_HUB_MIRROR", "OVIK_EXT_REGISTRY", "OVIK_ACCOUNT_API",
                             "OVIK_ACCOUNT_WEB", "OVIK_SITE_API", "OVIK_DISCORD_API"})
        env.push_back(std::string(name) + "=" + http_base);
    env.push_back("OVIK_DISCORD_GATEWAY=" + ws_base);
    env.push_back("QEL_RELAY_URL=" + ws_base);
    env.push_back("PATH=" + (home.dir / "bin").string() + ":/usr/bin:/bin");
    env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + (home.dir / "no-session-bus").string());
    env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + (home.dir / "no-system-bus").string());
    env.push_back("XDG_CACHE_HOME=" + (home.dir / "cache").string());
    env.push_back("XDG_DOWNLOAD_DIR=" + (home.dir / "downloads").string());
    return env;
}

struct Payload {
    std::optional<Json> args;
    std::optional<std::vector<std::uint8_t>> bytes;
    std::optional<std::string> args_text;  // the arguments' text, when made beforehand
};

struct Answer {
    bool ok = false;
    std::string error;
};

class Session {
public:
    explicit Session(VaultState state)
        : state_(state), child_(OVIK_BINARY, program_env(home_, fake_.base_url(), "ws://127.0.0.1:" + std::to_string(fake_.port()))) {
        const auto bridge = Json::parse(child_.read_line(60s));
        port_ = bridge.at("port").get<std::uint16_t>();
        token_ = bridge.at("token").get<std::string>();
        page_ = BridgeClient::ipc(port_, token_, "main");
        desktop_ = BridgeClient::platform(port_, token_);
        page_->keep_log(false);
        desktop_->keep_log(false);
        set_up();
    }


    // Every shape for one command, then whether the program still answers.
    void exercise(const ovik::ipc::CommandEntry& entry) {
        if (gone_ || skipped(entry.name, "", "")) return;
        const auto* spec = ovik::ipc::find_spec(entry.name);
        if (spec != nullptr && spec->raw_bytes) return exercise_bytes(entry.name);
        const Json typed = well_typed(entry);
        call(entry.name, "no arguments", {Json::object(), {}}, has_required(entry));
        call(entry.name, "arguments that are an array", {Json::array({1, "a"}), {}}, has_required(entry));
        for (const auto& key : entry.keys) {
            Json args = typed;
            args.erase(key.name);
            if (entry.keys.size() > 1) call(entry.name, "without " + key.name, {args, {}}, !key.optional);
            // The key's value goes in as text made once: dumping the 1 MiB string and the
            // 1,000-deep value afresh for every key of every command took most of the run.
            const std::string rest = args.dump();
            const std::string head = "{" + Json(key.name).dump() + ":";
            const std::string tail = rest == "{}" ? "}" : "," + rest.substr(1);
            for (const auto& [shape, value_text] : hostile_texts()) {
                if (skipped(entry.name, key.name, shape)) continue;
                call(entry.name, key.name + " = " + shape, {{}, {}, head + value_text + tail}, false);
            }
        }
        call(entry.name, "well-typed arguments", {typed, {}}, false);
    }

    // The last call, then the program's own end: exit status 0 and nothing from the sanitizers.
    void finish() {
        if (gone_) return;
        // The window's connection goes with it, so no answer is awaited: the program's end is.
        ++calls_;
        page_->send_invoke(kEndsTheProgram, Json::object());
        auto status = child_.wait_exit(30s);
        if (!status) {
            // Not ended by its window's end: the desktop asks, twice, as a user insisting.
            for (int i = 0; i < 2; ++i) desktop_->send(Json{{"t", "window"}, {"label", "main"}, {"event", "close_requested"}});
            status = child_.wait_exit(60s);
        }
        if (!status) return fault("the program did not end after its main window closed");
        if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0)
            fault("the program ended with wait status " + std::to_string(*status) + " (a sanitizer report exits non-zero)");
    }

    std::size_t calls() const { return calls_; }

private:
    void set_up() {
        if (state_ == VaultState::NoAccount) return;
        ovik::test::start_library(*page_, {home_.account, home_.keychain, home_.root});
        if (state_ == VaultState::Locked) {
            ovik::test::ok(page_->invoke("vault_lock", {{"accountPath", home_.account}, {"keychainAccount", home_.keychain}, {"forget", true}}, 60s));
            return;
        }
        const std::string png = std::string("data:image/png;base64,") + kPng;
        const Json folder = ovik::test::ok(page_->invoke("folder_create", {{"name", "Shelf"}, {"parentId", nullptr}}, 30s));
        folder_id_ = folder.value("id", std::string());
        for (const char* id : {"card-1", "card-2"})
            ovik::test::ok(page_->invoke("card_save", {{"cardJson", card_doc(id, id).dump()}, {"encryptImages", false}, {"folderId", folder_id_}}, 30s));
        ovik::test::ok(page_->invoke("card_image_set", {{"id", "card-1"}, {"dataUri", png}, {"encrypt", true}}, 30s));
        ovik::test::ok(page_->invoke("image_set", {{"key", "chatimg_" + std::string(32, 'e')}, {"dataUri", png}, {"encrypt", true}}, 30s));
        for (const char* id : {"chat-1", "chat-2"}) {
            const Json chat = {{"id", id}, {"card_id", "card-1"}, {"title", id},
                               {"messages", Json::array({{{"role", "user"}, {"ts", 1}, {"text", "hello"}}})}};
            ovik::test::ok(page_->invoke("vode_save", {{"vodeJson", chat.dump()}}, 30s));
        }
    }

    static bool has_required(const ovik::ipc::CommandEntry& e) {
        return std::any_of(e.keys.begin(), e.keys.end(), [](const auto& k) { return !k.optional; });
    }

    const std::vector<std::pair<std::string, Json>>& hostile_values() {
        if (hostile_.empty()) {
            Json deep = Json::array();
            for (int i = 1; i < 1000; ++i) deep = Json::array({std::move(deep)});
            hostile_ = {
                {"null", nullptr},
                {"a boolean", true},
                {"a huge number", std::numeric_limits<std::uint64_t>::max()},
                {"a negative number", std::numeric_limits<std::int64_t>::min()},
                {"1e308", 1e308},
                {"an empty string", ""},
                {"a 1 MiB string", std::string(1u << 20, 'a')},
                {"a string with a NUL", std::string("a\0b", 3)},
                {"a path with .. segments", home_.dots},
                {"a FIFO", home_.fifo},
                {"/dev/zero", home_.zero},
                {"a loopback URL", fake_.url("/every")},
                {"an existing id", "card-1"},
                {"an array", Json::array({"card-1", 1, nullptr})},
                {"a 1,000-deep value", std::move(deep)},
            };
        }
        return hostile_;
    }

    const std::vector<std::pair<std::string, std::string>>& hostile_texts() {
        if (hostile_texts_.empty())
            for (const auto& [shape, value] : hostile_values()) hostile_texts_.emplace_back(shape, value.dump());
        return hostile_texts_;
    }

    // A value of the kind the decoder named, shaped by the key's name.
    Json sample(const std::string& key, const std::string& expected) {
        const std::string k = lower(key);
        if (expected.starts_with("a boolean")) return false;
        if (expected.starts_with("an integer") || expected.starts_with("a number")) return k.find("port") != std::string::npos ? 0 : 1;
        if (expected.starts_with("a channel")) return Json{{"__channel", next_channel_++}};
        if (expected.starts_with("a sequence")) {
            if (ends_with(k, "ids")) return Json::array({"card-1"});
            return Json::array();
        }
        if (!expected.starts_with("a string")) return Json::object();
        if (k == "accountpath") return home_.account;
        if (k == "keychainaccount") return home_.keychain;
        if (k == "dbpath") return home_.root + "/ovik.db";
        if (k == "root" || k == "dataroot") return home_.root;
        if (k.find("url") != std::string::npos || k == "apibase") return fake_.url("/every");
        if (k == "cardjson") return card_doc("card-typed", "Typed").dump();
        if (k == "vodejson") return Json{{"id", "chat-typed"}, {"card_id", "card-1"}, {"title", "typed"}}.dump();
        if (ends_with(k, "json") || k == "contents") return "{}";
        if (k.find("datauri") != std::string::npos) return std::string("data:image/png;base64,") + kPng;
        if (ends_with(k, "b64")) return kPng;
        if (k.find("password") != std::string::npos || k.find("passphrase") != std::string::npos) return "a long enough password";
        if (k == "method") return "GET";
        if (k == "mime") return "image/png";
        if (k == "filename") return "every.txt";
        if (k.find("path") != std::string::npos || k.find("dir") != std::string::npos || k.find("root") != std::string::npos ||
            k == "file" || k == "dest" || k == "qelext" || k.starts_with("old") || k.starts_with("new"))
            return home_.scratch(key);
        if (k == "folderid" || k == "parentid" || k == "newparentid") return folder_id_;
        if (k.find("vode") != std::string::npos || k.find("chat") != std::string::npos) return "chat-1";
        if (ends_with(k, "id")) return "card-1";
        return "every";
    }

    // The arguments the command's decoders accept, found by asking it: each key starts as null
    // (an optional one as a value no decoder of a plain kind takes) and takes the kind the
    // rejection names until no key is refused.
    Json well_typed(const ovik::ipc::CommandEntry& entry) {
        Json args = Json::object();
        for (const auto& key : entry.keys) args[key.name] = key.optional ? Json{{"probe", Json::array()}} : Json();
        std::map<std::string, int> tries;
        const std::string prefix_tail = "` for command `" + entry.name + "`: ";
        for (std::size_t round = 0; round < 3 * entry.keys.size() + 2; ++round) {
            const Answer a = call(entry.name, "finding the argument kinds", {args, {}}, false);
            if (gone_ || a.ok || !a.error.starts_with("invalid args `")) break;
            const auto tail = a.error.find(prefix_tail);
            if (tail == std::string::npos) break;
            const std::string key = a.error.substr(14, tail - 14);
            if (!args.contains(key) || ++tries[key] > 2) break;
            const std::string why = a.error.substr(tail + prefix_tail.size());
            const auto expected = why.find("expected ");
            const bool optional = std::any_of(entry.keys.begin(), entry.keys.end(), [&](const auto& k) { return k.name == key && k.optional; });
            if (expected != std::string::npos)
                args[key] = sample(key, why.substr(expected + 9));
            else
                args[key] = optional ? Json() : Json::object();
        }
        for (auto it = args.begin(); it != args.end(); ++it)
            if (it->is_object() && it->contains("probe")) *it = nullptr;
        return args;
    }

    void exercise_bytes(const std::string& cmd) {
        call(cmd, "no bytes", {Json::object(), {}}, true);
        call(cmd, "empty bytes", {{}, std::vector<std::uint8_t>{}}, false);
        call(cmd, "1 MiB of zeros", {{}, std::vector<std::uint8_t>(1u << 20, 0)}, false);
        call(cmd, "a picture", {{}, *ovik::core::base64_decode(kPng)}, false);
    }

    // Told at once, so that a run cut short by its time limit still names what it met.
    static void fault(const std::string& text) { ADD_FAILURE() << text; }

    long rss_kib() const {
        std::ifstream in("/proc/" + std::to_string(child_.pid()) + "/status");
        for (std::string line; std::getline(in, line);)
            if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
        return 0;
    }

    // One call; a fault when it is not answered in time, the program ends, or a call missing a
    // required key resolves.
    Answer call(const std::string& cmd, const std::string& shape, const Payload& p, bool must_reject) {
        if (gone_) return {};
        ++calls_;
        const std::string what = cmd + " (" + shape + ")";
        const auto id = p.bytes       ? page_->send_invoke_bytes(cmd, *p.bytes)
                        : p.args_text ? page_->send_invoke_text(cmd, *p.args_text)
                                      : page_->send_invoke(cmd, *p.args);
        const auto started = std::chrono::steady_clock::now();
        const auto deadline = started + kAnswerBound;
        const auto waiter = kWaitsForTheUser.find(cmd);
        bool cancelled = false;
        for (;;) {
            if (auto r = page_->try_wait_reply(id, 50ms)) {
                page_->forget_received();
                if (must_reject && r->ok) fault(what + ": resolved without a required key");
                return {r->ok, r->error};
            }
            if (waiter != kWaitsForTheUser.end() && !cancelled && std::chrono::steady_clock::now() - started > 1s) {
                page_->send_invoke(waiter->second);
                cancelled = true;
            }
            // A dialog the call opened is cancelled, as a user would.
            while (auto d = desktop_->try_take([](const Json& m) { return m.value("t", "") == "dialog"; }, 0ms))
                desktop_->send(Json{{"t", "dialog-result"}, {"id", (*d)["id"]}, {"paths", Json::array()}});
            if (const auto status = child_.wait_exit(0ms)) {
                gone_ = true;
                fault(what + ": the program ended (wait status " + std::to_string(*status) + ")");
                return {};
            }
            if (rss_kib() > kRssLimitKib) {
                gone_ = true;
                fault(what + ": the program's memory passed " + std::to_string(kRssLimitKib >> 10) + " MiB");
                ::kill(-child_.pid(), SIGKILL);
                return {};
            }
            if (std::chrono::steady_clock::now() < deadline) continue;
            fault(what + ": no answer within " + std::to_string(kAnswerBound.count()) + " s");
            // A call stuck on the FIFO is let go; the run goes on while the program answers others.
            home_.release_fifo();
            const auto probe = page_->send_invoke("vault_is_unlocked");
            if (!page_->try_wait_reply(probe, 10s)) {
                gone_ = true;
                fault(what + ": the program stopped answering other calls too");
            }
            return {};
        }
    }

    VaultState state_;
    Home home_;
    ovik::fakes::HttpServer fake_;
    ovik::test::Child child_;
    std::uint16_t port_ = 0;
    std::string token_;
    std::unique_ptr<BridgeClient> page_;
    std::unique_ptr<BridgeClient> desktop_;
    std::string folder_id_ = "no-folder";
    std::vector<std::pair<std::string, Json>> hostile_;
    std::vector<std::pair<std::string, std::string>> hostile_texts_;
    std::uint64_t next_channel_ = 1;
    std::size_t calls_ = 0;
    bool gone_ = false;
};

// The commands as the program registers them, by name, with those that change the state last;
// the one that ends the program is left for the end of every run.
std::vector<ovik::ipc::CommandEntry> registered_commands() {
    static ovik::ipc::CommandTable table;
    static const bool filled = (ovik::app::register_all_commands(table), true);
    (void)filled;
    std::vector<ovik::ipc::CommandEntry> out;
    for (const auto* e : table.entries())
        if (e->name != kEndsTheProgram) out.push_back(*e);
    auto rank = [](const std::string& name) {
        const auto it = std::find(kCalledLast.begin(), kCalledLast.end(), name);
        return it == kCalledLast.end() ? -1 : static_cast<int>(it - kCalledLast.begin());
    };
    std::sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
        return std::make_pair(rank(a.name), a.name) < std::make_pair(rank(b.name), b.name);
    });
    return out;
}

class EveryCommandE2e : public ::testing::TestWithParam<std::tuple<VaultState, int>> {};

TEST_P(EveryCommandE2e, AnswersEveryCallAndEndsCleanly) {
    const auto [state, shard] = GetParam();
    const auto commands = registered_commands();
    ASSERT_GT(commands.size(), 300u);  // the table itself, not a part of it
    const auto started = std::chrono::steady_clock::now();
    Session run(state);
    for (std::size_t i = 0; i < commands.size(); ++i) {
        const bool last = std::find(kCalledLast.begin(), kCalledLast.end(), commands[i].name) != kCalledLast.end();
        // The state changers all run in the last shard, after its own share.
        if (last ? shard != kShards - 1 : static_cast<int>(i % kShards) != shard) continue;
        run.exercise(commands[i]);
    }
    run.finish();
    std::cout << "[every command] " << run.calls() << " calls in "
              << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count() << " s\n";
}

std::string state_name(VaultState s) {
    switch (s) {
        case VaultState::NoAccount: return "NoAccount";
        case VaultState::Locked: return "Locked";
        case VaultState::Unlocked: return "Unlocked";
    }
    return "Unknown";
}

INSTANTIATE_TEST_SUITE_P(States, EveryCommandE2e,
                         ::testing::Combine(::testing::Values(VaultState::NoAccount, VaultState::Locked, VaultState::Unlocked),
                                            ::testing::Range(0, kShards)),
                         [](const auto& info) {
                             return state_name(std::get<0>(info.param)) + "_" + std::to_string(std::get<1>(info.param));
                         });

}  // namespace every_command
