#pragma once
// The four document kinds an archive carries as one JSON file each, in archive order: what
// export writes and restore reads back.
namespace ovik::backup {

struct DocumentKind {
    const char* folder;       // the archive folder, also the progress stage and count key
    const char* table;        // the library table
    const char* label;        // the word in an item's skip text
    const char* file_prefix;  // the stored blob's name before its safe id
    const char* name_column;  // the row's shown name
};

inline constexpr DocumentKind kDocumentKinds[] = {
    {"chats", "chats", "vode", "vode_", "title"},
    {"forge", "forge_sessions", "forge session", "forge_", "name"},
    {"stories", "stories", "story", "story_", "name"},
    {"worldbooks", "worldbooks", "worldbook", "wb_", "name"},
};

}  // namespace ovik::backup
