#pragma once
// The `qelchat:` link scheme on the desktop: an application entry that opens such links with
// this program ($XDG_DATA_HOME/applications/vode.qel.desktop.desktop, written only when it
// differs), made the scheme's default handler unless it already is.
#include <filesystem>
#include <string>

namespace ovik::platform {

// The entry's text for `program`.
std::string link_scheme_entry(const std::string& program);

// Writes the entry into `applications_dir` when its text differs; true when it wrote.
bool write_link_scheme_entry(const std::filesystem::path& applications_dir, const std::string& program);

// Both steps for the user's own folders; failures are logged with "[shell] " and dropped.
void register_link_scheme(const std::string& program);

}  // namespace ovik::platform
