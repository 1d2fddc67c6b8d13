#pragma once
// The running executable: its full path as text, and the file it was started from.
#include <sys/types.h>

#include <optional>
#include <string>

namespace ovik::platform {

// The target of /proc/self/exe; nothing when the system cannot name it.
std::optional<std::string> current_exe_text();

// The device and inode of the file the kernel started this program from (what /proc/self/exe
// names, even after another file took its path); nothing when the system cannot tell.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};
std::optional<FileIdentity> current_exe_identity();

}  // namespace ovik::platform
