/*
 * Places the merge copy's fixed file name in the platform's application data folder.
 */
#include "backup/merge_copy.hpp"

#include "platform/paths.hpp"

namespace ovik::backup {

std::string merge_copy_path() { return (platform::app_data_dir() / kMergeCopyName).string(); }

}  // namespace ovik::backup
