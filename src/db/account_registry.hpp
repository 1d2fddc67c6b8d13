#pragma once
// The list of this device's local accounts, "ovik-accounts.json" in the application's data
// folder. The page owns its content; the back end only reads and replaces the whole file.
#include <string>

namespace ovik::db {

std::string account_registry_path();

// The file's whole content; the empty text when there is no file. Any other failure (unreadable,
// not UTF-8) is an error, never the empty text, so the page cannot mistake it for no accounts.
std::string account_registry_read_at(const std::string& path);
// Creates the folder and replaces the file atomically with `contents`, byte for byte.
void account_registry_write_at(const std::string& path, const std::string& contents);

// The commands.
std::string account_registry_read();
void account_registry_write(std::string contents);

}  // namespace ovik::db
