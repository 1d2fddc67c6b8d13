// Document text: DOCX, ODT and EPUB read from archives in memory, PDF through a helper child,
// the markup reduction and the prompt cap.
#include "extract/document_text.hpp"

#include <zip.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/base64.hpp"
#include "extract/attachment_text.hpp"
#include "support/error_of.hpp"
#include "support/temp_folder.hpp"

namespace ovik::extract {
namespace {

using test::error_of;
namespace fs = std::filesystem;
using Entries = std::vector<std::pair<std::string, std::string>>;

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Docs : ::testing::Test {
    test::TempFolder dir;
    core::Runtime rt{{.io_threads = 1, .blocking_threads = 2}};
    TextExtractor real{fs::path(OVIK_BINARY).parent_path() / "qel-pdf-text"};

    // Builds an archive on disk and returns its bytes. Each call reuses one path, so the earlier
    // archive is removed first and only the returned string can be kept.
    std::string zip_of(const Entries& entries) {
        const std::string path = dir / "doc.zip";
        fs::remove(path);
        int err = 0;
        zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
        EXPECT_NE(z, nullptr);
        for (const auto& [name, text] : entries) {
            // The final 0 leaves the buffer with the caller. libzip reads it when zip_close writes
            // the archive, so `entries` has to stay alive and unchanged until then.
            zip_source_t* src = zip_source_buffer(z, text.data(), text.size(), 0);
            zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
        }
        zip_close(z);
        return read_all(path);
    }
    // Encodes the bytes as base64, the form the extractor takes, and waits for the result. get()
    // rethrows what the coroutine threw, so a failure reaches the calling test. Called on the io
    // thread it would hang, as that single thread would wait for itself.
    std::string extract(const std::string& name, const std::string& bytes, TextExtractor* with = nullptr) {
        const std::string b64 = core::base64_encode(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
        return boost::asio::co_spawn(rt.io_executor(), file_extract_text(rt, with ? *with : real, name, b64),
                                     boost::asio::use_future)
            .get();
    }
    std::string script(const std::string& name, const std::string& body) {
        const std::string path = dir / name;
        // The temporary stream closes at the end of this statement, before the script is run; a
        // file still open for writing can be refused execution. The script drains its standard
        // input before the body starts.
        std::ofstream(path) << "#!/bin/sh\ncat >/dev/null\n" << body << "\n";
        fs::permissions(path, fs::perms::owner_all);
        return path;
    }
};

std::string docx(const std::string& body) {
    return R"(<?xml version="1.0"?><w:document><w:body>)" + body + "</w:body></w:document>";
}

TEST(AttachmentText, MarkupLinesEntitiesAndTheCap) {
    // Blank paragraphs vanish instead of leaving empty lines. An escaped ampersand is decoded
    // first, so "&amp;quot;" passes through "&quot;" to a plain quote, while the unknown
    // "&eacute;" stays as it is.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"<w:p><w:r><w:t>One</w:t></w:r></w:p><w:p><w:t>Two &amp; three</w:t></w:p>", "One\nTwo & three"},
        {"<w:p></w:p><w:p>   </w:p><w:p>x</w:p><w:p> </w:p>", "x"},
        {"<w:p>&amp;quot;a&amp;lt;&#39;&apos;&eacute;</w:p>", "\"a<''&eacute;"},
        {"<w:p>a<w:tab/>b  c</w:p>\r\n<w:p>d</w:p>", "ab  c\nd"},
        {"a > b <x <y> z", "a  b  z"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(xml_to_text(in, "w:p"), want) << in;

    // The accented letter is one character in two bytes. With one of them the text has kTextCap
    // characters but kTextCap + 1 bytes and passes uncut, so the cap counts characters; a second
    // one is cut off and the marker follows.
    const std::string exact(kTextCap - 1, 'a');
    EXPECT_EQ(cap_attachment_text(exact + "\u00e9"), exact + "\u00e9");
    EXPECT_EQ(cap_attachment_text(exact + "\u00e9\u00e9"), exact + "\u00e9" + std::string(kTruncationMarker));
    EXPECT_EQ(char_count(kTruncationMarker), 49u);
    EXPECT_EQ(kTruncationMarker.size(), 53u);
}

TEST_F(Docs, KindsByExtensionAndTheirFailures) {
    const std::string body = docx("<w:p><w:t>One</w:t></w:p><w:p><w:t>Two &amp; three</w:t></w:p>");
    EXPECT_EQ(extract("Report.DOCX", zip_of({{"word/document.xml", body}})), "One\nTwo & three");
    EXPECT_EQ(extract("a.odt", zip_of({{"content.xml", "<text:p>Open</text:p><text:p>Doc</text:p>"}})), "Open\nDoc");
    // The extension is what follows the last dot, in lower case; a name without a dot is reported
    // whole, as ".readme". The calls are lambdas so that each archive is built only when its turn
    // comes.
    const std::vector<std::pair<std::function<std::string()>, std::string>> failures = {
        {[&] { return extract("report.docx.zip", "x"); }, "unsupported file type: .zip"},
        {[&] { return extract("name.", "x"); }, "unsupported file type: ."},
        {[&] { return extract("README", "x"); }, "unsupported file type: .readme"},
        {[&] { return extract("notes.txt", "x"); }, "unsupported file type: .txt"},
        {[&] { return extract("a.docx", zip_of({{"other.xml", "x"}})); }, "word/document.xml not found in archive"},
        {[&] { return extract("a.odt", zip_of({{"content.xml", "\xff\xfe"}})); }, "stream did not contain valid UTF-8"},
        {[&] { return extract("a.docx", zip_of({{"word/document.xml", docx("<w:p> </w:p>")}})); }, std::string(kNoText)},
        {[&] { return extract("a.epub", zip_of({{"c.xhtml", "<p> </p>"}, {"d.css", "p{}"}})); },
         "no readable chapters found in the epub"},
    };
    for (const auto& [call, text] : failures) EXPECT_EQ(error_of(call), text);
    EXPECT_NE(error_of([&] { return extract("a.docx", "not a zip"); }), "<no error>");
    const std::string bad = boost::asio::co_spawn(rt.io_executor(), [&]() -> core::Task<std::string> {
        try {
            // Calls the extractor directly, because extract() encodes its input and can't pass bad
            // base64. The .txt name would be refused too, so this also shows that decoding fails
            // before the file type is looked at.
            auto task = file_extract_text(rt, real, "x.txt", "ab$=");
            co_return co_await std::move(task);
        } catch (const std::exception& e) {
            co_return e.what();
        }
    }, boost::asio::use_future).get();
    EXPECT_EQ(bad, "bad base64: Invalid symbol 36, offset 2.");
}

TEST_F(Docs, EpubChaptersInNameOrderUpToTheCapAndTheInflateStop) {
    // Names sort as text, so ch10 comes before ch2 although it was added later.
    EXPECT_EQ(extract("b.epub", zip_of({{"Text/ch2.xhtml", "<p>two</p>"}, {"Text/ch10.xhtml", "<p>ten</p>"}, {"x.png", "p"}})),
              "ten\n\ntwo\n\n");
    const std::string big(300'000, 'b');
    const std::string three = extract("c.epub", zip_of({{"1.html", "<p>" + big + "</p>"}, {"2.htm", "<p>" + big + "</p>"},
                                                        {"3.html", "<p>third</p>"}}));
    // The first chapter and its two newlines take 300,002 characters, so 99,998 of the second fit
    // before the cut at 400,000.
    EXPECT_EQ(three, std::string(300'000, 'b') + "\n\n" + std::string(99'998, 'b') + std::string(kTruncationMarker));

    // Markup without text: the archive stops inflating at its budget, as at the text cap.
    const std::string markup = [] {
        std::string m;
        m.reserve(48u << 20);
        while (m.size() < (48u << 20)) m += "<span></span>";
        return m;
    }();
    Entries book{{"a0.html", "<p>early</p>" + markup}};
    for (int i = 1; i < 6; ++i) book.emplace_back("a" + std::to_string(i) + ".html", markup);
    book.emplace_back("z.html", "<p>LATE</p>");
    // a1 to a5 have no text but still add two newlines each, hence ten. With a0 they inflate to
    // about 288 MiB, after which z.html is no longer read.
    EXPECT_EQ(extract("d.epub", zip_of(book)), "early\n\n" + std::string(10, '\n'));
}

TEST_F(Docs, PdfTextComesFromTheHelperAndItsFaultsAreContained) {
    const std::string text = extract("t.pdf", read_all(OVIK_FIXTURES_DIR "/documents/text.pdf"));
    EXPECT_NE(text.find("Hello from a PDF"), std::string::npos) << text;
    EXPECT_EQ(error_of([&] { return extract("s.PDF", read_all(OVIK_FIXTURES_DIR "/documents/scanned.pdf")); }), kNoText);

    struct Case {
        const char* what;
        std::string body;
        std::string want;  // the text, or the failure
    };
    // Exit status 3 marks a reported failure, with the output as its reason. A signal, exit status
    // 1 and running past the 500 ms limit end as kPdfCrashed, and output already printed, such as
    // "half", is dropped.
    const std::vector<Case> cases = {
        {"text", "printf 'page one'", "page one"},
        {"reported failure", "printf 'bad xref table'; exit 3", "couldn't read the PDF: bad xref table"},
        {"crash", "kill -SEGV $$", std::string(kPdfCrashed)},
        {"other exit", "printf 'half'; exit 1", std::string(kPdfCrashed)},
        {"too slow", "sleep 30", std::string(kPdfCrashed)},
    };
    for (const auto& c : cases) {
        // The pointer difference is the index, so each case gets its own script, h-0 to h-4. This
        // works because `c` is a reference into the vector, not a copy.
        TextExtractor fake(script(std::string("h-") + std::to_string(&c - cases.data()), c.body), std::chrono::milliseconds(500));
        const std::string got = [&] {
            try {
                return extract("x.pdf", "%PDF-1.4", &fake);
            } catch (const std::exception& e) {
                return std::string(e.what());
            }
        }();
        EXPECT_EQ(got, c.want) << c.what;
    }
    TextExtractor missing(dir / "no-such-helper");
    EXPECT_EQ(error_of([&] { return extract("x.pdf", "%PDF", &missing); }).rfind("couldn't read the PDF: ", 0), 0u);
}

}  // namespace
}  // namespace ovik::extract
