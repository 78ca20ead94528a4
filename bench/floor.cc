// The floor of a full walk that writes what the index needs, for the one-core build case
// to be measured against: a bare recursive walk (getdents64 into one buffer, openat from the
// parent's descriptor, one statx per subdirectory for its mode, mount-root bit and stamp),
// with each piece of the index's own work added by an option, and nothing else: no jobs, no
// descriptor budget, no errors beyond perror.
//   floor ROOT OUTDIR [--sort] [--escape] [--stamps] [--digest] [--sync]
//   --sort    each directory's entries in byte order of their names (copied out of the
//             getdents buffer, as any sort must), files written and subdirectories walked so
//   --escape  names written as the index writes them: a byte below 0x21, DEL and the
//             backslash as "/XX" (most names need none, which is told a word at a time)
//   --stamps  a third file with each directory's identity, times, block size and
//             subdirectory names, seven bits a byte
//   --digest  a 64-bit digest of every byte written (four lanes of multiply and shift)
//   --sync    the files' writing started as they are written, and each synced at the end
// Writes OUTDIR/FINDFIL1.DAT and OUTDIR/FINDFIL2.DAT (and OUTDIR/stamps); with --sort and
// --escape the two are the program's, but for the root's block, which holds the index's own
// files here only as they lie in the root.
// Build: g++ -O2 -std=c++20 -o floor floor.cc
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Dirent64 {
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

bool sorted = false, stamps = false, digest = false, sync_out = false, escapes = false;

struct Out {
  int fd = -1;
  std::vector<char> buf = std::vector<char>(1 << 20);
  size_t n = 0;
  uint64_t lane[4] = {1, 2, 3, 4};
  uint64_t total = 0;
  void flush() {
    if (digest) {
      size_t i = 0;
      for (; i + 32 <= n; i += 32)
        for (int k = 0; k < 4; ++k) {
          uint64_t w;
          std::memcpy(&w, buf.data() + i + 8 * k, 8);
          uint64_t h = (lane[k] ^ w) * 0xBF58476D1CE4E5B9u;
          lane[k] = h ^ (h >> 31);
        }
      for (; i < n; ++i) lane[0] = (lane[0] ^ static_cast<unsigned char>(buf[i])) * 31;
    }
    for (size_t off = 0; off < n;) {
      ssize_t w = write(fd, buf.data() + off, n - off);
      if (w <= 0) {
        perror("write");
        exit(1);
      }
      off += static_cast<size_t>(w);
    }
    if (sync_out) sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    total += n;
    n = 0;
  }
  char* reserve(size_t k) {
    if (n + k > buf.size()) flush();
    return buf.data() + n;
  }
};

Out dirs, names, stamp_out;
long counter = 0;
char dbuf[1 << 16];

char* num6(char* p, long v) {
  char t[24];
  int k = 0;
  do t[k++] = static_cast<char>('0' + v % 10), v /= 10;
  while (v);
  for (int i = k; i < 6; i++) *p++ = '0';
  while (k) *p++ = t[--k];
  return p;
}

// " -> %06ld" and CR LF: made once a directory, copied whole into each of its records.
struct Tail {
  char text[24] = {};
  size_t size = 0;
};

Tail tail_of(long num) {
  Tail t;
  std::memcpy(t.text, " -> ", 4);
  char* p = num6(t.text + 4, num);
  *p++ = '\r';
  *p++ = '\n';
  t.size = static_cast<size_t>(p - t.text);
  return t;
}

// The index's escapes: a byte below 0x21, DEL and the backslash as "/XX". Whether a name
// needs any is told eight bytes at a time (the last word overlapping the one before).
bool word_needs_escape(uint64_t x) {
  constexpr uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
  auto zero = [&](uint64_t v) { return (v - ones) & ~v & highs; };
  return (((x - ones * 0x21) & ~x & highs) | zero(x ^ (ones * 0x7F)) | zero(x ^ (ones * '\\'))) !=
         0;
}

bool byte_needs_escape(unsigned char c) {
  return c <= 0x20 || c == 0x7F || c == '\\';
}

bool needs_escape(std::string_view s) {
  uint64_t x;
  if (s.size() >= 8) {
    for (size_t i = 0; i + 8 < s.size(); i += 8) {
      std::memcpy(&x, s.data() + i, 8);
      if (word_needs_escape(x)) return true;
    }
    std::memcpy(&x, s.data() + s.size() - 8, 8);
    return word_needs_escape(x);
  }
  for (unsigned char c : s)
    if (byte_needs_escape(c)) return true;
  return false;
}

// Writes name at p, escaped where it must be; returns its length there.
size_t put_name(char* p, std::string_view name) {
  if (!escapes || !needs_escape(name)) {
    std::memcpy(p, name.data(), name.size());
    return name.size();
  }
  static const char hex[] = "0123456789ABCDEF";
  size_t n = 0;
  for (unsigned char c : name) {
    if (byte_needs_escape(c)) {
      p[n++] = '/';
      p[n++] = hex[c >> 4];
      p[n++] = hex[c & 15];
    } else {
      p[n++] = static_cast<char>(c);
    }
  }
  return n;
}

void name_rec(std::string_view name, const Tail& tail) {
  char* p = names.reserve(3 * name.size() + 12 + sizeof tail.text);
  std::memcpy(p, "            ", 12);
  const size_t n = std::max<size_t>(put_name(p, name), 12);
  std::memcpy(p + n, tail.text, sizeof tail.text);
  names.n += n + tail.size;
}

char* varint(char* p, uint64_t v) {
  for (; v >= 0x80; v >>= 7) *p++ = static_cast<char>((v & 0x7F) | 0x80);
  *p++ = static_cast<char>(v);
  return p;
}

struct Entry {
  uint64_t head;
  uint32_t off, len;
  bool dir;
};

struct Sub {
  std::string name;
  uint64_t ino = 0, ctime = 0, mtime = 0;
};

// Each level's names and entries, kept from one directory to the next: no allocation a
// directory once the deepest level has been reached.
struct Level {
  std::string text;
  std::vector<Entry> entries;
};
std::deque<Level> levels;  // grown at its end: the levels above keep their place

void walk(int dfd, std::string& path, std::string_view own, const Sub& self, size_t depth) {
  const long num = counter++;
  {
    char* p = dirs.reserve(path.size() + 40);
    char* s = p;
    p = num6(p, num);
    *p++ = ' ';
    std::memcpy(p, path.data(), path.size());
    p += path.size();
    *p++ = '\r';
    *p++ = '\n';
    dirs.n += static_cast<size_t>(p - s);
  }
  const uint64_t block_start = names.total + names.n;
  const Tail tail = tail_of(num);
  name_rec(own, tail);
  if (levels.size() <= depth) levels.resize(depth + 1);
  std::string& text = levels[depth].text;  // the names, back to back
  std::vector<Entry>& entries = levels[depth].entries;
  text.clear();
  entries.clear();
  for (;;) {
    long n = syscall(SYS_getdents64, dfd, dbuf, sizeof dbuf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<Dirent64*>(dbuf + off);
      off += d->d_reclen;
      const char* nm = d->d_name;
      if (nm[0] == '.' && (nm[1] == 0 || (nm[1] == '.' && nm[2] == 0))) continue;
      unsigned char t = d->d_type;
      if (t == DT_UNKNOWN) {
        struct stat st;
        t = (fstatat(dfd, nm, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) ? DT_DIR
                                                                                     : DT_REG;
      }
      const size_t len = std::strlen(nm);
      if (t != DT_DIR && num == 0 && (!strcmp(nm, "FINDFIL1.DAT") || !strcmp(nm, "FINDFIL2.DAT")))
        continue;
      if (!sorted && t != DT_DIR) {
        name_rec({nm, len}, tail);
        continue;
      }
      if (t == DT_DIR && nm[0] == '.') continue;
      unsigned char b[8] = {};
      std::memcpy(b, nm, std::min<size_t>(len, 8));
      uint64_t head = 0;
      for (unsigned char c : b) head = head << 8 | c;
      entries.push_back(
          {head, static_cast<uint32_t>(text.size()), static_cast<uint32_t>(len), t == DT_DIR});
      text.append(nm, len);
    }
  }
  auto name = [&](const Entry& e) { return std::string_view(text.data() + e.off, e.len); };
  if (sorted) {
    std::sort(entries.begin(), entries.end(), [&](const Entry& x, const Entry& y) {
      return x.head != y.head ? x.head < y.head : name(x) < name(y);
    });
    for (const Entry& e : entries)
      if (!e.dir) name_rec(name(e), tail);
  }
  if (stamps) {
    size_t room = 60;
    size_t nsubs = 0;
    for (const Entry& e : entries) room += e.dir ? 10 + e.len : 0, nsubs += e.dir;
    char* p = stamp_out.reserve(room);
    char* s0 = p;
    for (uint64_t v : {self.ino, self.ctime, self.mtime, uint64_t{1},
                       names.total + names.n - block_start, uint64_t{nsubs}})
      p = varint(p, v);
    for (const Entry& e : entries) {
      if (!e.dir) continue;
      p = varint(p, e.len);
      std::memcpy(p, text.data() + e.off, e.len);
      p += e.len;
    }
    stamp_out.n += static_cast<size_t>(p - s0);
  }
  for (const Entry& e : entries) {
    if (!e.dir) continue;
    Sub sub;
    sub.name = name(e);
    struct statx sx;
    if (statx(dfd, sub.name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT,
              STATX_TYPE | STATX_MODE | STATX_INO | STATX_CTIME | STATX_MTIME, &sx) != 0)
      continue;
    const bool enter = (sx.stx_mode & 0222) && !(sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    if (stamps) *stamp_out.reserve(1) = enter, ++stamp_out.n;
    if (!enter) continue;
    sub.ino = sx.stx_ino;
    sub.ctime = static_cast<uint64_t>(sx.stx_ctime.tv_sec) * 1000000000 + sx.stx_ctime.tv_nsec;
    sub.mtime = static_cast<uint64_t>(sx.stx_mtime.tv_sec) * 1000000000 + sx.stx_mtime.tv_nsec;
    int cfd = openat(dfd, sub.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (cfd < 0) {
      perror(sub.name.c_str());
      continue;
    }
    const size_t old = path.size();
    path.push_back('\\');
    path.resize(old + 1 + 3 * sub.name.size());
    path.resize(old + 1 + put_name(path.data() + old + 1, sub.name));
    walk(cfd, path, sub.name, sub, depth + 1);
    path.resize(old);
    close(cfd);
  }
}

// A new file in place of the last run's, as the program puts its new files in place of the
// old ones: truncating a file just written costs more than freeing one.
int open_out(const std::string& path) {
  unlink(path.c_str());
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    perror(path.c_str());
    exit(1);
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr,
            "usage: floor ROOT OUTDIR [--sort] [--escape] [--stamps] [--digest] [--sync]\n");
    return 2;
  }
  for (int i = 3; i < argc; i++) {
    std::string_view a = argv[i];
    sorted |= a == "--sort";
    stamps |= a == "--stamps";
    digest |= a == "--digest";
    sync_out |= a == "--sync";
    escapes |= a == "--escape";
  }
  const std::string d(argv[2]);
  dirs.fd = open_out(d + "/FINDFIL1.DAT");
  names.fd = open_out(d + "/FINDFIL2.DAT");
  if (stamps) stamp_out.fd = open_out(d + "/stamps");
  int rfd = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (rfd < 0) {
    perror(argv[1]);
    return 1;
  }
  struct statx sx;
  Sub root;
  if (statx(rfd, "", AT_EMPTY_PATH, STATX_INO | STATX_CTIME | STATX_MTIME, &sx) == 0)
    root = {"", sx.stx_ino,
            static_cast<uint64_t>(sx.stx_ctime.tv_sec) * 1000000000 + sx.stx_ctime.tv_nsec,
            static_cast<uint64_t>(sx.stx_mtime.tv_sec) * 1000000000 + sx.stx_mtime.tv_nsec};
  std::string path = "C:";
  walk(rfd, path, "C:", root, 0);
  for (Out* o : {&dirs, &names, &stamp_out}) {
    if (o->fd < 0) continue;
    o->flush();
    if (sync_out && fsync(o->fd) != 0) perror("fsync");
    close(o->fd);
  }
  fprintf(stderr, "%ld directories\n", counter);
  return 0;
}
