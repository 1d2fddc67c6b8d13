// A program of the sanitizer build that meets the fault its argument names, for the test of
// how a test program judges its children's reports: `overflow` reads past a heap block,
// `leak` loses one, `ub` overflows a signed integer; anything else exits cleanly.
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Through a global, so the compiler can neither see the fault nor drop it.
char* volatile block = nullptr;
volatile int big = 2147483647;

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "overflow") {
        block = static_cast<char*>(std::malloc(16));
        std::memset(block, 0, 16);
        const int past = block[16];
        std::free(block);
        return past;
    }
    if (mode == "leak") {
        block = static_cast<char*>(std::malloc(64));
        block = nullptr;
        return 0;
    }
    if (mode == "ub") return big + argc;
    return 0;
}
