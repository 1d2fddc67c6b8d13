#include "sync/ledger/canonical_json.hpp"

#include <charconv>
#include <type_traits>

#include "core/hex.hpp"
#include "core/sha256.hpp"
#include "sync/ledger/canonical_scalars.hpp"
#include "sync/ledger/canonical_text.hpp"

namespace ovik::sync {

namespace {

// nlohmann::json keeps object members in a std::map over std::string, whose order is the
// byte order of the names (char_traits<char> compares as unsigned char): walking it in order
// is the sort the canonical form asks for.
static_assert(std::is_same_v<nlohmann::json::object_t::key_compare, std::less<>> ||
              std::is_same_v<nlohmann::json::object_t::key_compare, std::less<std::string>>);

template <class Int>
void canon_int(Int v, std::string& out) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

// The text grows in `out`; with a hash attached, every full chunk goes into the hash while it
// is still in cache and the buffer starts again, so a large document is never held whole.
struct CanonSink {
    std::string out;
    core::Sha256Stream* sha = nullptr;
    static constexpr std::size_t kChunk = 64 * 1024;
    void maybe_flush() {
        if (!sha || out.size() < kChunk) return;
        sha->update({reinterpret_cast<const std::uint8_t*>(out.data()), out.size()});
        out.clear();
    }
};

void canon_value(const nlohmann::json& value, CanonSink& sink) {
    using T = nlohmann::json::value_t;
    std::string& out = sink.out;
    switch (value.type()) {
        case T::object: {
            out.push_back('{');
            bool first = true;
            for (const auto& [name, member] : value.get_ref<const nlohmann::json::object_t&>()) {
                if (!first) out.push_back(',');
                first = false;
                canonical_string(name, out);
                out.push_back(':');
                canon_value(member, sink);
                sink.maybe_flush();
            }
            sink.out.push_back('}');
            return;
        }
        case T::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& element : value.get_ref<const nlohmann::json::array_t&>()) {
                if (!first) sink.out.push_back(',');
                first = false;
                canon_value(element, sink);
                sink.maybe_flush();
            }
            sink.out.push_back(']');
            return;
        }
        case T::string: canonical_string(value.get_ref<const std::string&>(), out); return;
        case T::boolean: out += value.get<bool>() ? "true" : "false"; return;
        case T::number_unsigned: canon_int(value.get<std::uint64_t>(), out); return;
        case T::number_integer: canon_int(value.get<std::int64_t>(), out); return;
        case T::number_float: canonical_float(value.get<double>(), out); return;
        case T::binary:  // never read from text; nothing a device could agree on
        case T::null:
        case T::discarded: out += "null"; return;
    }
}

}  // namespace

void canonical_json(const nlohmann::json& value, std::string& out) {
    CanonSink sink;
    sink.out = std::move(out);
    canon_value(value, sink);
    out = std::move(sink.out);
}

std::string canonical_json(const nlohmann::json& value) {
    std::string out;
    canonical_json(value, out);
    return out;
}

std::string content_hash(const nlohmann::json& value) {
    core::Sha256Stream sha;
    CanonSink sink;
    sink.sha = &sha;
    sink.out.reserve(CanonSink::kChunk * 2);
    canon_value(value, sink);
    sha.update({reinterpret_cast<const std::uint8_t*>(sink.out.data()), sink.out.size()});
    return sha.final_hex();
}

std::string sync_item_body_key(std::string_view kind, const nlohmann::json& body) {
    if (kind == "setting" && body.is_string()) {
        if (auto hash = content_hash_of_text(body.get_ref<const std::string&>(), core::JsonRepeats::LaterWins))
            return *std::move(hash);
    }
    return content_hash(body);
}

std::string bytes_hash(std::span<const std::uint8_t> bytes) {
    const auto digest = core::sha256(bytes);
    return core::hex(std::span(digest).first(12));
}

std::string bytes_hash(std::string_view text) {
    return bytes_hash({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace ovik::sync
