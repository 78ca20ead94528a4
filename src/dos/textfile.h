// Text files as DOS keeps them: lines end in CR LF; a reader stops at a Ctrl-Z. Both sides
// go through one large buffer, so there is no system call per line.
//
// Shared by every platform (textfile.cc), on top of File.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dos/file.h"

namespace dos {

// A 64-bit digest of a file's contents, fed in pieces of any size: the same bytes give the
// same digest however they were cut. It tells a file from a damaged or another one, not
// from one made on purpose to match.
struct ContentHash {
  uint64_t lane[4] = {0x9E3779B97F4A7C15u, 0xC2B2AE3D27D4EB4Fu, 0x165667B19E3779F9u,
                      0x27D4EB2F165667C5u};
  uint64_t size = 0;
  uint64_t pending = 0;  // the bytes of a word not yet complete, lowest first
  void add(const char* p, size_t n);
  uint64_t digest() const;
};

// Writes through one large buffer; an error is kept and reported by text_flush.
struct TextWriter {
  File* file = nullptr;
  std::string path;  // for messages
  std::vector<char> buf;
  size_t used = 0;
  std::string error;            // the reason of the first failed write; empty while all went well
  uint64_t drained = 0;         // bytes handed to the file so far
  ContentHash* hash = nullptr;  // when set, fed every byte written
  bool to_sync = false;         // the file is synced once written: its bytes go out meanwhile
};

// Bytes written so far, buffered ones included.
inline uint64_t text_position(const TextWriter& w) {
  return w.drained + w.used;
}

void text_open_writer(TextWriter& w, File& file, std::string path, size_t bufsize = 1 << 20);
char* text_reserve_drained(TextWriter& w, size_t n);
// Makes room for n bytes and returns where they go; the caller then calls text_commit.
// Inline: the index writer reserves once a record, a million times a drive.
inline char* text_reserve(TextWriter& w, size_t n) {
  if (w.buf.size() - w.used >= n) return w.buf.data() + w.used;
  return text_reserve_drained(w, n);
}
inline void text_commit(TextWriter& w, size_t n) {
  w.used += n;
}
void text_put(TextWriter& w, std::string_view s);
// Writes out the buffer; false (and w.error set) when any write so far failed.
bool text_flush(TextWriter& w);

// Reads in large blocks of whole lines. Carriage returns stay in the block (every parser
// takes them for white space); the file ends at its first Ctrl-Z. A line longer than
// max_line ends the reading with too_long set, so that whatever a file holds, the reader
// never holds more than about twice that.
struct TextReader {
  File file;
  std::string path;
  std::vector<char> buf;
  size_t start = 0, end = 0;  // unread bytes of buf
  size_t max_line = 1 << 20;
  bool eof = false;
  bool ctrlz = false;         // the file ended at a Ctrl-Z
  bool unterminated = false;  // the last piece handed out ended without a line feed
  bool too_long = false;      // a line longer than max_line stopped the reading
  std::string error;          // the reason of a failed read
  // A reader of a stretch of another reader's file (text_open_stretch): it reads through
  // that file at its own offset, up to stop.
  const File* source = nullptr;
  int64_t at = 0, stop = 0;
};

void text_open_reader(TextReader& r, File file, std::string path, size_t bufsize = 1 << 20);
// A reader of the bytes from..to of the file another reader holds, which must stay open
// while this one reads: several threads may read stretches of one file at once.
void text_open_stretch(TextReader& r, const TextReader& whole, int64_t from, int64_t to,
                       size_t bufsize = 1 << 18);
// The next block of whole lines (the last one may lack its line feed); false at the end.
bool text_block(TextReader& r, std::string_view& block);
// The next line without its line feed; false at the end.
bool text_line(TextReader& r, std::string_view& line);
// Back to the start of the file, to read it once more; false with r.error set on a failure.
bool text_rewind(TextReader& r);

}  // namespace dos
