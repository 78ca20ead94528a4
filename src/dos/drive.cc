// The drive table, read from VOSKET_DRIVES: entries L=PATH separated by ';'.
#include "dos/drive.h"

#include "dos/process.h"
#include "dos/text.h"

namespace dos {
namespace {

std::vector<Drive> table;

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// A trailing separator means nothing; "/" stays.
std::string without_trailing_separator(std::string path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\') &&
         !(path.size() == 3 && path[1] == ':'))
    path.pop_back();
  return path;
}

bool add_drive(std::string_view entry, std::vector<Drive>& out, std::string& err) {
  auto bad = [&](const std::string& why) {
    err = "Bad drive table entry \"" + std::string(entry) + "\" in VOSKET_DRIVES: " + why +
          ". Entries are L=PATH separated by ';', L a letter A to Z and PATH an absolute path.";
    return false;
  };
  if (entry.size() < 3 || entry[1] != '=') return bad("not of the form L=PATH");
  Drive d;
  d.letter = upcase(entry[0]);
  if (d.letter < 'A' || d.letter > 'Z') return bad("the drive letter is not a letter A to Z");
  std::string path(trim(entry.substr(2)));
  if (!is_absolute(path)) return bad("the path is not absolute");
  for (const Drive& o : out)
    if (o.letter == d.letter) return bad(std::string("drive ") + d.letter + ": is given twice");
  bool is_dir = false;
  std::string why;
  if (resolve_dir(path, d.root, is_dir, d.id, why)) {
    d.present = is_dir;
    if (!is_dir) d.absent = "it is not a directory";
  } else {
    d.root = without_trailing_separator(path);
    d.absent = why;
  }
  for (const Drive& o : out) {
    if (same_names(o.root, d.root) || (o.present && d.present && o.id == d.id))
      return bad(std::string("the same folder is drive ") + o.letter + ": already");
  }
  out.push_back(std::move(d));
  return true;
}

bool is_separator(char c) {
  return c == '/' || c == '\\';
}

// True when here is root or lies below it, names compared as the host compares them.
bool inside(std::string_view here, std::string_view root) {
  if (same_names(here, root)) return true;
  const bool root_ends = is_separator(root.back());
  for (size_t i = 0; i < here.size(); ++i)
    if (is_separator(here[i]) && same_names(here.substr(0, root_ends ? i + 1 : i), root))
      return true;
  return false;
}

}  // namespace

bool load_drives(const char* table_text, std::string& err) {
  std::vector<Drive> out;
  std::string text;
  if (table_text && !trim(table_text).empty()) {
    text = table_text;
  } else if (!default_drive_table(text, err)) {
    return false;
  }
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string_view entry = trim(std::string_view(text).substr(start, end - start));
    if (!entry.empty() && !add_drive(entry, out, err)) return false;
    start = end + 1;
  }
  if (out.empty()) {
    err = "VOSKET_DRIVES names no drive; give entries such as C=/home/ann.";
    return false;
  }
  table = std::move(out);
  return true;
}

bool load_drives_from_environment(std::string& err) {
  std::string text = env("VOSKET_DRIVES");
  return load_drives(text.c_str(), err);
}

const std::vector<Drive>& drive_table() {
  return table;
}

int getdisk() {
  const Drive* best = table.empty() ? nullptr : &table.front();
  size_t best_len = 0;
  std::string here = current_directory();
  if (!here.empty()) {
    for (const Drive& d : table) {
      if (inside(here, d.root) && d.root.size() >= best_len) {
        best = &d;
        best_len = d.root.size();
      }
    }
  }
  return best ? best->letter - 'A' : 2;
}

const Drive* drive_of(char letter) {
  for (const Drive& d : table)
    if (d.letter == upcase(letter)) return &d;
  return nullptr;
}

std::vector<FileId> drive_roots() {
  std::vector<FileId> roots;
  for (const Drive& d : table) {
    // Looked at anew: a watcher runs for days, while drives come and go below its drives.
    std::string resolved, why;
    bool is_dir = false;
    FileId id;
    if (resolve_dir(d.root, resolved, is_dir, id, why) && is_dir && same_names(resolved, d.root))
      roots.push_back(id);
  }
  return roots;
}

bool dos_names(const std::string& dospath, const Drive*& drive, std::vector<std::string>& names,
               std::string& err) {
  names.clear();
  drive = dospath.size() >= 2 && dospath[1] == ':' ? drive_of(dospath[0]) : nullptr;
  if (!drive) {
    err = "the path " + dospath + " names no drive of the table";
    return false;
  }
  size_t pos = 2;
  if (pos < dospath.size() && dospath[pos] == '\\') ++pos;
  while (pos < dospath.size()) {
    size_t end = dospath.find('\\', pos);
    if (end == std::string::npos) end = dospath.size();
    std::string name;
    if (!unescape(std::string_view(dospath).substr(pos, end - pos), name) || name.empty() ||
        name == "." || name == ".." || !name_fits_host(name)) {
      err = "the path " + dospath + " is not a path of the drive";
      return false;
    }
    names.push_back(std::move(name));
    pos = end + 1;
  }
  return true;
}

Entered entered_of(Fault f) {
  switch (f) {
    case Fault::none:
      return Entered::yes;
    case Fault::gone:
      return Entered::gone;
    case Fault::link:
      return Entered::link;
    case Fault::forbidden:
      return Entered::forbidden;
    default:
      return Entered::failed;
  }
}

bool host_path(const std::string& dospath, std::string& out, std::string& err) {
  err.clear();
  const Drive* d = nullptr;
  std::vector<std::string> names;
  if (!dos_names(dospath, d, names, err)) return false;
  out = d->root;
  for (const std::string& n : names) out = join_path(out, n);
  return true;
}

}  // namespace dos
