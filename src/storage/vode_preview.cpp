/*
 * Works out a chat's preview and converts it to and from its stored JSON. vode_preview_build goes
 * through the messages from last to first and feeds a VodePreviewTally, which keeps the first
 * non-empty text it is shown and sums a token estimate; finish then adds the usage figures.
 * vode_preview_put stores the result under the chat's version, with empty text standing for
 * nothing to preview. vode_preview_json and vode_preview_read have to agree on the keys.
 */
#include "storage/vode_preview.hpp"

#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/json_strict.hpp"
#include "core/utf8.hpp"
#include "db/connection.hpp"

namespace ovik::storage {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kTextChars = 2000;
constexpr std::uint64_t kTokensPerPicture = 1100;

// Gives null for a missing key or a parent that is not an object, which lets callers chain
// lookups. The pointer lasts as long as `obj` is unchanged.
const Json* member(const Json& obj, const char* key) {
    if (!obj.is_object()) return nullptr;
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &*it;
}

std::string_view text_of(const Json* v) {
    if (v == nullptr || !v->is_string()) return {};
    return v->get_ref<const std::string&>();
}

// A non-negative JSON integer; anything else (fractions included) counts as absent.
std::optional<std::uint64_t> whole_number(const Json* v) {
    if (v == nullptr) return std::nullopt;
    // Tested first because is_number_integer is true for unsigned values too, and one above the
    // signed maximum would not survive the int64 read below.
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer()) {
        const auto n = v->get<std::int64_t>();
        if (n >= 0) return static_cast<std::uint64_t>(n);
    }
    return std::nullopt;
}

std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
    // Comparing with the maximum less b finds the overflow without performing it.
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

template <class J>
void write_preview(J& j, const VodePreview& p) {
    j = J::object();
    j["role"] = p.role;
    j["text"] = p.text;
    j["tokens"] = p.tokens;
    j["used"] = p.used;
    j["usedCalls"] = p.used_calls;
    j["usedMeasured"] = p.used_measured;
}

}  // namespace

void to_json(nlohmann::json& j, const VodePreview& p) { write_preview(j, p); }
void to_json(nlohmann::ordered_json& j, const VodePreview& p) { write_preview(j, p); }

