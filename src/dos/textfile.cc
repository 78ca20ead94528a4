#include "dos/textfile.h"

#include <algorithm>
#include <cstring>

namespace dos {

void text_open_writer(TextWriter& w, File& file, std::string path, size_t bufsize) {
  w.file = &file;
  w.path = std::move(path);
  w.buf.resize(bufsize);
  w.used = 0;
  w.drained = 0;
  w.error.clear();
}

namespace {

uint64_t mix_word(uint64_t h, uint64_t w) {
  h = (h ^ w) * 0xBF58476D1CE4E5B9u;
  return h ^ (h >> 31);
}

uint64_t load_word(const char* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);  // the build's hosts are all little-endian
  return w;
}

}  // namespace

// Four lanes take the words in turn, so that their multiplications overlap.
void ContentHash::add(const char* p, size_t n) {
  while (n > 0) {
    if (size % 32 == 0) {
      for (; n >= 32; p += 32, n -= 32, size += 32)
        for (int i = 0; i < 4; ++i) lane[i] = mix_word(lane[i], load_word(p + 8 * i));
      if (n == 0) break;
    }
    if (size % 8 == 0 && n >= 8) {
      lane[size / 8 % 4] = mix_word(lane[size / 8 % 4], load_word(p));
      p += 8, n -= 8, size += 8;
      continue;
    }
    pending |= static_cast<uint64_t>(static_cast<unsigned char>(*p++)) << (8 * (size % 8));
    --n;
    if (++size % 8 == 0) {
      lane[(size / 8 - 1) % 4] = mix_word(lane[(size / 8 - 1) % 4], pending);
      pending = 0;
    }
  }
}

uint64_t ContentHash::digest() const {
  uint64_t h = mix_word(pending, size);
  for (uint64_t l : lane) h = mix_word(h, l);
  return h;
}

static void drain(TextWriter& w) {
  if (w.error.empty() && w.used > 0) {
    if (w.hash) w.hash->add(w.buf.data(), w.used);
    if (w.file->write_all(w.buf.data(), w.used, w.error) && w.to_sync) w.file->start_writeback();
  }
  w.drained += w.used;
  w.used = 0;
}

char* text_reserve_drained(TextWriter& w, size_t n) {
  drain(w);
  if (w.buf.size() < n) w.buf.resize(n);
  return w.buf.data() + w.used;
}

void text_put(TextWriter& w, std::string_view s) {
  char* p = text_reserve(w, s.size());
  std::memcpy(p, s.data(), s.size());
  w.used += s.size();
}

bool text_flush(TextWriter& w) {
  drain(w);
  return w.error.empty();
}

void text_open_reader(TextReader& r, File file, std::string path, size_t bufsize) {
  r.file = std::move(file);
  r.path = std::move(path);
  r.buf.resize(bufsize);
  r.start = r.end = 0;
  r.eof = r.ctrlz = r.unterminated = r.too_long = false;
  r.error.clear();
}

void text_open_stretch(TextReader& r, const TextReader& whole, int64_t from, int64_t to,
                       size_t bufsize) {
  r.path = whole.path;
  r.source = &whole.file;
  r.at = from;
  r.stop = to;
  r.buf.resize(bufsize);
  r.start = r.end = 0;
  r.eof = r.ctrlz = r.unterminated = r.too_long = false;
  r.error.clear();
}

// Fills the buffer after moving the unread bytes to its front; false when nothing came.
static bool refill(TextReader& r) {
  if (r.eof) return false;
  if (r.start > 0) {
    std::memmove(r.buf.data(), r.buf.data() + r.start, r.end - r.start);
    r.end -= r.start;
    r.start = 0;
  }
  if (r.end == r.buf.size()) {             // a line longer than the buffer
    if (r.buf.size() >= r.max_line + 2) {  // room for the line and its CR LF
      r.too_long = true;
      r.eof = true;
      return false;
    }
    r.buf.resize(std::min(std::max(r.buf.size() * 2, size_t{4096}), r.max_line + 2));
  }
  long n;
  if (r.source) {
    const int64_t left = r.stop - r.at;
    const size_t room = r.buf.size() - r.end;
    n = left <= 0 ? 0
                  : r.source->read_at(
                        r.buf.data() + r.end,
                        left < static_cast<int64_t>(room) ? static_cast<size_t>(left) : room, r.at,
                        r.error);
    if (n > 0) r.at += n;
  } else {
    n = r.file.read(r.buf.data() + r.end, r.buf.size() - r.end, r.error);
  }
  if (n <= 0) {
    r.eof = true;
    return false;
  }
  size_t got = static_cast<size_t>(n);
  const char* z = static_cast<const char*>(std::memchr(r.buf.data() + r.end, 0x1A, got));
  if (z) {
    r.end = static_cast<size_t>(z - r.buf.data());
    r.eof = true;
    r.ctrlz = true;
  } else {
    r.end += got;
  }
  return true;
}

// The last line feed in [p, p + n), or nullptr.
static const char* last_newline(const char* p, size_t n) {
  std::string_view s(p, n);
  size_t at = s.rfind('\n');
  return at == std::string_view::npos ? nullptr : p + at;
}

bool text_block(TextReader& r, std::string_view& block) {
  for (;;) {
    const char* base = r.buf.data() + r.start;
    size_t avail = r.end - r.start;
    if (avail > 0) {
      const char* nl = last_newline(base, avail);
      if (nl || r.eof) {
        size_t len = nl ? static_cast<size_t>(nl - base) + 1 : avail;
        if (!nl && r.too_long) return false;
        block = std::string_view(base, len);
        r.unterminated = !nl;
        r.start += len;
        return true;
      }
    }
    if (!refill(r) && r.end == r.start) return false;
  }
}

bool text_rewind(TextReader& r) {
  r.start = r.end = 0;
  r.eof = r.ctrlz = r.unterminated = r.too_long = false;
  r.error.clear();
  return r.file.rewind(r.error);
}

bool text_line(TextReader& r, std::string_view& line) {
  for (;;) {
    const char* base = r.buf.data() + r.start;
    size_t avail = r.end - r.start;
    const void* nl = avail ? std::memchr(base, '\n', avail) : nullptr;
    if (!nl && r.too_long) return false;
    if (nl || (r.eof && avail > 0)) {
      size_t len = nl ? static_cast<size_t>(static_cast<const char*>(nl) - base) : avail;
      line = std::string_view(base, len);
      r.unterminated = !nl;
      r.start += nl ? len + 1 : len;
      return true;
    }
    if (!refill(r) && r.end == r.start) return false;
  }
}

}  // namespace dos
