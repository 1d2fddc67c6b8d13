#include "extract/document_text.hpp"

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/ascii.hpp"
#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/fd_write.hpp"
#include "core/utf8.hpp"
#include "extract/attachment_text.hpp"
#include "extract/zip_text.hpp"
#include "models/process_group.hpp"

// g++ names an address-sanitized build by a macro; clang 19 only by a feature test.
#if defined(__SANITIZE_ADDRESS__)
#define OVIK_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OVIK_ADDRESS_SANITIZER 1
#endif
#endif

namespace ovik::extract {
namespace {

namespace asio = boost::asio;

// More PDF text than the prompt could ever take is not read.
constexpr std::size_t kPdfOutputLimit = 64u << 20;

bool ends_with_any(const std::string& lower, std::initializer_list<std::string_view> tails) {
    return std::any_of(tails.begin(), tails.end(), [&](std::string_view t) { return lower.ends_with(t); });
}

std::filesystem::path helper_beside_program() {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return (ec ? std::filesystem::path() : self.parent_path()) / "qel-pdf-text";
}

bool blank_after_repair(std::string_view text) {
    const std::string valid = core::utf8_lossy(text);
    return core::trim_unicode_space(valid).empty();
}

// A sealed-off copy of the bytes the child reads as its standard input.
int memory_file(const std::vector<std::uint8_t>& bytes) {
    const int fd = ::memfd_create("pdf", MFD_CLOEXEC);
    if (fd < 0) throw_os_error(errno);
    core::fd_write_all_or_close(fd, bytes);
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

struct HelperRun {
    std::optional<int> code;
    std::string out;
    bool killed = false;
};

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt and extractor (a managed state) outlive the runtime's tasks
core::Task<HelperRun> run_helper(core::Runtime& rt, const TextExtractor& extractor, std::vector<std::uint8_t> bytes) {
    const asio::any_io_executor strand = rt.make_strand();
    const int input = memory_file(bytes);
    models::SpawnSpec spec;
    spec.program = extractor.pdf_helper();
    spec.stdin_fd = input;
#if defined(OVIK_ADDRESS_SANITIZER)
    // The sanitizer build reserves terabytes of address space for its shadow memory before
    // main, so there the sanitizer itself keeps the bound, on resident memory.
    const char* inherited = std::getenv("ASAN_OPTIONS");
    std::string options = inherited && *inherited ? std::string(inherited) + ":" : std::string();
    spec.env = {{"ASAN_OPTIONS", options + "hard_rss_limit_mb=2048"}};
    spec.limits = {{RLIMIT_CPU, 60}};
#else
    spec.limits = {{RLIMIT_AS, rlim_t(1) << 30}, {RLIMIT_CPU, 60}};
#endif
    std::shared_ptr<models::ProcessGroup> group;
    try {
        group = models::ProcessGroup::spawn(spec, strand);
    } catch (...) {
        ::close(input);
        throw;
    }
    ::close(input);
    ::close(group->take_stderr());

    // The timer and the wait live on the group's strand; the output is read on the blocking
    // pool, where a read may wait.
    auto timer = std::make_shared<asio::steady_timer>(strand);
    auto killed = std::make_shared<bool>(false);
    timer->expires_after(extractor.deadline());
    timer->async_wait([group, killed](const boost::system::error_code& ec) {
        if (ec) return;
        *killed = true;
        group->kill_now();
    });
    core::CancelOnStop on_stop(rt.stop_token(), strand, [group] { group->kill_now(); });
    HelperRun run;
    const int fd = group->take_stdout();
    // Awaited through a named task: a temporary holding a shared_ptr inside a co_await is destroyed
    // twice by this compiler.
    auto reading = rt.run_blocking([fd, group] {
        std::string out;
        char buf[1 << 16];
        while (true) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            out.append(buf, static_cast<std::size_t>(n));
            if (out.size() > kPdfOutputLimit) {
                group->kill_now();
                break;
            }
        }
        ::close(fd);
        return out;
    });
    run.out = co_await std::move(reading);
    auto wait = asio::co_spawn(strand, group->wait(), asio::use_awaitable);
    run.code = co_await std::move(wait);
    auto finish = asio::co_spawn(
        strand,
        [timer, killed]() -> core::Task<bool> {
            timer->cancel();
            co_return *killed;
        },
        asio::use_awaitable);
    run.killed = co_await std::move(finish);
    co_return run;
}

}  // namespace

TextExtractor::TextExtractor() : TextExtractor(helper_beside_program()) {}
TextExtractor::TextExtractor(std::filesystem::path pdf_helper, std::chrono::milliseconds deadline)
    : helper_(std::move(pdf_helper)), deadline_(deadline) {}

std::string docx_text(std::span<const std::uint8_t> bytes) {
    ZipText zip(bytes);
    return xml_to_text(zip.entry_text("word/document.xml"), "w:p");
}

std::string odt_text(std::span<const std::uint8_t> bytes) {
    ZipText zip(bytes);
    return xml_to_text(zip.entry_text("content.xml"), "text:p");
}

std::string epub_text(std::span<const std::uint8_t> bytes) {
    ZipText zip(bytes);
    std::vector<std::string> chapters;
    for (auto& name : zip.names())
        if (ends_with_any(core::ascii_lower(name), {".xhtml", ".html", ".htm"})) chapters.push_back(std::move(name));
    std::sort(chapters.begin(), chapters.end());
    std::string text;
    std::size_t chars = 0;
    for (const auto& name : chapters) {
        // The inflate budget ends the book as the text cap does.
        if (zip.spent()) break;
        try {
            const std::string chapter = xml_to_text(zip.entry_text(name), "p");
            text += chapter;
            text += "\n\n";
            chars += char_count(chapter) + 2;
        } catch (const std::exception&) {
            // An unreadable chapter is passed over.
        }
        if (chars > kTextCap) break;
    }
    if (blank_after_repair(text)) throw Error("no readable chapters found in the epub");
    return text;
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt and extractor (a managed state) outlive the runtime's tasks
core::Task<std::string> pdf_text(core::Runtime& rt, const TextExtractor& extractor, std::vector<std::uint8_t> bytes) {
    HelperRun run;
    try {
        auto helper = run_helper(rt, extractor, std::move(bytes));
        run = co_await std::move(helper);
    } catch (const std::exception& e) {
        throw Error("couldn't read the PDF: " + error_text(e));
    }
    if (!run.killed && run.code == 0) co_return run.out;
    if (!run.killed && run.code == kPdfHelperFailed)
        throw Error("couldn't read the PDF: " + core::utf8_lossy(run.out));
    throw Error(std::string(kPdfCrashed));
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt, extractor outlive the runtime's tasks
core::Task<std::string> file_extract_text(core::Runtime& rt, TextExtractor& extractor, std::string name,
                                          std::string bytes_b64) {
    std::vector<std::uint8_t> bytes;
    try {
        bytes = core::base64_decode_checked(bytes_b64);
    } catch (const std::exception& e) {
        throw Error(std::string("bad base64: ") + e.what());
    }
    const auto dot = name.rfind('.');
    const std::string ext = core::ascii_lower(dot == std::string::npos ? std::string_view(name) : std::string_view(name).substr(dot + 1));
    std::string text;
    if (ext == "pdf") {
        auto pdf = pdf_text(rt, extractor, std::move(bytes));
        text = co_await std::move(pdf);
    } else if (ext == "docx" || ext == "odt" || ext == "epub") {
        auto reading = rt.run_blocking([&ext, &bytes] {
            return ext == "docx" ? docx_text(bytes) : ext == "odt" ? odt_text(bytes) : epub_text(bytes);
        });
        text = co_await std::move(reading);
    } else {
        throw Error("unsupported file type: ." + ext);
    }
    text = cap_attachment_text(std::move(text));
    if (blank_after_repair(text)) throw Error(std::string(kNoText));
    co_return text;
}

}  // namespace ovik::extract
