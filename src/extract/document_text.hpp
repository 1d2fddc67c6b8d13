#pragma once
// The text of a document the page attaches (DOCX, ODT, EPUB, PDF), chosen by the file name's
// extension alone and capped for the prompt. Pure computation on the bytes: nothing is read from
// or written to disk. PDF text comes from our own helper program, run as a child in a process
// group of its own with the bytes on its standard input (1 GiB of address space, 60 s of CPU,
// killed after 120 s), so that a parser crash ends only the child.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/runtime.hpp"

namespace ovik::extract {

inline constexpr std::string_view kPdfCrashed =
    "couldn't read the PDF: the parser crashed on this file (try printing it to a new PDF)";
inline constexpr std::string_view kNoText = "no text found in the file (it may be scanned images)";

// The helper's contract: exit 0 with the text on standard output, or exit 3 with the parser's
// description of the failure; anything else (a signal, another code) is a crash.
inline constexpr int kPdfHelperFailed = 3;

class TextExtractor {
public:
    static constexpr std::string_view state_key = "text_extractor";

    // The helper beside the running program ("qel-pdf-text").
    TextExtractor();
    explicit TextExtractor(std::filesystem::path pdf_helper, std::chrono::milliseconds deadline = std::chrono::seconds(120));

    const std::filesystem::path& pdf_helper() const { return helper_; }
    std::chrono::milliseconds deadline() const { return deadline_; }

private:
    std::filesystem::path helper_;
    std::chrono::milliseconds deadline_;
};

// DOCX, ODT and EPUB text before the cap; throws the Part's failure texts.
std::string docx_text(std::span<const std::uint8_t> bytes);
std::string odt_text(std::span<const std::uint8_t> bytes);
std::string epub_text(std::span<const std::uint8_t> bytes);

// The text of a PDF through the helper; throws "couldn't read the PDF: {why}" or kPdfCrashed.
core::Task<std::string> pdf_text(core::Runtime& rt, const TextExtractor& extractor, std::vector<std::uint8_t> bytes);

// The command: "bad base64: ...", "unsupported file type: .{ext}", the kinds' failures,
// kNoText; else the capped text.
core::Task<std::string> file_extract_text(core::Runtime& rt, TextExtractor& extractor, std::string name,
                                          std::string bytes_b64);

}  // namespace ovik::extract
