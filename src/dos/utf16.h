// Names are UTF-16 on the Windows side and bytes, UTF-8 for non-ASCII, inside the program.
//
// Shared by every platform (utf16.cc); only Windows' services use it, but it is plain code.
#pragma once

#include <string>
#include <string_view>

namespace dos {

// UTF-16 to UTF-8. A lone surrogate, which Windows allows in a name, is written as the
// three bytes UTF-8 would give its code point (the generalised form, WTF-8), so that the
// name comes back unchanged through utf16_of and can still be opened.
std::string utf8_of(std::u16string_view w);

// UTF-8 (and the generalised form above) to UTF-16. A byte that starts no character
// becomes U+FFFD.
std::u16string utf16_of(std::string_view s);

}  // namespace dos
