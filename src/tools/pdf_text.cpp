// The PDF text helper: the document's bytes on standard input, its text on standard output (exit
// 0), or the reason it cannot be read on standard output (exit 3). It runs as a child of the
// application, so a fault of the PDF parser ends only this process.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

namespace {

constexpr int kFailed = 3;

void quiet(const std::string&, void*) {}

int fail(const char* why) {
    std::cout << why;
    return kFailed;
}

}  // namespace

int main() {
    // The parser's warnings are not ours to show.
    std::freopen("/dev/null", "w", stderr);
    poppler::set_debug_error_function(quiet, nullptr);
    std::vector<char> bytes((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (bytes.empty()) return fail("the file is empty");
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
    if (!doc) return fail("the file is not a readable PDF");
    if (doc->is_locked()) return fail("the PDF is protected by a password");
    std::string text;
    for (int i = 0; i < doc->pages(); ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (!page) continue;
        const auto utf8 = page->text().to_utf8();
        text.append(utf8.begin(), utf8.end());
        text += '\n';
    }
    std::cout << text;
    return 0;
}
