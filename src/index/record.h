// The two index files: the directory file, one DirRecord a line ("%06ld %s"), and the
// names file, one NameRecord a line ("%-12s -> %06ld"), both with CR LF line ends.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dos/textfile.h"

namespace idx {

inline constexpr const char* dir_file = "FINDFIL1.DAT";
inline constexpr const char* names_file = "FINDFIL2.DAT";

// The longest record, line end not counted, that a reader takes and a builder writes: far
// above what a real drive needs (a path of thousands of names), and a bound on what a
// reader holds, whatever the files hold.
inline constexpr size_t max_record = 1 << 20;

// A directory record as read: the number and the path token (names escaped).
struct DirRecord {
  int32_t number = 0;
  std::string_view path;
};

// A name record as read: the name token (escaped) and the directory number.
struct NameRecord {
  std::string_view name;
  int32_t number = 0;
};

// Writes "%06ld %s" and CR LF, with path already in index form.
void write_dir_record(dos::TextWriter& w, int32_t number, std::string_view path);
// Writes "%-12s -> %06ld" and CR LF for a host name, escaping what a token cannot carry;
// the padding counts the written form.
void write_name_record(dos::TextWriter& w, std::string_view name, int32_t number);
// " -> %06ld" and CR LF, made once for a run of names of one directory; the bytes after
// its end are zero, so that it is copied whole without measuring it.
struct NameTail {
  char text[24] = {};
  size_t size = 0;
  std::string_view view() const { return {text, size}; }
};
NameTail name_record_tail(int32_t number);
// The same for a run of names of one directory; plain when the caller knows that the name
// needs no escape.
void write_name_record(dos::TextWriter& w, std::string_view name, const NameTail& tail,
                       bool plain = false);
// "%06ld": at least six digits, more from 1,000,000 up.
size_t format_number(char* out, int32_t number);

// Readers of one line each: the records are white-space separated tokens, so padding
// and the arrow carry no meaning; the arrow is read and not looked at. False when the
// line does not hold exactly the record's tokens, a number is not a decimal number that
// fits 32 bits, or an escape is bad.
bool parse_dir_record(std::string_view line, DirRecord& rec);
bool parse_name_record(std::string_view line, NameRecord& rec);
bool parse_number(std::string_view token, int32_t& number);

// White space as a formatted scan takes it: space, tab, line feed, vertical tab, form
// feed and carriage return.
inline bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
// Splits off the next token; false when only white space is left.
bool next_token(std::string_view& rest, std::string_view& token);
// Checks that every '/' of a token starts a two-digit escape of a byte a host name may
// hold (not '/' and not NUL).
bool escapes_valid(std::string_view token);
// Checks that a directory path lies on the drive whose root path is root ("C:"): the root
// itself, or root, '\' and names that are neither empty, "." nor "..".
bool path_on_drive(std::string_view path, std::string_view root);
// The last name of a directory path in index form ("C:" for the root).
inline std::string_view last_name(std::string_view path) {
  size_t at = path.rfind('\\');
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

}  // namespace idx
