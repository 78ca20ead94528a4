// Text files as DOS keeps them: lines end in CR LF; a reader stops at a Ctrl-Z.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace dos {

// Writes through one large buffer; an error is kept and reported by flush.
struct TextWriter {
  int fd = -1;
  std::string path;  // for messages
  std::vector<char> buf;
  size_t used = 0;
  int error = 0;  // errno of the first failed write
};

void text_open_writer(TextWriter& w, int fd, std::string path, size_t bufsize = 1 << 20);
// Makes room for n bytes and returns where they go; the caller then calls text_commit.
char* text_reserve(TextWriter& w, size_t n);
inline void text_commit(TextWriter& w, size_t n) {
  w.used += n;
}
void text_put(TextWriter& w, std::string_view s);
inline void text_endline(TextWriter& w) {
  text_put(w, "\r\n");
}
// Writes out the buffer; false (and w.error set) when any write so far failed.
bool text_flush(TextWriter& w);

// Reads in large blocks of whole lines. Carriage returns stay in the block (every parser
// takes them for white space); the file ends at its first Ctrl-Z.
struct TextReader {
  int fd = -1;
  std::string path;
  std::vector<char> buf;
  size_t start = 0, end = 0;  // unread bytes of buf
  bool eof = false;
  bool ctrlz = false;         // the file ended at a Ctrl-Z
  bool unterminated = false;  // the last piece handed out ended without a line feed
  int error = 0;
};

void text_open_reader(TextReader& r, int fd, std::string path, size_t bufsize = 1 << 20);
// The next block of whole lines (the last one may lack its line feed); false at the end.
bool text_block(TextReader& r, std::string_view& block);
// The next line without its line feed; false at the end.
bool text_line(TextReader& r, std::string_view& line);

}  // namespace dos
