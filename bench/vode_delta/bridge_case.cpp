/*
 * Builds one chat text, saves it through the running program and hands the same text to PlainChat,
 * then times single-message appends to both in alternation. The two timed lambdas share `count`,
 * the index of the next message, while `base` carries the hash from one delta save to the next.
 * Setup and the hash chain must therefore run strictly in order.
 */
#include "bridge_case.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <vector>

#include "core/crypto.hpp"
#include "core/sha256.hpp"
#include "plain_floor.hpp"
#include "support/program.hpp"

namespace ovik::bench {
namespace {

using namespace std::chrono_literals;
using ovik::test::Json;

// Throws on a failed reply, so a refused call ends the run and its time never enters the medians.
Json must(const ovik::test::Reply& r, const char* what) {
    if (!r.ok) throw std::runtime_error(std::string(what) + ": " + r.error);
    return r.value;
}

// Takes a copy because nth_element reorders it. An even size gives the upper middle value, and an
// empty vector is not allowed, so `rounds` must be at least 1.
double median(std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
}

}  // namespace

BridgeFigures bridge_delta_append(std::size_t bytes, int rounds, std::string (*message)(std::size_t)) {
    const std::filesystem::path home = ovik::test::make_temp_dir();
    ovik::test::RemovedAtEnd cleanup{home};
    ovik::test::Running app{home};
    auto page = ovik::test::BridgeClient::ipc(app.port, app.token, "main");
    page->keep_log(false);
    const std::string root = (home / "Documents" / "qel-vode" / "library").string();
    ovik::test::start_library(*page, {(home / "data" / "ovik-account.json").string(),
                                      "bench-vode-delta-" + std::to_string(::getpid()), root});
    const Json card = {{"spec", "ovik_card"}, {"spec_version", "1.0"}, {"id", "card"}, {"data", {{"name", "Card"}}}};
    must(page->invoke("card_save", {{"cardJson", card.dump()}, {"encryptImages", true}}, 30s), "card_save");

    const std::string head = R"({"id":"chat","card_id":"card","title":"Bench"})";
    // Drops the closing brace of `head` so that the messages array can be spliced in as its last
    // member.
    std::string text = head.substr(0, head.size() - 1) + R"(,"messages":[)";
    std::size_t count = 0;
    while (text.size() < bytes) {
        if (count) text += ',';
        text += message(count++);
    }
    text += "]}";
    must(page->invoke("vode_save", {{"vodeJson", text}}, 120s), "vode_save");
    std::string base = core::bytes_sha256_hex(core::as_bytes(text));
    PlainChat plain((home / "plain.blob").string(), text);
    text = std::string();

    auto ours = [&] {
        // A pure append: with 10 messages stored, start is 10, nothing is deleted and len is 11.
        const Json reply = must(page->invoke("vode_save_delta",
                                             {{"id", "chat"}, {"base", base}, {"head", head}, {"start", count},
                                              {"deleteCount", 0}, {"items", Json::array({message(count)})},
                                              {"len", count + 1}},
                                             60s),
                                "vode_save_delta");
        base = reply.at("hash").get<std::string>();
    };
    auto floor = [&] { plain.append(message(count)); };

    using Clock = std::chrono::steady_clock;
    std::vector<double> ours_ms, floor_ms;
    for (int i = -1; i < rounds; ++i) {  // the first turn warms both up
        const auto t0 = Clock::now();
        ours();
        const auto t1 = Clock::now();
        floor();
        const auto t2 = Clock::now();
        // Advances after both sides have appended, and before the warm-up's `continue`, since that
        // turn adds a message too.
        ++count;
        if (i < 0) continue;
        ours_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        floor_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    return {median(ours_ms), median(floor_ms)};
}

}  // namespace ovik::bench
