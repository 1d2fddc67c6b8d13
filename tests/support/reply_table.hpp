#pragma once
// A server's replies pinned byte for byte: each row is the request's bytes and the bytes the
// server answered when the row was recorded. "{port}" in either stands for the server's port.
// With OVIK_RECORD_REPLIES set, the rows are printed as C++ text to paste instead of compared.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace ovik::test {

struct ReplyRow {
    std::string name;
    std::string request;
    std::string reply;
};

inline std::string with_port(std::string text, std::uint16_t port) {
    const std::string mark = "{port}", value = std::to_string(port);
    for (std::size_t at = 0; (at = text.find(mark, at)) != std::string::npos; at += value.size()) text.replace(at, mark.size(), value);
    return text;
}

inline std::string without_port(std::string text, std::uint16_t port) {
    const std::string value = std::to_string(port), mark = "{port}";
    for (std::size_t at = 0; (at = text.find(value, at)) != std::string::npos; at += mark.size()) text.replace(at, value.size(), mark);
    return text;
}

// As a C++ string literal, one line of the text per literal piece.
inline std::string as_literal(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n\"\n             \""; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (c < 0x20 || c >= 0x7f) {
                    char hex[8];
                    std::snprintf(hex, sizeof hex, "\\x%02x\"\"", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// `exchange` sends one request's bytes on a fresh connection and returns what came back.
inline void check_reply_table(const std::vector<ReplyRow>& rows, std::uint16_t port,
                              const std::function<std::string(const std::string&)>& exchange) {
    const bool record = std::getenv("OVIK_RECORD_REPLIES") != nullptr;
    for (const auto& row : rows) {
        const std::string got = without_port(exchange(with_port(row.request, port)), port);
        if (record) {
            std::printf("{\"%s\",\n %s},\n", row.name.c_str(), as_literal(got).c_str());
            continue;
        }
        EXPECT_EQ(got, row.reply) << row.name;
    }
}

}  // namespace ovik::test
