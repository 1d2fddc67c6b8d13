// The real binary as the browser's native-messaging host: every refusal answers exactly its
// framed reply on standard output and nothing else anywhere; a card is stored in the inbox
// with its bytes unchanged and reaches the running instance's page, which empties the inbox.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/native_host.hpp"
#include "core/base64.hpp"
#include "support/bridge_client.hpp"
#include "support/proc_stat.hpp"
#include "support/program.hpp"

using namespace ovik;
namespace fs = std::filesystem;

namespace {

// Starts the real binary with a browser's arguments, feeds it one length-prefixed JSON message and
// collects its output, errors and wait status for exact comparison. Messages are built in layers:
// card bytes to base64, base64 into the JSON, JSON into a frame. The refusal test needs no running
// instance, since nothing may get past the host. The storing test starts one first on the same
// home and LOCALAPPDATA, then follows each card from the inbox folder through the program the host
// starts to the page that takes it.
struct HostRun {
    std::string out, err;
    int status = -1;
};

// Runs the binary with `args`, `input` on its standard input, until it ends.
HostRun run_host(const std::vector<std::string>& args, const std::string& input, const std::vector<std::string>& env) {
    ::signal(SIGPIPE, SIG_IGN);  // a refused host ends without reading its input
    // Close-on-exec keeps the parent's pipe ends out of the child, while the copies made by dup2
    // on 0, 1 and 2 stay open. A child that held the write end of its own input would never see it
    // end.
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    std::vector<char*> argv{const_cast<char*>(OVIK_BINARY)};
    // Starts at 1 because the binary's path has already taken the place of args[0]; the "qel" in
    // the test rows never reaches the child.
    for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(const_cast<char*>(args[i].c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, OVIK_BINARY, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) throw std::runtime_error("spawn");
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    std::size_t sent = 0;
    HostRun run;
    bool out_open = true, err_open = true;
    // Feeding and draining share one loop because pipes hold little: writing a large card first
    // could block both sides. The loop ends when both outputs reach end of file, which also takes
    // every process that inherited them to let go.
    while (out_open || err_open) {
        pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], sent < input.size() ? short(POLLOUT) : short(0), 0}};
        if (::poll(fds, in[1] >= 0 ? 3 : 2, 30000) <= 0) break;
        char buf[65536];
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
            const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) (i == 0 ? out_open : err_open) = false, fds[i].fd = -1;
            else (i == 0 ? run.out : run.err).append(buf, static_cast<std::size_t>(n));
        }
        // poll skips an entry with a negative descriptor, so a finished stream cannot keep waking
        // the loop with POLLHUP.
        if (!out_open) out[0] = -1;
        if (!err_open) err[0] = -1;
        // POLLERR means the child no longer reads. The write then fails, SIGPIPE being ignored,
        // and input is given up while the outputs are still drained.
        if (in[1] >= 0 && (fds[2].revents & (POLLOUT | POLLERR))) {
            const ssize_t n = ::write(in[1], input.data() + sent, input.size() - sent);
            if (n > 0) sent += static_cast<std::size_t>(n);
            if (n < 0 || sent == input.size()) ::close(in[1]), in[1] = -1;
        }
        // Empty input never asks for POLLOUT, so it is closed here, after the first poll that
        // returns.
        if (in[1] >= 0 && sent == input.size()) ::close(in[1]), in[1] = -1;
    }
    if (in[1] >= 0) ::close(in[1]);
    ::waitpid(pid, &run.status, 0);
    return run;
}

// The length is a 32-bit count of bytes, not characters, in the machine's own byte order, as
// native messaging wants. On a little-endian machine "{}" becomes 02 00 00 00 followed by the two
// braces.
std::string frame(const std::string& json) {
    const auto n = static_cast<std::uint32_t>(json.size());
    std::string f(4, '\0');
    std::memcpy(f.data(), &n, 4);
    return f + json;
}

