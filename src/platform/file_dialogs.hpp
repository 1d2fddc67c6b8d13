#pragma once
// File dialogs as the page asks for them: kind "open", "save" or "folder". The shell shows the
// desktop's chooser (the headless one forwards the request to its /platform clients) and hands
// every answer to the dialog handler before the page sees it, so the chosen paths are granted
// by the time the page can name them.
#include <functional>
#include <string>
#include <vector>

namespace ovik::platform {

// Called with the kind and the chosen paths (empty when cancelled), on a shell thread: keep it
// short and leave blocking work to the runtime.
using DialogHandler = std::function<void(const std::string& kind, const std::vector<std::string>& paths)>;

}  // namespace ovik::platform
