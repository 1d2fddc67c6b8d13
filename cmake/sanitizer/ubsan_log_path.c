// Linked into every program of the sanitizer build. g++ brings the address sanitizer and UBSan
// as two runtimes, and the UBSan one never applies the log_path of UBSAN_OPTIONS: its reports go
// to stderr, which a test often reads or drops for the programs it starts. The test programs
// give those programs a log_path (tests/support/sanitizer_reports.cpp); this applies it to the
// UBSan runtime. Where one runtime holds both (clang), that runtime applies it itself.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

__attribute__((constructor)) static void ovik_ubsan_log_path(void) {
    const char* options = getenv("UBSAN_OPTIONS");
    if (!options) return;
    // The last one counts, as in the runtime's own reading of the options.
    const char* found = NULL;
    for (const char* p = options; (p = strstr(p, "log_path=")) != NULL; p += 9)
        if (p == options || strchr(": ,\t", p[-1]) != NULL) found = p + 9;
    if (!found) return;
    char path[4096];
    const size_t n = strcspn(found, ": ,\t");
    if (n == 0 || n >= sizeof path) return;
    memcpy(path, found, n);
    path[n] = '\0';
    void* ubsan = dlopen("libubsan.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (!ubsan) return;
    // The runtime's own copy: the address sanitizer's, of the same name, would be found first.
    void (*set_report_path)(const char*) = (void (*)(const char*))dlsym(ubsan, "__sanitizer_set_report_path");
    if (set_report_path) set_report_path(path);
    dlclose(ubsan);
}
