/*
 * Adds three commands to the table as asynchronous handlers, each under its call name and with its
 * argument names in order.
 */
#include "extract/commands.hpp"

#include "extract/document_text.hpp"
#include "extract/web_text.hpp"
#include "ipc/command_table.hpp"

namespace ovik::extract {

void register_commands(ipc::CommandTable& t) {
    t.async("file_extract_text", file_extract_text, {"name", "bytesB64"});
    t.async("web_fetch_text", web_fetch_text, {"url"});
    t.async("web_search_http", web_search_http, {"method", "url", "headers", "body?"});
}

}  // namespace ovik::extract
