// How a run ends: its exit status, and the form of its messages on standard error.
#pragma once

#include <string>
#include <string_view>

namespace vosket {

// The one type of an exit status: main turns it into the process's number, nothing before.
enum class ExitStatus : int {
  ok = 0,         // changed directory, listed a line, or showed what was asked for
  usage = 1,      // the usage screen, shown for want of a word
  not_found = 2,  // nothing found
  failed = 3,     // the run could not do its job; the message says why
};

// A message line: "* " and the text, as every status line of the program.
inline std::string message_line(std::string_view text) {
  std::string line = "* ";
  line.append(text);
  return line;
}

}  // namespace vosket
