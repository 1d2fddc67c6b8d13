/*
 * Parses and writes the small JSON records that carry wrapped data keys and recovery phrases. On
 * reading, a SAX pass collects the record's defined top-level members into a map of tagged values,
 * and a typed layer then moves them into the struct; one refused member makes the whole record
 * unreadable. On writing, a struct becomes an ordered list of keys with already encoded values,
 * which one routine lays out compact or indented. Both account writers check the path before they
 * replace anything. The base64 helpers at the end differ in how they report bad text: one returns
 * nothing, the other throws a description.
 */
#include "vault/account_file.hpp"

#include <algorithm>
#include <map>

#include <nlohmann/json.hpp>

#include "core/atomic_write.hpp"
#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/file_read.hpp"
#include "core/json_escape.hpp"
#include "core/path_facts.hpp"
#include "core/utf8.hpp"

namespace ovik::vault {
namespace {

using Json = nlohmann::json;

// One top-level member's value as read; nested values only count as "compound".
struct Value {
    // The parser reports 5 as Unsigned, -5 as Signed and 5.0 as Float. Keeping them apart lets a
    // whole-number field refuse the last two.
    enum Kind { Null, Bool, Unsigned, Signed, Float, String, Compound } kind = Null;
    bool flag = false;
    // Filled only for Unsigned, as `flag` is only for Bool; the other kinds leave both at their
    // defaults, so check `kind` first.
    std::uint64_t number = 0;
    std::string text;
};

// Reads the top-level members of one JSON object whose names are in `defined`. Fails on a
// defined name given twice; other names are skipped with whatever they hold.
class TopLevelReader : public nlohmann::json_sax<Json> {
public:
    // Copies the views, not the characters, so the names must outlive the reader. The callers pass
    // string literals.
    explicit TopLevelReader(std::initializer_list<std::string_view> defined) : defined_(defined) {}

    // The transparent comparator lets Fields look up a string_view without building a std::string.
    std::map<std::string, Value, std::less<>> fields;

    bool null() override { return value({Value::Null}); }
    bool boolean(bool b) override { return value({Value::Bool, b}); }
    // The negative value itself is dropped: no record has a signed field, so the kind alone is
    // enough to refuse it.
    bool number_integer(number_integer_t) override { return value({Value::Signed}); }
    bool number_unsigned(number_unsigned_t n) override { return value({Value::Unsigned, false, n}); }
    bool number_float(number_float_t, const string_t&) override { return value({Value::Float}); }
    bool string(string_t& s) override {
        Value v{Value::String};
        // Text inside nested values is not kept, since those members only count as Compound.
        if (depth_ == 1) v.text = std::move(s);
        return value(std::move(v));
    }
    // JSON text has no binary values; false would stop the parse.
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override {
        // The outermost object belongs to no key, so it is not recorded. A nested one is recorded
        // under its key before the depth grows, because value() ignores whatever comes deeper: in
        // {"a":{"b":1}} the member "a" is Compound and "b" leaves no trace.
        if (depth_ == 0) {
            top_object_ = true;
        } else if (!value({Value::Compound})) {
            return false;
        }
        ++depth_;
        return true;
    }
    bool key(string_t& k) override {
        // Names inside nested objects are passed over, so an inner "version" neither fills nor
        // duplicates the record's own.
        if (depth_ == 1) key_ = std::move(k);
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        // Unlike an object, an array cannot be the record itself, so one at depth 0 ends the
        // parse.
        if (depth_ == 0 || !value({Value::Compound})) return false;
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    // Returning false makes sax_parse report failure instead of throwing.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    bool top_object() const { return top_object_; }

private:
    // Takes each value the parser meets; false stops the parse. Only values at depth 1 under a
    // defined name are stored, and the rest are accepted and dropped.
    bool value(Value v) {
        if (depth_ == 0) return false;  // the record is not an object
        if (depth_ > 1) return true;
        if (std::find(defined_.begin(), defined_.end(), key_) == defined_.end()) return true;
        // emplace does not overwrite, and reports false for a name already present. So
        // {"v":1,"v":2} fails at the second "v", while an undefined name may repeat.
        return fields.emplace(key_, std::move(v)).second;
    }

    std::vector<std::string_view> defined_;
    // 0 outside the record, 1 among its own members, 2 or more inside a nested value.
    int depth_ = 0;
    bool top_object_ = false;
    std::string key_;
};

bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The fields of the record in `bytes`, or nothing when it is not one object of unique
// defined keys. A byte-order mark, like anything else before the brace, makes it unreadable.
std::optional<std::map<std::string, Value, std::less<>>> read_members(std::string_view bytes,
                                                                      std::initializer_list<std::string_view> defined) {
    // The parser would skip a UTF-8 byte-order mark by itself, so the first character has to be
    // checked before it runs.
    auto first = std::find_if_not(bytes.begin(), bytes.end(), json_space);
    if (first == bytes.end() || *first != '{') return std::nullopt;
    TopLevelReader reader(defined);
    bool ok = false;
    try {
        // The last two arguments are strict, which refuses anything but white space after the
        // closing brace, and ignore_comments, which stays off so that comments are errors.
        ok = Json::sax_parse(bytes, &reader, Json::input_format_t::json, true, false);
    } catch (const std::exception&) {
        ok = false;
    }
    if (!ok || !reader.top_object()) return std::nullopt;
    return std::move(reader.fields);
}

// Typed access to the members; each returns false when the member breaks its rule.
class Fields {
public:
    // Holds a reference, so the map must outlive this object. The text readers move strings out of
    // it, so each key is meant to be read once.
    explicit Fields(std::map<std::string, Value, std::less<>>& m) : m_(m) {}

