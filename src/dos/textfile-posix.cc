#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dos/textfile.h"

namespace dos {

void text_open_writer(TextWriter& w, int fd, std::string path, size_t bufsize) {
  w.fd = fd;
  w.path = std::move(path);
  w.buf.resize(bufsize);
  w.used = 0;
  w.error = 0;
}

static void drain(TextWriter& w) {
  size_t done = 0;
  while (done < w.used && w.error == 0) {
    ssize_t n = write(w.fd, w.buf.data() + done, w.used - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      w.error = errno;
    } else if (n == 0) {
      w.error = ENOSPC;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  w.used = 0;
}

char* text_reserve(TextWriter& w, size_t n) {
  if (w.buf.size() - w.used < n) {
    drain(w);
    if (w.buf.size() < n) w.buf.resize(n);
  }
  return w.buf.data() + w.used;
}

void text_put(TextWriter& w, std::string_view s) {
  char* p = text_reserve(w, s.size());
  std::memcpy(p, s.data(), s.size());
  w.used += s.size();
}

bool text_flush(TextWriter& w) {
  drain(w);
  return w.error == 0;
}

void text_open_reader(TextReader& r, int fd, std::string path, size_t bufsize) {
  r.fd = fd;
  r.path = std::move(path);
  r.buf.resize(bufsize);
  r.start = r.end = 0;
  r.eof = false;
  r.ctrlz = false;
  r.unterminated = false;
  r.error = 0;
}

// Fills the buffer after moving the unread bytes to its front; false when nothing came.
static bool refill(TextReader& r) {
  if (r.eof) return false;
  if (r.start > 0) {
    std::memmove(r.buf.data(), r.buf.data() + r.start, r.end - r.start);
    r.end -= r.start;
    r.start = 0;
  }
  if (r.end == r.buf.size()) r.buf.resize(r.buf.size() * 2);  // a line longer than the buffer
  for (;;) {
    ssize_t n = read(r.fd, r.buf.data() + r.end, r.buf.size() - r.end);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) r.error = errno;
    if (n <= 0) {
      r.eof = true;
      return false;
    }
    const char* z = static_cast<const char*>(std::memchr(r.buf.data() + r.end, 0x1A, n));
    if (z) {
      r.end = static_cast<size_t>(z - r.buf.data());
      r.eof = true;
      r.ctrlz = true;
    } else {
      r.end += static_cast<size_t>(n);
    }
    return true;
  }
}

bool text_block(TextReader& r, std::string_view& block) {
  for (;;) {
    const char* base = r.buf.data() + r.start;
    size_t avail = r.end - r.start;
    if (avail > 0) {
      const void* nl = memrchr(base, '\n', avail);
      if (nl || r.eof) {
        size_t len = nl ? static_cast<size_t>(static_cast<const char*>(nl) - base) + 1 : avail;
        block = std::string_view(base, len);
        r.unterminated = !nl;
        r.start += len;
        return true;
      }
    }
    if (!refill(r) && r.end == r.start) return false;
  }
}

bool text_line(TextReader& r, std::string_view& line) {
  for (;;) {
    const char* base = r.buf.data() + r.start;
    size_t avail = r.end - r.start;
    const void* nl = avail ? std::memchr(base, '\n', avail) : nullptr;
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
