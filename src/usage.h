// The usage screen: two pages with a pause between them.
#pragma once

namespace vosket {

void help();

}  // namespace vosket