// `data` must already be base64: dump() throws on a string that is not valid UTF-8, so raw card
// bytes cannot go in directly.
std::string message(const std::string& type, const std::string& data, const std::string& name = "hero.png") {
    return nlohmann::json{{"v", 1}, {"action", "import"}, {"card", {{"filename", name}, {"contentType", type}, {"dataBase64", data}}}}.dump();
}

std::string b64(const std::string& s) {
    return core::base64_encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

// Processes whose command line holds `arg` (the program the host started on a stored card).
std::vector<pid_t> started_on(const std::string& arg) {
    // A NUL on both sides makes only a whole argument match, not a longer path containing it. The
    // NULs are built by count because a "\0" literal would convert to an empty string.
    const std::string wanted = std::string(1, '\0') + arg + std::string(1, '\0');
    return test::processes_where([&](const std::string& cmdline) { return cmdline.find(wanted) != std::string::npos; });
}

// Waits for the started program to end (it meets the running instance and stops); one still
// there after the wait is ended, so no test leaves a program behind.
bool started_program_ended(const std::string& stored) {
    // 1000 rounds of 20 ms give the program at least 20 seconds.
    for (int i = 0; i < 1000; ++i) {
        if (started_on(stored).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (pid_t pid : started_on(stored)) ::kill(pid, SIGKILL);
    return false;
}

// The comparison is byte for byte, so key order matters: nlohmann::json sorts keys, giving "error"
// before "ok".
std::string error_reply(const std::string& text) { return frame(nlohmann::json{{"error", text}, {"ok", false}}.dump()); }

}  // namespace

TEST(NativeHostE2E, EveryRefusalAnswersItsReplyOnly) {
    const auto home = test::make_temp_dir();
    auto env = test::child_env(home);
    env.push_back("LOCALAPPDATA=" + (home / "local").string());
    const auto& senders = app::built_in_senders();
    const std::vector<std::string> chromium{"qel", senders.chromium_origin};
    const std::string png_sig = "\x89PNG\r\n\x1a\n";
    // Only these four length bytes are sent, with no body, so the refusal has to come from the
    // announced length alone.
    std::string big_len(4, '\0');
    const std::uint32_t over = 89'544'025;
    std::memcpy(big_len.data(), &over, 4);
    const struct {
        std::vector<std::string> args;
        std::string input, text;
    } cases[] = {
        {{"qel", "CHROME-EXTENSION://" + senders.chromium_origin.substr(19)}, frame(message("image/png", "")),
         "This extension is not allowed to send cards to Qel Vevu."},
        {{"qel", "/m/x.json", "{someone-else}"}, "", "This extension is not allowed to send cards to Qel Vevu."},
        {chromium, "ab", "No message was received."},
        {chromium, big_len, "The card is larger than 64 MB."},
        {chromium, frame("{}").substr(0, 5), "The message was cut short."},
        {chromium, frame(""), "The message is not valid JSON."},
        {chromium, frame(R"({"v":1.0,"action":"import"})"), "This message version is not supported; update Qel Vevu."},
        {chromium, frame(R"({"v":"1","action":"import"})"), "This message version is not supported; update Qel Vevu."},
        {chromium, frame(R"({"v":1,"action":"Import"})"), "Qel Vevu does not know that action."},
        {chromium, frame(R"({"v":1,"action":"import","card":{"filename":"a","contentType":"image/png"}})"),
         "The message has no card in it."},
        {chromium, frame(message("image/png", "aGk=\naGk=")), "The card data is not valid base64."},
        {chromium, frame(message("image/jpeg", b64("x"))), "Only an OVIK card JSON or a card PNG can be sent to Qel Vevu."},
        {chromium, frame(message("image/png", b64("GIF89a..."))), "That file is not a PNG image."},
        {chromium, frame(message("image/png", b64(png_sig + std::string(12, '\0')))), "That PNG has no character card in it."},
        {chromium, frame(message("application/json", b64("\xC3("))), "The card is not UTF-8 text."},
        {chromium, frame(message("application/json", b64("{"))), "The card is not valid JSON."},
        {chromium, frame(message("Application/JSON; charset=utf-8", b64(R"({"spec":"x"})"))), "That file is not an OVIK card."},
    };
    for (const auto& c : cases) {
        const auto run = run_host(c.args, c.input, env);
        EXPECT_EQ(run.out, error_reply(c.text)) << c.text;
        EXPECT_EQ(run.err, "") << c.text;
        // A refusal is a normal answer, so the exit code stays 0.
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << c.text;
    }
    EXPECT_FALSE(fs::exists(home / "local/vode.qel.desktop/card-inbox"));  // nothing stored
    fs::remove_all(home);
}

TEST(NativeHostE2E, CardsAreStoredAsSent) {
    const auto home = test::make_temp_dir();
    test::RemovedAtEnd cleanup{home};  // only once the running instance below has ended
    auto env = test::child_env(home);
    env.push_back("LOCALAPPDATA=" + (home / "local").string());
    const auto& senders = app::built_in_senders();
    // The program the host starts meets this running instance.
    test::Running running(home, {"LOCALAPPDATA=" + (home / "local").string()});
    auto page = test::BridgeClient::ipc(running.port, running.token, "main");
    // Two byte order marks lead the text: the host must accept them when reading the card and
    // still store all six bytes.
    const std::string json_card = "\xEF\xBB\xBF\xEF\xBB\xBF{\"spec\":\"ovik_card\",\"data\":{}}";
    std::string png_card = "\x89PNG\r\n\x1a\n";
    // The explicit lengths keep the embedded NULs. Here 4 length bytes, 4 of type, 7 of data
    // ("chara", NUL, "x") and 4 of checksum make 19. The checksums are zero, so acceptance cannot
    // depend on them.
    png_card += std::string("\0\0\0\x07tEXtchara\0x\0\0\0\0", 19);
    png_card += std::string("\0\0\0\0IEND\0\0\0\0", 12);
    // The first row has Chromium's form, an origin alone; the second has Firefox's, a manifest
    // path and then the extension id. The names show that "../" is stripped and that an empty name
    // gets a default.
    const struct {
        std::vector<std::string> args;
        std::string type, bytes, name, stored;
    } cases[] = {
        {{"qel", senders.chromium_origin}, "IMAGE/PNG; x=y", png_card, "../Hero.png", "Hero.png"},
        {{"qel", "/m/host.json", senders.firefox_id}, "application/json", json_card, "", "card.ovik.json"},
    };
    const fs::path inbox = home / "local/vode.qel.desktop/card-inbox";
    for (const auto& c : cases) {
        const auto run = run_host(c.args, frame(message(c.type, b64(c.bytes), c.name)), env);
        EXPECT_EQ(run.out, frame(R"({"ok":true})"));
        EXPECT_EQ(run.err, "");
        std::string stored;
        // The folder's name is not known here, so the card is found by the file name expected
        // inside it.
        for (const auto& folder : fs::directory_iterator(inbox))
            if (fs::exists(folder.path() / c.stored)) {
                stored = (folder.path() / c.stored).string();
                EXPECT_EQ(test::read_file(stored), c.bytes);
                EXPECT_EQ(fs::status(folder.path()).permissions(), fs::perms::owner_all);
            }
        // Fatal, because the steps below all work from this path.
        ASSERT_FALSE(stored.empty()) << c.stored;
        EXPECT_TRUE(started_program_ended(stored)) << stored;
        // The started program handed the card to the running one; once the page has its bytes,
        // the inbox lets go of it.
        page->wait_event("external-open", std::chrono::seconds(10));
        // Exactly one entry is expected, so in the second round this also shows that the first
        // card was not handed over again.
        EXPECT_EQ(test::ok(page->invoke("take_external_opens")),
                  (nlohmann::json::array({{{"kind", "file"}, {"name", c.stored}, {"data", b64(c.bytes)}}})));
        // Checked without waiting: the whole folder, not just the file, must be gone by the time
        // the page has its reply.
        EXPECT_FALSE(fs::exists(fs::path(stored).parent_path())) << stored;
    }
}
