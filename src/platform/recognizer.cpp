#include "platform/recognizer.hpp"

#include <fmt/format.h>

namespace ovik::platform {
namespace {

class NoDictation final : public Recognizer {
public:
    void configure(RecognizerHandlers) override { throw RecognizerError(0, kNoDictation); }
    void start_session() override { throw RecognizerError(0, kNoDictation); }
    void stop_session() override {}
};

}  // namespace

std::string recognizer_error_text(const RecognizerError& e) {
    const std::string message = e.what();
    if (e.code() == 0) return message;
    const std::string code = fmt::format("0x{:08X}", e.code());
    return message.empty() ? code : message + " (" + code + ")";
}

std::unique_ptr<Recognizer> system_recognizer() { return std::make_unique<NoDictation>(); }

}  // namespace ovik::platform