std::string vode_preview_json(const VodePreview& p) {
    nlohmann::ordered_json j;
    write_preview(j, p);
    // The replace handler puts U+FFFD for invalid UTF-8, where the default one would throw.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// One missing or unfit field rejects the whole text, for example "used": -1 or 1.5. vode_previews
// then works the preview out afresh.
std::optional<VodePreview> vode_preview_read(std::string_view text) {
    const Json j = core::json_read_strict_or_discarded(text, core::JsonRepeats::LaterWins);
    if (!j.is_object()) return std::nullopt;
    const Json* role = member(j, "role");
    const Json* shown = member(j, "text");
    if (role == nullptr || !role->is_string() || shown == nullptr || !shown->is_string()) return std::nullopt;
    VodePreview p;
    p.role = role->get<std::string>();
    p.text = shown->get<std::string>();
    const std::pair<const char*, std::uint64_t*> numbers[] = {
        {"tokens", &p.tokens}, {"used", &p.used}, {"usedCalls", &p.used_calls}, {"usedMeasured", &p.used_measured}};
    for (const auto& [key, out] : numbers) {
        auto n = whole_number(member(j, key));
        if (!n) return std::nullopt;
        *out = *n;
    }
    return p;
}

// MessageReader::finish makes the same choice from raw text, so the two have to change together.
// The returned views point into `message`.
std::optional<PreviewText> vode_preview_text(const Json& message) {
    const Json* role_value = member(message, "role");
    if (role_value == nullptr || !role_value->is_string()) return std::nullopt;
    const std::string_view role = text_of(role_value);
    if (role != "assistant" && role != "user") return std::nullopt;

    std::string_view raw;
    const Json* swipes = member(message, "swipes");
    if (role == "assistant" && swipes != nullptr && swipes->is_array() && !swipes->empty()) {
        const std::uint64_t index = whole_number(member(message, "swipeIndex")).value_or(0);
        // An index past the end leaves the text empty; content is not used instead.
        if (index < swipes->size()) raw = text_of(&(*swipes)[static_cast<std::size_t>(index)]);
    } else {
        raw = text_of(member(message, "content"));
    }

    // Reasoning before the reply is not shown.
    static constexpr std::string_view kThinkEnd = "</think>";
    // The last end tag counts: "a</think>b</think> c" shows "c".
    if (auto pos = raw.rfind(kThinkEnd); pos != std::string_view::npos) raw.remove_prefix(pos + kThinkEnd.size());
    return PreviewText{role, core::trim_unicode_space(raw)};
}

// For example, "a", U+20AC and U+1F600 take 1, 3 and 4 bytes and count 1 + 1 + 2 = 4 units.
std::uint64_t vode_utf16_units(std::string_view s) {
    // Every byte but a continuation byte (10xxxxxx) starts a scalar value; a lead byte 1111xxxx
    // starts one above the BMP. Eight bytes at a time: each byte's count (0 to 2) summed in its
    // own lane, 127 words at most before a lane could overflow.
    constexpr std::uint64_t lows = 0x0101010101010101ULL, highs = lows * 0x80;
    constexpr std::uint64_t pair_mask = 0x00FF00FF00FF00FFULL;
    std::uint64_t n = 0;
    std::size_t i = 0;
#if defined(__SSE2__)
    // The same sums sixteen bytes at a time: each lane adds one for a byte that is not a
    // continuation byte and one for a lead byte 1111xxxx, so it takes 127 rounds to fill.
    const __m128i last_continuation = _mm_set1_epi8(static_cast<char>(0xBF));  // -65 as a signed byte
    const __m128i four_byte_lead = _mm_set1_epi8(static_cast<char>(0xF0));
    while (i + 16 <= s.size()) {
        __m128i lanes = _mm_setzero_si128();
        // A lane gains at most 2 a round, so 127 rounds reach 254, still within a byte.
        for (int k = 0; k < 127 && i + 16 <= s.size(); ++k, i += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
            // Continuation bytes are -128 to -65 when signed, so greater than -65 means any other
            // byte. A true comparison gives -1, and subtracting it adds one.
            lanes = _mm_sub_epi8(lanes, _mm_cmpgt_epi8(x, last_continuation));
            // SSE2 has no unsigned byte comparison; the maximum of x and 0xF0 equals x exactly
            // when x is at least 0xF0.
            lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(_mm_max_epu8(x, four_byte_lead), x));
        }
        // The sum of differences from zero adds up the lanes of each eight-byte half, and the two
        // halves are then added.
        const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
        n += static_cast<std::uint64_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
    }
#endif
    while (i + 8 <= s.size()) {
        std::uint64_t lanes = 0;
        for (int k = 0; k < 127 && i + 8 <= s.size(); ++k, i += 8) {
            std::uint64_t x;
            // Copied with memcpy because the text may start at any alignment.
            std::memcpy(&x, s.data() + i, 8);
            // The shift brings bit 6 under bit 7, so this marks bytes with the top bits 10. Bits
            // that cross from the neighbouring byte land low and are masked off.
            const std::uint64_t continuation = (x & ~(x << 1) & highs) >> 7;
            const std::uint64_t four_byte = (x & (x << 1) & (x << 2) & (x << 3) & highs) >> 7;
            lanes += (lows - continuation) + four_byte;
        }
        // Neighbouring lanes are joined into four 16-bit sums. The multiplication gathers these in
        // the top 16 bits, where the largest total, 8 * 254 = 2032, fits.
        const std::uint64_t pairs = (lanes & pair_mask) + ((lanes >> 8) & pair_mask);
        n += (pairs * 0x0001000100010001ULL) >> 48;
    }
    // The last bytes, seven at most, are counted one by one by the same rule.
    for (; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if ((c & 0xC0) != 0x80) ++n;
        if (c >= 0xF0) ++n;
    }
    return n;
}

