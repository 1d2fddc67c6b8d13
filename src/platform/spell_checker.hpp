#pragma once
// Spelling through hunspell. The language is the user's locale (LC_ALL, LC_MESSAGES, LANG, cut
// at "." and "@"; "C", "POSIX" or under two characters give en_US); a language without its
// .aff/.dic falls back to en_US. The user's own words live in {words_dir}/{lang}.dic, one
// UTF-8 word a line, and are added to every checker opened. A checker is opened afresh for
// every call.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ovik::platform {

struct SpellOptions {
    std::filesystem::path dictionaries = "/usr/share/hunspell";
    // Default: app_data_dir() / "spell".
    std::filesystem::path words_dir;
    // Default: read from the environment at each call.
    std::optional<std::string> locale;
};

// The language asked for by the environment (before the fallback).
std::string spell_language_from_env();

// At most 5 suggestions; empty when the word is spelled right or anything fails.
std::vector<std::string> spell_suggest(const SpellOptions& options, const std::string& word);

// Adds the word to the user's words of the checker's language. Fails with "that is not one
// word" (a line break or another control character), "no spelling dictionary is installed
// for " and the language, or the file system's text.
void spell_add(const SpellOptions& options, const std::string& word);

}  // namespace ovik::platform
