#include "index/record.h"

#include <algorithm>
#include <cstring>

#include "dos/text.h"

namespace idx {

size_t format_number(char* out, int32_t number) {
  // Two digits a step, from the right, into a buffer of the widest number.
  static const char pairs[] =
      "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
      "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
      "8081828384858687888990919293949596979899";
  char tmp[12];
  char* end = tmp + sizeof tmp;
  char* p = end;
  uint32_t v = number < 0 ? 0u - static_cast<uint32_t>(number) : static_cast<uint32_t>(number);
  while (v >= 100) {
    p -= 2;
    std::memcpy(p, pairs + 2 * (v % 100), 2);
    v /= 100;
  }
  if (v >= 10) {
    p -= 2;
    std::memcpy(p, pairs + 2 * v, 2);
  } else {
    *--p = static_cast<char>('0' + v);
  }
  while (end - p < 6) *--p = '0';
  size_t len = 0;
  if (number < 0) out[len++] = '-';
  std::memcpy(out + len, p, static_cast<size_t>(end - p));
  return len + static_cast<size_t>(end - p);
}

void write_dir_record(dos::TextWriter& w, int32_t number, std::string_view path) {
  char* p = dos::text_reserve(w, path.size() + 16);
  size_t n = format_number(p, number);
  p[n++] = ' ';
  std::memcpy(p + n, path.data(), path.size());
  n += path.size();
  p[n++] = '\r';
  p[n++] = '\n';
  dos::text_commit(w, n);
}

NameTail name_record_tail(int32_t number) {
  NameTail t;
  std::memcpy(t.text, " -> ", 4);
  t.size = 4 + format_number(t.text + 4, number);  // at most 11 digits and a sign
  t.text[t.size++] = '\r';
  t.text[t.size++] = '\n';
  return t;
}

void write_name_record(dos::TextWriter& w, std::string_view name, const NameTail& tail,
                       bool plain) {
  char* p = dos::text_reserve(w, name.size() * 3 + 12 + sizeof tail.text);
  std::memcpy(p, "            ", 12);  // the padding of a short name, written over by a long one
  size_t n = 0;
  if (plain || !dos::any_needs_escape(name)) {
    std::memcpy(p, name.data(), name.size());
    n = name.size();
  } else {
    for (char ch : name) {
      auto c = static_cast<unsigned char>(ch);
      if (dos::needs_escape(c)) {
        dos::put_escape(p + n, c);
        n += 3;
      } else {
        p[n++] = ch;
      }
    }
  }
  n = std::max<size_t>(n, 12);
  std::memcpy(p + n, tail.text, sizeof tail.text);
  dos::text_commit(w, n + tail.size);
}

void write_name_record(dos::TextWriter& w, std::string_view name, int32_t number) {
  write_name_record(w, name, name_record_tail(number));
}

bool next_token(std::string_view& rest, std::string_view& token) {
  size_t i = 0;
  while (i < rest.size() && is_space(rest[i])) ++i;
  if (i == rest.size()) {
    rest = {};
    return false;
  }
  size_t j = i;
  while (j < rest.size() && !is_space(rest[j])) ++j;
  token = rest.substr(i, j - i);
  rest = rest.substr(j);
  return true;
}

bool parse_number(std::string_view token, int32_t& number) {
  if (token.empty() || token.size() > 16) return false;
  int64_t v = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > INT32_MAX) return false;
  number = static_cast<int32_t>(v);
  return true;
}

bool escapes_valid(std::string_view token) {
  for (size_t i = 0; i < token.size(); ++i) {
    const void* slash = std::memchr(token.data() + i, '/', token.size() - i);
    if (!slash) return true;
    i = static_cast<size_t>(static_cast<const char*>(slash) - token.data());
    if (i + 2 >= token.size()) return false;
    int hi = dos::hexval(token[i + 1]), lo = dos::hexval(token[i + 2]);
    if (hi < 0 || lo < 0 || hi * 16 + lo == '/' || hi * 16 + lo == 0) return false;
    i += 2;
  }
  return true;
}

// "." or "..", also when written with escapes.
static bool is_dot_name(std::string_view token) {
  if (token.size() > 6) return false;
  std::string decoded;
  return dos::unescape(token, decoded) && (decoded == "." || decoded == "..");
}

bool path_on_drive(std::string_view path, std::string_view root) {
  if (path.size() < root.size() || path.compare(0, root.size(), root) != 0) return false;
  if (path.size() == root.size()) return true;
  if (path[root.size()] != '\\') return false;
  // One pass over the names: none empty, none "." or "..", escapes that decode to a byte
  // a name may hold.
  size_t start = root.size() + 1;
  bool escaped = false;
  for (size_t i = start; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '\\') {
      escaped |= path[i] == '/';
      continue;
    }
    std::string_view name = path.substr(start, i - start);
    if (name.empty() || name == "." || name == "..") return false;
    if (escaped && (!escapes_valid(name) || is_dot_name(name))) return false;
    start = i + 1;
    escaped = false;
  }
  return true;
}

bool parse_dir_record(std::string_view line, DirRecord& rec) {
  std::string_view num, path, extra;
  return next_token(line, num) && next_token(line, path) && !next_token(line, extra) &&
         parse_number(num, rec.number) && escapes_valid(path) && (rec.path = path, true);
}

bool parse_name_record(std::string_view line, NameRecord& rec) {
  std::string_view name, arrow, num, extra;
  return next_token(line, name) && next_token(line, arrow) && next_token(line, num) &&
         !next_token(line, extra) && parse_number(num, rec.number) && escapes_valid(name) &&
         (rec.name = name, true);
}

}  // namespace idx
