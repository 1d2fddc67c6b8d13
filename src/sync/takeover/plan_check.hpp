#pragma once
// The checks of a takeover plan that keep an undo from deleting a live account: each folder
// distinct and under the base, the two accounts named apart, and nothing of the new account
// existing yet.
#include <string>
#include <vector>

#include "sync/takeover/journal.hpp"

namespace ovik::sync {

inline constexpr const char* kPlanNamesTwice = "The takeover plan names one place twice, so nothing was changed.";

// "The takeover plan names one place twice, so nothing was changed." when two of its places
// coincide, an id or a path is empty or relative, a folder is not inside `base`, or an account
// file names one of the takeover's own files (the journal, the registry, the merge copy).
void plan_places_check(const Journal& plan, const std::vector<std::string>& own_files);

// "{} is in the way, so nothing was changed." for the first of aside, staging, z_account and
// z_pointer that exists.
void plan_nothing_in_the_way(const Journal& plan);

std::string in_the_way_text(const std::string& what);

// Whether anything is at the path, a dangling link included.
bool anything_at(const std::string& path);

}  // namespace ovik::sync