    bool text(std::string_view k, std::string& out) {
        auto it = m_.find(k);
        if (it == m_.end() || it->second.kind != Value::String) return false;
        out = std::move(it->second.text);
        return true;
    }
    template <class T>
    bool whole(std::string_view k, T& out) {
        auto it = m_.find(k);
        if (it == m_.end()) return false;
        return whole_of(it->second, out);
    }
    // Absent keeps `out` (the default).
    template <class T>
    bool whole_or_default(std::string_view k, T& out) {
        // Only a missing key keeps the default. An explicit null is of kind Null, which whole_of
        // refuses.
        auto it = m_.find(k);
        return it == m_.end() || whole_of(it->second, out);
    }
    bool text_or_null(std::string_view k, std::optional<std::string>& out) {
        auto it = m_.find(k);
        // A missing key and a null mean the same here: `out` stays as it was, which is empty in a
        // fresh struct.
        if (it == m_.end() || it->second.kind == Value::Null) return true;
        if (it->second.kind != Value::String) return false;
        out = std::move(it->second.text);
        return true;
    }
    bool u32_or_null(std::string_view k, std::optional<std::uint32_t>& out) {
        auto it = m_.find(k);
        if (it == m_.end() || it->second.kind == Value::Null) return true;
        // Read into a local first, so a refused value leaves `out` untouched.
        std::uint32_t v = 0;
        if (!whole_of(it->second, v)) return false;
        out = v;
        return true;
    }
    bool flag_or_default(std::string_view k, bool& out) {
        auto it = m_.find(k);
        if (it == m_.end()) return true;
        if (it->second.kind != Value::Bool) return false;
        out = it->second.flag;
        return true;
    }

private:
    template <class T>
    static bool whole_of(const Value& v, T& out) {
        // The range check comes before the cast: 300 for an 8-bit version is refused, where the
        // cast alone would turn it into 44.
        if (v.kind != Value::Unsigned || v.number > std::numeric_limits<T>::max()) return false;
        out = static_cast<T>(v.number);
        return true;
    }
    std::map<std::string, Value, std::less<>>& m_;
};

void put_string(std::string& out, std::string_view s) { core::json_quote_append(out, s); }

// Members in order as (key, already-written value).
using Members = std::vector<std::pair<const char*, std::string>>;

std::string str(std::string_view s) {
    std::string out;
    put_string(out, s);
    return out;
}
std::string num(std::uint64_t n) { return std::to_string(n); }
// The bare word null marks an absent value; a string holding those letters comes out of str() in
// quotes, so the two stay distinct.
std::string opt_str(const std::optional<std::string>& s) { return s ? str(*s) : "null"; }
std::string opt_num(const std::optional<std::uint32_t>& n) { return n ? num(*n) : "null"; }

// Values are inserted as they are, so each must already be valid JSON; only keys are quoted here.
// One member "v" of 1 gives {"v":1} in the compact form.
std::string layout(const Members& members, bool pretty) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : members) {
        if (!first) out += ',';
        first = false;
        if (pretty) out += "\n  ";
        put_string(out, key);
        out += pretty ? ": " : ":";
        out += value;
    }
    if (pretty) out += "\n";
    out += "}";
    return out;
}

// This list sets the key order in the file. Each name must also stand in the list in
// account_file_parse, or the reader would skip it. Absent recovery fields are written as null,
// which reads back as absent.
Members account_members(const AccountFile& f) {
    return {
        {"version", num(f.version)},
        {"username", str(f.username)},
        {"kdf", str(f.kdf)},
        {"m_cost", num(f.m_cost)},
        {"t_cost", num(f.t_cost)},
        {"p_cost", num(f.p_cost)},
        {"salt_b64", str(f.salt_b64)},
        {"wrapped_dek_b64", str(f.wrapped_dek_b64)},
        {"ovik_salt_b64", opt_str(f.ovik_salt_b64)},
        {"ovik_wrapped_dek_b64", opt_str(f.ovik_wrapped_dek_b64)},
        {"ovik_m_cost", opt_num(f.ovik_m_cost)},
        {"ovik_t_cost", opt_num(f.ovik_t_cost)},
        {"ovik_p_cost", opt_num(f.ovik_p_cost)},
        {"biometric", f.biometric ? "true" : "false"},
    };
}

// The padding sign is left out because the caller judges it by position.
bool b64_symbol(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::optional<AccountFile> account_file_parse(std::string_view bytes) {
    // A name read below but missing from this list would look absent, and its duplicates would go
    // unnoticed.
    auto members = read_members(bytes, {"version", "username", "kdf", "m_cost", "t_cost", "p_cost", "salt_b64",
                                        "wrapped_dek_b64", "ovik_salt_b64", "ovik_wrapped_dek_b64", "ovik_m_cost",
                                        "ovik_t_cost", "ovik_p_cost", "biometric"});
    if (!members) return std::nullopt;
    Fields f(*members);
    AccountFile out;
    // The chain stops at the first refused member, and the partly filled struct is then discarded.
    // The password wrap's fields are required; the recovery fields and the biometric flag may be
    // missing.
    const bool ok = f.whole("version", out.version) && f.text("username", out.username) && f.text("kdf", out.kdf) &&
                    f.whole("m_cost", out.m_cost) && f.whole("t_cost", out.t_cost) && f.whole("p_cost", out.p_cost) &&
                    f.text("salt_b64", out.salt_b64) && f.text("wrapped_dek_b64", out.wrapped_dek_b64) &&
                    f.text_or_null("ovik_salt_b64", out.ovik_salt_b64) &&
                    f.text_or_null("ovik_wrapped_dek_b64", out.ovik_wrapped_dek_b64) &&
                    f.u32_or_null("ovik_m_cost", out.ovik_m_cost) && f.u32_or_null("ovik_t_cost", out.ovik_t_cost) &&
                    f.u32_or_null("ovik_p_cost", out.ovik_p_cost) && f.flag_or_default("biometric", out.biometric);
    if (!ok) return std::nullopt;
    return out;
}

std::optional<OvikRecoveryBlob> recovery_blob_decode(std::string_view json) {
    auto members = read_members(json, {"v", "salt_b64", "wrapped_dek_b64", "m_cost", "t_cost", "p_cost"});
    if (!members) return std::nullopt;
    Fields f(*members);
    OvikRecoveryBlob out;
    const bool ok = f.whole("v", out.v) && f.text("salt_b64", out.salt_b64) &&
                    f.text("wrapped_dek_b64", out.wrapped_dek_b64) && f.whole("m_cost", out.m_cost) &&
                    f.whole("t_cost", out.t_cost) && f.whole("p_cost", out.p_cost);
    if (!ok) return std::nullopt;
    return out;
}

std::optional<RecoveryFile> legacy_recovery_read(std::string_view bytes) {
    // Here the three costs may be missing and then keep the struct's defaults of 19456, 2 and 1;
    // the other five members are required.
    auto members = read_members(
        bytes, {"version", "kdf", "m_cost", "t_cost", "p_cost", "salt_b64", "nonce_b64", "wrapped_dek_b64"});
    if (!members) return std::nullopt;
    Fields f(*members);
    RecoveryFile out;
    const bool ok = f.whole("version", out.version) && f.text("kdf", out.kdf) &&
                    f.whole_or_default("m_cost", out.m_cost) && f.whole_or_default("t_cost", out.t_cost) &&
                    f.whole_or_default("p_cost", out.p_cost) && f.text("salt_b64", out.salt_b64) &&
                    f.text("nonce_b64", out.nonce_b64) && f.text("wrapped_dek_b64", out.wrapped_dek_b64);
    if (!ok) return std::nullopt;
    return out;
}

std::optional<RecoveryFileV2> recovery_v2_read(std::string_view bytes) {
    auto members = read_members(bytes, {"v", "phrase"});
    if (!members) return std::nullopt;
    Fields f(*members);
    RecoveryFileV2 out;
    // A well-formed record with another number in "v" is refused too.
    if (!f.whole("v", out.v) || !f.text("phrase", out.phrase) || out.v != 2) return std::nullopt;
    return out;
}

std::string account_file_compact(const AccountFile& file) { return layout(account_members(file), false); }
std::string account_file_pretty(const AccountFile& file) { return layout(account_members(file), true); }

std::string recovery_blob_encode(const OvikRecoveryBlob& b) {
    // recovery_blob_decode requires all six of these keys.
    return layout({{"v", num(b.v)},
                   {"salt_b64", str(b.salt_b64)},
                   {"wrapped_dek_b64", str(b.wrapped_dek_b64)},
                   {"m_cost", num(b.m_cost)},
                   {"t_cost", num(b.t_cost)},
                   {"p_cost", num(b.p_cost)}},
                  false);
}

std::optional<AccountFile> account_file_read(const std::string& path) {
    if (!core::absolute_path(path)) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    if (core::read_small_file_errno(path, bytes, kAccountFileMaxBytes) != 0) return std::nullopt;
    return account_file_parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool account_file_name(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "ovik-account.json") return true;
    // The size test is strict so that the id has at least one character: "ovik-account-.json" has
    // exactly 13 + 5 = 18 and is refused, "ovik-account-7.json" has 19. The forbidden set is given
    // its length of 3 because it contains a NUL, which would otherwise end it early.
    constexpr std::string_view head = "ovik-account-", tail = ".json";
    return name.size() > head.size() + tail.size() && name.starts_with(head) && name.ends_with(tail) &&
           name.find_first_of(std::string_view("\\:\0", 3)) == std::string_view::npos;
}

namespace {

// The page names the account file: no file under another name is replaced by one.
void writable_account_path(const std::string& path) {
    // Both writers call this before they touch the disk, so a refused path changes nothing.
    if (!core::absolute_path(path)) throw Error(std::string(core::kNotAbsolute));
    if (!account_file_name(path)) throw Error(std::string(kNotAnAccountFile));
}

}  // namespace

void account_file_write(const std::string& path, const AccountFile& file) {
    writable_account_path(path);
    core::write_atomic(path, account_file_compact(file), 0600);
}

void account_file_write_pretty(const std::string& path, const AccountFile& file) {
    writable_account_path(path);
    core::write_atomic(path, account_file_pretty(file), 0600);
}

std::optional<std::vector<std::uint8_t>> recovery_file_decode(std::string_view text) {
    // Checked first so that the trimming works on valid UTF-8 only.
    if (!core::valid_utf8(text)) return std::nullopt;
    return core::base64_decode(core::trim_unicode_space(text));
}

std::vector<std::uint8_t> base64_decode_or_throw(std::string_view text) {
    // The decoder alone decides what is valid; the code below runs only after a refusal, to choose
    // the message.
    if (auto bytes = core::base64_decode(text)) return std::move(*bytes);
    // Describe the first fault the way a strict decoder reports it.
    std::size_t data_end = text.size();
    while (data_end > 0 && text[data_end - 1] == '=') --data_end;
    // Before data_end only alphabet symbols may stand. In "QQ=A" data_end is 4, so the early sign
    // gives "Invalid symbol 61, offset 2."
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i < data_end ? !b64_symbol(c) : c != '=')
            throw Error("Invalid symbol " + std::to_string(static_cast<unsigned char>(c)) + ", offset " +
                        std::to_string(i) + ".");
    }
    const std::size_t padding = text.size() - data_end;
    // One symbol over a multiple of four cannot form a byte, so "Q" is a length fault. "QUI"
    // merely lacks its padding, and "QQ=" has some but too little, which is again reported as a
    // length fault.
    if (text.size() % 4 != 0 || data_end % 4 == 1) {
        if (padding == 0 && data_end % 4 != 1) throw Error("Invalid padding");
        throw Error("Invalid input length.");
    }
    if (padding > 2 || (data_end % 4 == 0 && padding != 0)) throw Error("Invalid padding");
    // Symbols and length are right by now, so the fault is put on the last symbol's spare bits. In
    // "QR==" the low four bits of R lie outside the single byte and are not zero, giving "Invalid
    // last symbol 82, offset 1."
    throw Error("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[data_end - 1])) + ", offset " +
                std::to_string(data_end - 1) + ".");
}

}  // namespace ovik::vault
