# Every outside library comes from Debian's packages (scripts/setup installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(Boost 1.83.0 REQUIRED CONFIG COMPONENTS headers)
pkg_check_modules(ARGON2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(NGHTTP2 REQUIRED IMPORTED_TARGET libnghttp2)  # HTTP/2 on the phone server
pkg_check_modules(QUIC REQUIRED IMPORTED_TARGET libngtcp2>=1.11 libngtcp2_crypto_gnutls>=1.11 gnutls>=3.7)  # the direct-sync link
pkg_check_modules(SQLCIPHER REQUIRED IMPORTED_TARGET sqlcipher>=3.45)  # pkg-config reports the SQLite core version
pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(ICU REQUIRED IMPORTED_TARGET icu-uc)  # lower-casing and NFKD of recovery phrases
pkg_check_modules(ESPEAK_NG REQUIRED IMPORTED_TARGET espeak-ng)  # system voices read aloud
pkg_check_modules(HUNSPELL REQUIRED IMPORTED_TARGET hunspell)  # spelling suggestions
pkg_check_modules(SPEECHD REQUIRED IMPORTED_TARGET speech-dispatcher)  # the speech daemon
# Dictation's offline recogniser. Debian's pocketsphinx.pc names an include folder the package
# does not ship, so the library is found by hand, on sphinxbase's own .pc.
pkg_check_modules(SPHINXBASE REQUIRED IMPORTED_TARGET sphinxbase)
find_library(POCKETSPHINX_LIBRARY pocketsphinx REQUIRED)
find_path(POCKETSPHINX_INCLUDE_DIR pocketsphinx.h PATH_SUFFIXES pocketsphinx REQUIRED)
pkg_get_variable(POCKETSPHINX_MODEL_DIR pocketsphinx modeldir)  # its models (pocketsphinx-en-us)
add_library(ovik_pocketsphinx INTERFACE IMPORTED)
set_target_properties(ovik_pocketsphinx PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${POCKETSPHINX_INCLUDE_DIR}"
  INTERFACE_LINK_LIBRARIES "${POCKETSPHINX_LIBRARY};PkgConfig::SPHINXBASE")
pkg_check_modules(PULSE REQUIRED IMPORTED_TARGET libpulse)  # dictation's capture (PipeWire serves the same API)
list(APPEND OVIK_EXTRA_LIBS PkgConfig::ICU)
# Pictures: decoders, the PNG and animated-WebP encoders; giflib ships no .pc file.
pkg_check_modules(IMAGE_LIBS REQUIRED IMPORTED_TARGET libpng libjpeg libwebp libwebpdemux libwebpmux zlib)
find_library(GIF_LIBRARY gif REQUIRED)
# Machine facts: font families and graphics adapter names.
pkg_check_modules(FONTCONFIG REQUIRED IMPORTED_TARGET fontconfig)
pkg_check_modules(POPPLER_CPP REQUIRED IMPORTED_TARGET poppler-cpp)  # the PDF text helper only
pkg_check_modules(LIBPCI REQUIRED IMPORTED_TARGET libpci)
# Extension packages are zip archives read in memory (zlib also writes the test packages).
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip zlib)
list(APPEND OVIK_EXTRA_LIBS PkgConfig::IMAGE_LIBS ${GIF_LIBRARY})
# The desktop shell: GTK 3 windows with WebKitGTK views (off: the headless shell only).
option(QEL_WITH_GTK "Build the GTK desktop shell" ON)
if(QEL_WITH_GTK)
  pkg_check_modules(GTK_SHELL REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 x11)
endif()
# Router port mapping: UPnP IGD, and NAT-PMP (libnatpmp ships no .pc file).
pkg_check_modules(MINIUPNPC REQUIRED IMPORTED_TARGET miniupnpc)
find_library(NATPMP_LIBRARY natpmp REQUIRED)
if(OVIK_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(OVIK_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
