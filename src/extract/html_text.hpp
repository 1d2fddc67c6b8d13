#pragma once
// A web page's HTML reduced to its readable text: comments and clutter elements removed, a
// wiki article's region kept alone, line breaks at block ends, tags stripped, entities and
// numeric references decoded. Every pass is linear in the page: the element-end search keeps
// the next opening and closing positions instead of searching again after each tag.
#include <cstddef>
#include <string>
#include <string_view>

namespace ovik::extract {

std::string html_to_text(std::string_view html);

// In the ASCII-lower-cased text: the position just after the end of the element whose "<" is at
// `at` (nested elements of the same name counted), or the end of the text when it is not closed.
std::size_t element_end(std::string_view lower, std::size_t at, std::string_view name);

}  // namespace ovik::extract
