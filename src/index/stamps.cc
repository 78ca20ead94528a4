#include "index/stamps.h"

#include <algorithm>
#include <cstring>

#include "index/record.h"

namespace idx {
namespace {

// The file's first bytes: the program's mark, then the version of the format. A file with
// the mark is ours, whatever its version or damage, and replaced by the next rebuild.
constexpr char magic[8] = {'V', 'S', 'K', 'S', 'T', 'M', 'P', '1'};
constexpr size_t mark_size = 7;
constexpr size_t trailer_fields = 11;
constexpr size_t trailer_size = trailer_fields * 8 + sizeof magic;
constexpr size_t max_name = 1 << 16;  // far above any host's name length
// What the readers of the previous index hold: the stamps are read in small pieces, the
// names file, which the writer copies from, in larger ones (fewer calls on its way), so
// that a reusing rebuild takes no more memory than a full walk and no longer than before.
constexpr size_t stamps_read = 1 << 15, names_read = 1 << 17;

// Puts v at p, seven bits a byte, lowest first: at most ten bytes. Returns the end.
char* varint_at(char* p, uint64_t v) {
  for (; v >= 0x80; v >>= 7) *p++ = static_cast<char>((v & 0x7F) | 0x80);
  *p++ = static_cast<char>(v);
  return p;
}

// Lowest byte first, whatever the host's own byte order.
void put_u64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

uint64_t get_u64(const char* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(p[i]);
  return v;
}

// Makes n bytes stand unread in the buffer; false at the end of the file first.
bool want(ByteReader& r, size_t n) {
  while (r.end - r.start < n) {
    if (r.eof) return false;
    if (r.start > 0) {
      std::memmove(r.buf.data(), r.buf.data() + r.start, r.end - r.start);
      r.end -= r.start;
      r.start = 0;
    }
    if (r.buf.size() < n) r.buf.resize(n);
    std::string err;
    long got = r.file.read(r.buf.data() + r.end, r.buf.size() - r.end, err);
    if (got <= 0) {
      r.eof = true;
      return false;
    }
    r.end += static_cast<size_t>(got);
  }
  return true;
}

void start_reading(ByteReader& r, dos::File f, size_t size) {
  r.file = std::move(f);
  r.buf.resize(size);
  r.start = r.end = 0;
  r.eof = false;
}

// Returns false so that a reader can mark the index broken and leave in one statement.
bool fail(Previous& prev) {
  prev.broken = true;
  return false;
}

// The next n bytes of the body, or nullptr.
const char* take_body(Previous& prev, size_t n) {
  // body_left keeps readers out of the trailer, which follows in the same file.
  if (prev.body_left < n || !want(prev.stamps, n)) return nullptr;
  const char* p = prev.stamps.buf.data() + prev.stamps.start;
  prev.stamps.start += n;
  prev.body_left -= n;
  return p;
}

bool get_varint(Previous& prev, uint64_t& v) {
  v = 0;
  ByteReader& r = prev.stamps;
  // Most numbers stand whole in the buffer: decoded there, without a call a byte.
  if (r.end - r.start >= 10 && prev.body_left >= 10) {
    const auto* p = reinterpret_cast<const unsigned char*>(r.buf.data() + r.start);
    for (size_t i = 0; i < 10; ++i) {
      v |= static_cast<uint64_t>(p[i] & 0x7F) << (7 * i);
      if (!(p[i] & 0x80)) {
        r.start += i + 1;
        prev.body_left -= i + 1;
        return true;
      }
    }
    // Ten bytes that each announce another cannot be a 64-bit number.
    return fail(prev);
  }
  // Near the end of the buffer or the body, a byte at a time: take_body refills the one and stops
  // at the other.
  for (int shift = 0; shift < 64; shift += 7) {
    const char* p = take_body(prev, 1);
    if (!p) return fail(prev);
    auto b = static_cast<unsigned char>(*p);
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (!(b & 0x80)) return true;
  }
  return fail(prev);
}

// Reads a whole file: its size and digest; with keep set, all but its last keep bytes are
// digested and those are left in tail.
bool digest_file(dos::File& f, dos::ContentHash& h, size_t keep, std::string& tail) {
  std::vector<char> buf(names_read);
  tail.clear();
  std::string err;
  for (;;) {
    long got = f.read(buf.data(), buf.size(), err);
    if (got < 0) return false;
    if (got == 0) break;
    tail.append(buf.data(), static_cast<size_t>(got));
    if (tail.size() > keep) {
      h.add(tail.data(), tail.size() - keep);
      tail.erase(0, tail.size() - keep);
    }
  }
  return f.rewind(err);
}

bool same_digest(dos::File& f, uint64_t size, uint64_t digest) {
  dos::ContentHash h;
  std::string none;
  return digest_file(f, h, 0, none) && h.size == size && h.digest() == digest;
}

}  // namespace

const char* verdict_text(Verdict v) {
  switch (v) {
    case Verdict::copy:
      return "its block is copied";
    case Verdict::root:
      return "the root is read by every walk";
    case Verdict::new_dir:
      return "it is new since the last walk";
    case Verdict::unread:
      return "the last walk could not read it";
    case Verdict::no_identity:
      return "its file system tells no identity for it";
    case Verdict::moved:
      return "its stamp moved";
    case Verdict::racy:
      return "its stamp was too near the last walk's start to be trusted";
    case Verdict::named:
      return "an event named it";
    case Verdict::unlooked:
      return "it could not be looked up";
    case Verdict::full:
      break;
  }
  return "the walk is full";
}

Verdict may_copy(const StampEntry* old, const dos::DirStamp& now, const Trust& trust, bool named) {
  if (!old) return Verdict::new_dir;
  if (!old->listed) return Verdict::unread;
  if (named) return Verdict::named;
  if (old->stamp.ino == 0 || now.ino == 0) return Verdict::no_identity;
  if (old->stamp != now) return Verdict::moved;
  // The file system's times are whole steps: a stamp s stands for any moment in [s, s+step).
  const int64_t trusted_before = trust.walk_start - racy_window - trust.granularity;
  if (old->stamp.ctime >= trusted_before || old->stamp.mtime >= trusted_before)
    return Verdict::racy;
  return Verdict::copy;
}

void put_head(dos::TextWriter& w) {
  dos::text_put(w, std::string_view(magic, sizeof magic));
}

void put_entry(dos::TextWriter& w, const dos::DirStamp& stamp, bool listed, uint64_t block,
               const std::vector<std::string_view>& subdirs) {
  // The numbers in one piece; each name in one more, so that however many subdirectories
  // a directory has, the writer's buffer needs room for only one of them at a time.
  char* const start = dos::text_reserve(w, 6 * 10);
  char* p = start;
  for (uint64_t v :
       {stamp.ino, static_cast<uint64_t>(stamp.ctime), static_cast<uint64_t>(stamp.mtime),
        uint64_t{listed}, block, uint64_t{subdirs.size()}})
    p = varint_at(p, v);
  dos::text_commit(w, static_cast<size_t>(p - start));
  for (std::string_view s : subdirs) {
    char* const at = dos::text_reserve(w, 10 + s.size());
    char* q = varint_at(at, s.size());
    std::memcpy(q, s.data(), s.size());
    dos::text_commit(w, static_cast<size_t>(q + s.size() - at));
  }
}

void put_marker(dos::TextWriter& w, bool entered) {
  *dos::text_reserve(w, 1) = entered ? '\1' : '\0';
  dos::text_commit(w, 1);
}

void put_trailer(dos::TextWriter& w, const StampTrailer& t) {
  // The same order as open_previous reads back. The last field is written as zero and not looked
  // at there.
  const uint64_t v[trailer_fields] = {t.volume,
                                      t.root_ino,
                                      t.rights,
                                      static_cast<uint64_t>(t.walk_start),
                                      t.dirs_size,
                                      t.dirs_digest,
                                      t.names_size,
                                      t.names_digest,
                                      t.body_size,
                                      t.body_digest,
                                      0};
  char* p = dos::text_reserve(w, trailer_size);
  for (size_t i = 0; i < trailer_fields; ++i) put_u64(p + 8 * i, v[i]);
  std::memcpy(p + trailer_fields * 8, magic, sizeof magic);
  dos::text_commit(w, trailer_size);
}

bool foreign_file(const std::string& path) {
  dos::File f;
  std::string err;
  dos::Fault o = f.open_read(path, err);
  if (o == dos::Fault::gone) return false;
  if (o != dos::Fault::none) return true;
  char head[sizeof magic];
  size_t got = 0;
  while (got < sizeof head) {
    long n = f.read(head + got, sizeof head - got, err);
    if (n < 0) return true;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Ours begin with the mark, however damaged they are after it; an empty file is what a
  // disk may leave of one it had not yet written when the power went.
  if (got == 0 || (got >= mark_size && std::memcmp(head, magic, mark_size) == 0)) return false;
  // Or they end with their trailer's mark, however damaged their first bytes: kept for the
  // user's, such a file would make every rebuild a full walk for good.
  dos::ContentHash ignored;
  std::string tail;
  if (!f.rewind(err) || !digest_file(f, ignored, sizeof magic, tail)) return true;
  return tail.size() != sizeof magic || std::memcmp(tail.data(), magic, sizeof magic) != 0;
}

bool open_previous(const std::string& dirs_path, const std::string& names_path,
                   const std::string& stamps_path, const StampTrailer& expect, Previous& prev) {
  std::string err, tail;
  dos::File s, d, n;
  if (s.open_read(stamps_path, err) != dos::Fault::none) return false;
  dos::ContentHash body;
  if (!digest_file(s, body, trailer_size, tail) || tail.size() != trailer_size ||
      std::memcmp(tail.data() + trailer_fields * 8, magic, sizeof magic) != 0)
    return false;
  uint64_t v[trailer_fields];
  for (size_t i = 0; i < trailer_fields; ++i) v[i] = get_u64(tail.data() + 8 * i);
  StampTrailer t{v[0], v[1], v[2], static_cast<int64_t>(v[3]), v[4], v[5], v[6], v[7], v[8], v[9]};
  // A clock set back since that walk could give a change a time that was already used.
  if (t.volume != expect.volume || t.root_ino != expect.root_ino || t.rights != expect.rights ||
      t.walk_start >= expect.walk_start || t.body_size != body.size ||
      t.body_digest != body.digest())
    return false;
  if (d.open_read(dirs_path, err) != dos::Fault::none ||
      !same_digest(d, t.dirs_size, t.dirs_digest) ||
      n.open_read(names_path, err) != dos::Fault::none ||
      !same_digest(n, t.names_size, t.names_digest))
    return false;
  start_reading(prev.stamps, std::move(s), stamps_read);
  start_reading(prev.names, std::move(n), names_read);
  prev.stamps_path = stamps_path;
  prev.body_size = prev.body_left = t.body_size;
  const char* head = take_body(prev, sizeof magic);
  if (!head || std::memcmp(head, magic, sizeof magic) != 0) return false;
  prev.digest = t.body_digest;
  prev.walk_start = t.walk_start;
  prev.next_number = 0;
  prev.broken = false;
  return true;
}

bool read_stamps_again(const Previous& prev, Previous& again) {
  dos::File f;
  std::string err;
  if (f.open_read(prev.stamps_path, err) != dos::Fault::none) return false;
  start_reading(again.stamps, std::move(f), stamps_read);
  again.body_size = again.body_left = prev.body_size;
  again.next_number = 0;
  const char* head = take_body(again, sizeof magic);
  return head && std::memcmp(head, magic, sizeof magic) == 0;
}

bool read_entry(Previous& prev, StampEntry& e, int32_t& old_number) {
  uint64_t ino, ctime, mtime, listed, count;
  if (!get_varint(prev, ino) || !get_varint(prev, ctime) || !get_varint(prev, mtime) ||
      !get_varint(prev, listed) || !get_varint(prev, e.block) || !get_varint(prev, count))
    return false;
  // Each name takes at least its length byte, so a count above the bytes left is false. Checking
  // before the resize keeps a damaged count from asking for huge memory. The second test keeps
  // next_number from overflowing.
  if (count > prev.body_left || prev.next_number == INT32_MAX) return fail(prev);
  e.stamp = {ino, static_cast<int64_t>(ctime), static_cast<int64_t>(mtime)};
  e.listed = listed == 1;
  e.subdirs.resize(count);
  for (std::string& name : e.subdirs) {
    uint64_t len;
    if (!get_varint(prev, len)) return false;
    const char* p = len <= max_name ? take_body(prev, len) : nullptr;
    if (!p) return fail(prev);
    name.assign(p, len);
  }
  // Numbers follow the order of reading, so skipped entries must pass through here too, or later
  // ones would get a wrong old number.
  old_number = prev.next_number++;
  return true;
}

bool read_marker(Previous& prev, bool& entered) {
  const char* p = take_body(prev, 1);
  if (!p || (*p != 0 && *p != 1)) return fail(prev);
  entered = *p == 1;
  return true;
}

namespace {

bool skip_bytes(Previous& prev, uint64_t n) {
  // Goes by what the buffer holds at a time, so a long block need not fit in it.
  while (n > 0) {
    if (!want(prev.names, 1)) return fail(prev);
    size_t k = static_cast<size_t>(std::min<uint64_t>(n, prev.names.end - prev.names.start));
    prev.names.start += k;
    n -= k;
  }
  return true;
}

}  // namespace

bool skip_block(Previous& prev, const StampEntry& e) {
  return skip_bytes(prev, e.block);
}

// Called with e's entry read, its block and markers still ahead. One counter serves all levels,
// since the walk ends only when no marker at any level is left. Say e has two subdirectories and
// the first was entered and has one of its own, not entered: markers goes 2, 1, then 2 with the
// new entry, then 1 and 0.
bool skip_below(Previous& prev, const StampEntry& e) {
  // The entries below are read and dropped one by one, each with its block.
  uint64_t markers = e.subdirs.size();
  if (!skip_block(prev, e)) return false;
  StampEntry below;
  for (;;) {
    bool entered = false;
    while (markers > 0 && !entered) {
      if (!read_marker(prev, entered)) return false;
      --markers;
    }
    if (!entered) return true;
    int32_t ignored;
    if (!read_entry(prev, below, ignored) || !skip_block(prev, below)) return false;
    markers += below.subdirs.size();
  }
}

// Takes one subdirectory's marker and, if it was entered, its entry and all below it, leaving both
// streams just past that subtree.
bool skip_subdir(Previous& prev) {
  bool entered;
  if (!read_marker(prev, entered)) return false;
  if (!entered) return true;
  StampEntry e;
  int32_t ignored;
  return read_entry(prev, e, ignored) && skip_below(prev, e);
}

namespace {

// Puts whole records of a block into out, each numbered now where it was numbered was.
bool renumber(std::string_view records, std::string_view was, std::string_view now,
              dos::TextWriter& out) {
  while (!records.empty()) {
    size_t nl = records.find('\n');
    if (nl + 1 < was.size() || records.compare(nl + 1 - was.size(), was.size(), was) != 0)
      return false;
    dos::text_put(out, records.substr(0, nl + 1 - was.size()));
    dos::text_put(out, now);
    records.remove_prefix(nl + 1);
  }
  return true;
}

}  // namespace

bool copy_block(Previous& prev, const StampEntry& e, int32_t old_number, int32_t number,
                dos::TextWriter& out) {
  // In pieces, each of whole records: however large the block, no more of it is held.
  constexpr size_t piece_size = names_read;
  const NameTail was_tail = name_record_tail(old_number), now_tail = name_record_tail(number);
  const std::string_view was = was_tail.view(), now = now_tail.view();
  ByteReader& r = prev.names;
  uint64_t left = e.block;
  size_t need = piece_size;
  while (left > 0) {
    if (!want(r, static_cast<size_t>(std::min<uint64_t>(left, need)))) return fail(prev);
    std::string_view piece(r.buf.data() + r.start,
                           static_cast<size_t>(std::min<uint64_t>(left, r.end - r.start)));
    if (old_number != number) {
      size_t nl = piece.rfind('\n');
      if (nl == std::string_view::npos) {  // a record longer than what is read yet
        if (piece.size() == left || piece.size() > max_record) return fail(prev);
        need = piece.size() + piece_size;
        continue;
      }
      piece = piece.substr(0, nl + 1);
      if (!renumber(piece, was, now, out)) return fail(prev);
    } else {
      dos::text_put(out, piece);
    }
    r.start += piece.size();
    left -= piece.size();
    need = piece_size;
  }
  return true;
}

}  // namespace idx
