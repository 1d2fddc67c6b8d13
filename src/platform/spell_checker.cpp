/*
 * Suggesting and adding both pick their dictionary through checker_language(), so a word is stored
 * under the same language whose checker later loads it. Text is UTF-8 at the interface and in the
 * word files; convert() carries it to and from the dictionary's encoding around the hunspell
 * calls. Nothing is kept in memory between calls: the word file is the only link, so an added word
 * counts from the next spell_suggest() on.
 */
#include "platform/spell_checker.hpp"

#include <hunspell.h>
#include <iconv.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "core/atomic_write.hpp"
#include "core/error.hpp"
#include "platform/paths.hpp"

namespace fs = std::filesystem;

namespace ovik::platform {
namespace {

constexpr const char* kFallback = "en_US";

// `text` from one encoding to another; nothing when it does not convert.
std::optional<std::string> convert(const std::string& text, const char* from, const char* to) {
    if (std::string_view(from) == to) return text;
    iconv_t cd = ::iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string in = text;
    // Four bytes for each input byte plus 16, so a 5-byte word gets 36. Should that not be enough,
    // iconv fails and the caller gets nothing, not a cut-off text.
    std::string out(text.size() * 4 + 16, '\0');
    char* ip = in.data();
    std::size_t il = in.size();
    char* op = out.data();
    std::size_t ol = out.size();
    const std::size_t r = ::iconv(cd, &ip, &il, &op, &ol);
    ::iconv_close(cd);
    if (r == static_cast<std::size_t>(-1)) return std::nullopt;
    // `ol` now counts the unused bytes: with 30 of 36 left, the result is 6 bytes long.
    out.resize(out.size() - ol);
    return out;
}

std::string normalised_encoding(const char* enc) {
    std::string e = enc != nullptr ? enc : "ISO8859-1";
    return e;
}

// Owns the hunspell handle. Keep it behind the unique_ptr: a copy would share the handle and
// destroy it twice.
struct Checker {
    std::string lang;
    std::string encoding;
    Hunhandle* h = nullptr;
    ~Checker() {
        if (h != nullptr) Hunspell_destroy(h);
    }
};

fs::path words_dir(const SpellOptions& o) { return o.words_dir.empty() ? app_data_dir() / "spell" : o.words_dir; }

fs::path words_file(const SpellOptions& o, const std::string& lang) { return words_dir(o) / (lang + ".dic"); }

// A file that does not exist yet reads as an empty list, which is how the first added word starts.
std::vector<std::string> read_words(const fs::path& file) {
    std::vector<std::string> out;
    std::ifstream in(file, std::ios::binary);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

bool has_dictionary(const SpellOptions& o, const std::string& lang) {
    std::error_code ec;
    return fs::is_regular_file(o.dictionaries / (lang + ".aff"), ec) &&
           fs::is_regular_file(o.dictionaries / (lang + ".dic"), ec);
}

std::string wanted_language(const SpellOptions& o) { return o.locale ? *o.locale : spell_language_from_env(); }

// The language whose dictionary opens: the wanted one, else en_US.
std::string checker_language(const SpellOptions& o) {
    const std::string lang = wanted_language(o);
    // The fallback is returned untested, so callers ask has_dictionary() again before relying on
    // it.
    return has_dictionary(o, lang) ? lang : kFallback;
}

std::unique_ptr<Checker> open_checker(const SpellOptions& o) {
    const std::string lang = checker_language(o);
    if (!has_dictionary(o, lang)) return nullptr;
    auto c = std::make_unique<Checker>();
    c->lang = lang;
    const std::string aff = (o.dictionaries / (lang + ".aff")).string();
    const std::string dic = (o.dictionaries / (lang + ".dic")).string();
    c->h = Hunspell_create(aff.c_str(), dic.c_str());
    if (c->h == nullptr) return nullptr;
    c->encoding = normalised_encoding(Hunspell_get_dic_encoding(c->h));
    // A stored word the dictionary's encoding cannot express is skipped; the others still load.
    for (const auto& w : read_words(words_file(o, lang)))
        if (auto enc = convert(w, "UTF-8", c->encoding.c_str())) Hunspell_add(c->h, enc->c_str());
    return c;
}

bool one_word(const std::string& word) {
    if (word.empty()) return false;
    // Unsigned matters here: as signed chars, the bytes of non-ASCII UTF-8 letters would be
    // negative and refused as control characters.
    for (unsigned char ch : word)
        if (ch < 0x20 || ch == 0x7f) return false;
    return true;
}

}  // namespace

std::string spell_language_from_env() {
    std::string value;
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        // A variable set to nothing counts as unset, so the next name is tried.
        if (v != nullptr && *v != '\0') {
            value = v;
            break;
        }
    }
    // Cut before the comparison below, so "C.UTF-8" becomes "C" and gives en_US; without either
    // mark the whole value stays.
    value = value.substr(0, value.find_first_of(".@"));
    if (value == "C" || value == "POSIX" || value.size() < 2) return kFallback;
    return value;
}

std::vector<std::string> spell_suggest(const SpellOptions& options, const std::string& word) {
    std::vector<std::string> out;
    const auto c = open_checker(options);
    if (!c) return out;
    const auto enc = convert(word, "UTF-8", c->encoding.c_str());
    if (!enc || Hunspell_spell(c->h, enc->c_str()) != 0) return out;
    char** list = nullptr;
    const int n = Hunspell_suggest(c->h, &list, enc->c_str());
    // The limit counts accepted suggestions, so skipped entries do not use up one of the five
    // places.
    for (int i = 0; i < n && out.size() < 5; ++i) {
        if (list[i] == nullptr || *list[i] == '\0') continue;
        if (auto utf8 = convert(list[i], c->encoding.c_str(), "UTF-8")) out.push_back(*utf8);
    }
    // Frees all `n` entries, including those the loop did not reach.
    if (list != nullptr) Hunspell_free_list(c->h, &list, n);
    return out;
}

void spell_add(const SpellOptions& options, const std::string& word) {
    if (!one_word(word)) throw Error("that is not one word");
    const std::string lang = checker_language(options);
    // Reached only when en_US is missing too; the message still names the language first wanted.
    if (!has_dictionary(options, lang)) throw Error("no spelling dictionary is installed for " + wanted_language(options));
    const fs::path file = words_file(options, lang);
    std::vector<std::string> words = read_words(file);
    for (const auto& w : words)
        if (w == word) return;
    words.push_back(word);
    std::string text;
    for (const auto& w : words) text += w + "\n";
    std::error_code ec;
    // A directory that already exists is no error here.
    fs::create_directories(file.parent_path(), ec);
    if (ec) throw_os_error(ec);
    ::chmod(file.parent_path().c_str(), 0700);
    core::write_atomic(file.string(), text, 0600);
}

}  // namespace ovik::platform
