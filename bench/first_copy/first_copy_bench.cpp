// The first copy of a library over the direct link: 10,000 cards (about 21.5 MB of card text)
// saved on one device, then a live session over loopback QUIC between it and a device that
// just joined, timed from the dial to both first-copy marks; two libraries in this process.
// The floor is `cp -r` of the sender's library folder plus one AES-256-GCM pass over the same
// bytes, measured in the same run. Prints "first copy of 10000 cards: X ms, cp -r + AES: Y ms,
// ratio: Z" (goal: at most 3).
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "core/random.hpp"
#include "support/temp_folder.hpp"
#include "sync/direct/direct_session.hpp"
#include "sync/direct/direct_sessions.hpp"
#include "sync/live_library_fixture.hpp"
#include "support/live_device.hpp"
#include "sync/peer/peer_session.hpp"

using namespace ovik;
namespace quic = platform::quic;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kCards = 10'000;
constexpr std::size_t kCardText = 2'100;  // bytes of description per card


std::string card_text(int i) {
    std::string text(kCardText, ' ');
    std::uint32_t x = 2'463'534'242u + static_cast<std::uint32_t>(i);
    for (auto& c : text) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>('a' + x % 26);
    }
    return text;
}

// Milliseconds from the dial to both devices marking the first copy done.
double first_copy_ms(test::LiveLibrary& a, test::LiveLibrary& b) {
    core::Runtime rt(core::RuntimeOptions{2, 2});
    double ms = 0;
    {
        bench::LiveDevice da(rt, a), db(rt, b);
        const auto start = Clock::now();
        rt.spawn("bench accept", sync::direct_accept_loop(db.ctx(rt), db.ep));
        rt.spawn("bench dial", sync::direct_dial(da.ctx(rt), da.ep,
                                                 sync::PeerAddr{db.ep->id(), {{boost::asio::ip::make_address("127.0.0.1"), db.ep->port()}}},
                                                 b.id.id));
        while (!(a.copied(b) && b.copied(a))) {
            if (Clock::now() - start > 600s) throw std::runtime_error("the first copy did not finish");
            std::this_thread::sleep_for(2ms);
        }
        ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        sync::direct_sessions_stop_all(da.tables);
        sync::direct_sessions_stop_all(db.tables);
        rt.wait(da.ep->close(500ms));
        rt.wait(db.ep->close(500ms));
        rt.shutdown();
    }
    return ms;
}

// `cp -r` of the folder as a process, then AES-256-GCM over every file's bytes.
double floor_ms(const std::filesystem::path& library) {
    test::TempFolder out;
    const auto start = Clock::now();
    const std::string cmd = "cp -r '" + library.string() + "' '" + (std::filesystem::path(out.path()) / "copy").string() + "'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cp -r failed");
    std::vector<unsigned char> key(32, 7), iv(12, 9), buf(1 << 16), sealed((1 << 16) + 32);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    std::size_t total = 0;
    for (const auto& f : std::filesystem::recursive_directory_iterator(library)) {
        if (!f.is_regular_file()) continue;
        std::ifstream in(f.path(), std::ios::binary);
        EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv.data());
        int n = 0;
        while (in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
            EVP_EncryptUpdate(ctx, sealed.data(), &n, buf.data(), static_cast<int>(in.gcount()));
            total += static_cast<std::size_t>(n);
        }
        EVP_EncryptFinal_ex(ctx, sealed.data(), &n);
    }
    EVP_CIPHER_CTX_free(ctx);
    if (total == 0) throw std::runtime_error("nothing to copy");
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    test::LiveLibrary a, b;
    sync::group_start(a.v.vault, a.db, a.state.devices, a.id, "Desk");
    for (int i = 0; i < kCards; ++i)
        a.save(test::card("copied-" + std::to_string(i), "Card " + std::to_string(i), {{"description", card_text(i)}}));
    test::live_group_join(a, b, "Laptop");

    const double ours = first_copy_ms(a, b);
    if (b.count("SELECT COUNT(*) FROM cards") != kCards) throw std::runtime_error("the copy lost cards");
    std::vector<double> floors;
    for (int i = 0; i < 3; ++i) floors.push_back(floor_ms(a.v.dir.path()));
    std::sort(floors.begin(), floors.end());
    const double base = floors[1];
    std::printf("first copy of %d cards: %.0f ms, cp -r + AES: %.0f ms, ratio: %.2f (goal <= 3)\n", kCards, ours, base,
                ours / base);
    return ours <= 3 * base ? 0 : 1;
}
