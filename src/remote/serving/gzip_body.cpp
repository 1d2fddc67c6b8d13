/*
 * Compresses and inflates whole bodies in memory with zlib, moving output through a 32 KiB stack
 * buffer into a string. accepts_gzip reads the client's header, and its answer goes into
 * gzip_if_accepted, which runs gzip_fast off the coroutine's thread. gunzip_capped is the way back
 * and bounds its output.
 */
#include "remote/serving/gzip_body.hpp"

#include <zlib.h>

#include <algorithm>

namespace ovik::remote {

std::optional<std::string> gzip_fast(std::string_view input) {
    z_stream z{};
    // 15 window bits + 16: a gzip wrapper with zlib's default header (no name, time 0).
    if (deflateInit2(&z, 1, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
    std::string out;
    if (input.size() >= 4) out.reserve(input.size() / 4);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    char buf[32768];
    int rc = Z_OK;
    do {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        // All input is present from the start, so Z_FINISH is right on each round; the loop
        // repeats while the output buffer fills up before the stream ends.
        rc = deflate(&z, Z_FINISH);
        if (rc == Z_STREAM_ERROR) break;
        out.append(buf, sizeof buf - z.avail_out);
    } while (rc != Z_STREAM_END);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

std::optional<std::string> gunzip_capped(std::string_view input, std::size_t cap) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    std::string out;
    char buf[32768];
    int rc = Z_OK;
    // Reaching the cap is no failure: the first `cap` bytes are returned, so a result of exactly
    // that size may be cut short. A cap of 0 gives an empty string without decoding.
    while (out.size() < cap) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        // With a cap of 40000 the first round offers 32768 bytes and the second 7232.
        z.avail_out = static_cast<uInt>(std::min(sizeof buf, cap - out.size()));
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            inflateEnd(&z);
            return std::nullopt;
        }
        out.append(buf, reinterpret_cast<char*>(z.next_out) - buf);
        if (rc == Z_STREAM_END) break;
        if (z.avail_in == 0 && z.avail_out != 0) {
            // Input ended inside the stream.
            inflateEnd(&z);
            return std::nullopt;
        }
    }
    inflateEnd(&z);
    return out;
}

bool accepts_gzip(const HttpRequest& req) {
    const auto value = req.header("accept-encoding");
    if (!value) return false;
    // A byte outside TAB and printable ASCII discards the whole header, even if gzip is named in
    // it.
    for (unsigned char c : *value)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    std::string_view rest(*value);
    while (true) {
        const auto comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        // For "br, GZIP;q=0.5" the second item is cut to " GZIP", trimmed and lowercased, and
        // matches.
        item = item.substr(0, item.find(';'));
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (item.size() == 4) {
            std::string lower(item);
            for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (lower == "gzip") return true;
        }
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt outlives the runtime's tasks
core::Task<std::pair<std::string, bool>> gzip_if_accepted(core::Runtime& rt, std::string body, bool accepted) {
    if (body.size() < kGzipFrom || !accepted) co_return std::pair{std::move(body), false};
    // Shared ownership keeps the body alive for the worker and leaves it available to send
    // unchanged if packing fails. The flag returned is true only for gzipped bytes.
    auto shared = std::make_shared<std::string>(std::move(body));
    auto task = rt.run_blocking([shared] { return gzip_fast(*shared); });
    auto packed = co_await std::move(task);
    if (!packed) co_return std::pair{std::move(*shared), false};
    co_return std::pair{std::move(*packed), true};
}

}  // namespace ovik::remote
