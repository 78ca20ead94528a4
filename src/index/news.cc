#include "index/news.h"

#include "index/record.h"
#include "index/stamps.h"

namespace idx {
namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// "rf" and one to four hex digits, then ".tmp", as GetTempFileName makes them for the
// prefix rf: Wine's ReplaceFileW moves the replaced file there for a moment.
bool replace_temp_name(std::string_view n) {
  if (n.size() < 7 || n.size() > 10 || (n[0] != 'r' && n[0] != 'R') || (n[1] != 'f' && n[1] != 'F'))
    return false;
  std::string_view ext = n.substr(n.size() - 4);
  if (ext != ".tmp" && ext != ".TMP") return false;
  for (char c : n.substr(2, n.size() - 6))
    if (!is_hex(c)) return false;
  return true;
}

}  // namespace

bool is_news(const Change& c) {
  if (c.in_hidden_folder) return false;
  if (c.name.empty()) return true;  // a folder's own attributes
  if (c.dir && c.name.front() == '.') return false;
  if (!c.dir && c.attributes) return false;
  if (c.in_index_folder) {
    if (c.name == dir_file || c.name == names_file) return false;
    if (c.name == stamps_folder && (c.dir || c.gone)) return false;
    // Made and gone within the commit. One of the user's of that name that is gone still
    // counts, unless it was made and removed before the watcher looked.
    if (!c.dir && c.gone && replace_temp_name(c.name)) return false;
  }
  return true;
}

}  // namespace idx
