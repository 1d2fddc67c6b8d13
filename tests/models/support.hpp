#pragma once
// Shared pieces of the model tests: the scratch folder and file helpers, and a tree listing.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "support/error_of.hpp"
#include "support/scratch_dir.hpp"

namespace ovik::test {

inline constexpr std::size_t MiB = 1024 * 1024;

// Every path below `root`, relative, "/" for folders appended.
inline std::set<std::string> tree(const fs::path& root) {
    std::set<std::string> out;
    std::error_code ec;
    if (!fs::exists(root, ec)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        out.insert(fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
    return out;
}

}  // namespace ovik::test