void VodePreviewTally::add(std::string_view role, std::string_view shown, std::uint64_t file_units,
                           std::uint64_t pictures) {
    show(role, shown);
    count(vode_utf16_units(shown) + file_units, pictures);
}

void VodePreviewTally::show(std::string_view role, std::string_view shown) {
    // The first non-empty text wins and later ones are ignored, so the newest message has to be
    // offered first.
    if (shown_ || shown.empty()) return;
    shown_ = true;
    role_.assign(role);
    // Copied, since the view may point into a message or reader that is gone before finish.
    text_.assign(core::utf8_prefix(shown, kTextChars));
}

void VodePreviewTally::count(std::uint64_t units, std::uint64_t pictures) {
    // A saturating sum of non-negative terms: the order of the messages does not change it.
    if (units == 0 && pictures == 0) return;
    // Ten units and one picture give 1100 + (10 + 3) / 4 + 4 = 1107. An empty message returned
    // above, so it does not even add the 4.
    estimate_ = add_saturating(estimate_, add_saturating(pictures * kTokensPerPicture, (units + 3) / 4 + 4));
}

std::optional<VodePreview> VodePreviewTally::finish(const Json* usage) const {
    // A missing usage object, or a figure that is not a non-negative integer, counts as 0.
    auto figure = [&](const char* key) {
        return usage != nullptr && usage->is_object() ? whole_number(member(*usage, key)).value_or(0) : 0;
    };
    const std::uint64_t calls = figure("calls");
    // A text, a call or a non-zero estimate is enough for a preview; with only pictures, role and
    // text stay empty.
    if (!shown_ && calls == 0 && estimate_ == 0) return std::nullopt;

    VodePreview p;
    if (shown_) {
        p.role = role_;
        p.text = text_;
    }
    p.tokens = estimate_;
    p.used = add_saturating(figure("prompt"), figure("completion"));
    p.used_calls = calls;
    p.used_measured = figure("measuredCalls");
    return p;
}

std::optional<VodePreview> vode_preview_build(const Json& doc) {
    const Json* messages = member(doc, "messages");
    if (messages == nullptr || !messages->is_array()) return std::nullopt;

    VodePreviewTally tally;
    // Backwards, so that the tally keeps the last message that has a text.
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
        const Json& m = *it;
        auto t = vode_preview_text(m);
        if (!t) continue;
        std::uint64_t file_units = 0;
        if (const Json* files = member(m, "files"); files != nullptr && files->is_array())
            for (const Json& f : *files)
                if (const Json* ft = member(f, "text"); ft != nullptr && ft->is_string())
                    file_units += vode_utf16_units(text_of(ft));
        std::uint64_t pictures = 0;
        if (const Json* images = member(m, "images"); images != nullptr && images->is_array()) pictures = images->size();
        tally.add(t->role, t->text, file_units, pictures);
    }
    return tally.finish(member(doc, "usage"));
}

void vode_preview_put(db::Connection& conn, std::string_view vode_id, std::int64_t at,
                      const std::optional<VodePreview>& preview, const std::optional<std::optional<std::string>>& previous) {
    const std::string value = preview ? vode_preview_json(*preview) : std::string();
    // Without `previous` the row is replaced whatever it holds.
    if (!previous) {
        auto stmt = conn.cached("INSERT OR REPLACE INTO vode_preview (vode_id, at, preview) VALUES (?1, ?2, ?3)");
        stmt->bind_all(vode_id, at, value).run();
        return;
    }
    // An existing row changes only if it is for another version or still holds the text the caller
    // saw. IS is used because = with a NULL would never be true.
    auto stmt = conn.cached(
        "INSERT INTO vode_preview (vode_id, at, preview) VALUES (?1, ?2, ?3) ON CONFLICT(vode_id) DO UPDATE "
        "             SET at=excluded.at, preview=excluded.preview WHERE vode_preview.at <> excluded.at OR "
        "vode_preview.preview IS ?4");
    stmt->bind_all(vode_id, at, value, *previous).run();
}

}  // namespace ovik::storage
