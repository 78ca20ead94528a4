// The usage screen: two pages with a pause between them; --help adds a third part.
#pragma once

#include <string>

namespace vosket {

void help();

// The third part of --help, after the two pages: the program's own words, its variables
// and where the manuals are (manuals: that line).
void own_words(const std::string& manuals);

}  // namespace vosket
