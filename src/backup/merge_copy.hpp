#pragma once
// The merge copy: the full archive of a library being left by a sync join, written into the
// application data folder so the joined library can restore it.
#include <string>

namespace ovik::backup {

inline constexpr const char* kMergeCopyName = "sync-merge.zcbak";

// Its full path in the application data folder.
std::string merge_copy_path();

}  // namespace ovik::backup
