#pragma once
// Names of GGUF model files: split-model parts, the local file name of a hub file, the checks
// of a hub repository id and file path, and a hub file's download address.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ovik::models {

struct SplitName {
    std::string prefix;
    std::uint32_t part = 0;
    std::uint32_t count = 0;
};

// "{prefix}-NNNNN-of-MMMMM.gguf" (five digits each, ".gguf" in any ASCII case).
std::optional<SplitName> gguf_split_name(std::string_view file_name);

// Whether `file_name` is a part of the split model (prefix, count): same count, prefixes equal
// without regard to ASCII case.
bool is_split_sibling(std::string_view file_name, const SplitName& of);

// The file's name in the models folder: the last path segment, every character other than
// ASCII letters, digits, "-", "." and "_" replaced by "_", leading dots removed, at most 120
// characters.
std::string gguf_local_name(std::string_view repo_path);

// "owner/name", both parts of ASCII letters, digits, ".", "-", "_", not beginning or ending
// with ".".
bool hub_repo_id_valid(std::string_view repo);
// A ".gguf" path inside a repository, at most 300 bytes, relative, no backslash, no control
// character, no empty, "." or ".." segment.
bool gguf_repo_path_valid(std::string_view path);

// base + repo + "/resolve/main/" + the path with each segment percent-encoded.
std::string hub_file_url(std::string_view base, std::string_view repo, std::string_view path);

// Whether the text after the last "." (a name's leading "." not counting) is "gguf" in any
// ASCII case.
bool has_gguf_extension(std::string_view file_name);

// Unicode lower-casing of UTF-8 text (invalid input is decoded lossily first).
std::string unicode_lower(std::string_view text);

}  // namespace ovik::models
