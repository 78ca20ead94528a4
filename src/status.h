// How a run ends: its exit status, and the form of its messages on standard error.
#pragma once

#include <string>
#include <string_view>

namespace vosket {

enum Status : int {
  exit_ok = 0,         // changed directory, listed a line, or showed what was asked for
  exit_usage = 1,      // the usage screen, shown for want of a word
  exit_not_found = 2,  // nothing found
  exit_failed = 3,     // the run could not do its job; the message says why
};

// A message line: "* " and the text, as every status line of the program.
inline std::string message_line(std::string_view text) {
  std::string line = "* ";
  line.append(text);
  return line;
}

}  // namespace vosket
