// Directory search: a directory read once, every entry with its DOS attributes, in byte
// order of the names; and the opaque handle of an open directory the walk steps through.
//
// Shared by every platform (find.cc): the mask rule and the order of a listing. Every
// platform provides (find-<platform>.cc) the rest.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "dos/file.h"

namespace dos {

enum : uint8_t {
  FA_RDONLY = 0x01,
  FA_HIDDEN = 0x02,
  FA_SYSTEM = 0x04,
  FA_LABEL = 0x08,
  FA_DIREC = 0x10,
  FA_ARCH = 0x20,
};

// DOS's mask rule: ordinary files always match; hidden, system, label and directory
// entries only with their bit in the mask; read-only and archive change nothing.
inline bool attrib_matches(uint8_t mask, uint8_t attrib) {
  constexpr uint8_t special = FA_HIDDEN | FA_SYSTEM | FA_LABEL | FA_DIREC;
  return (attrib & special & ~mask) == 0;
}

// One directory read once: every entry but "." and "..", with its attributes.
struct Listing {
  struct Item {
    uint64_t head;  // the first eight bytes, big-endian and zero-padded: most orders end here
    uint32_t off;
    uint16_t len;  // no name is longer: 255 UTF-16 units make at most 765 bytes
    uint8_t attrib;
  };
  std::string names;  // all names back to back
  std::vector<Item> items;
  std::string_view name(const Item& it) const { return {names.data() + it.off, it.len}; }
  void clear() {
    names.clear();
    items.clear();
  }
  void add(std::string_view name, uint8_t attrib) {
    items.push_back({head_of(name), static_cast<uint32_t>(names.size()),
                     static_cast<uint16_t>(name.size()), attrib});
    names.append(name);
  }
  // The first eight bytes read as a big-endian number: their order is the bytes' order.
  static uint64_t head_of(std::string_view name) {
    uint64_t head = 0;
    if (name.size() >= 8) {
      unsigned char b[8];
      std::memcpy(b, name.data(), 8);
      for (unsigned char c : b) head = head << 8 | c;
      return head;
    }
    for (size_t i = 0; i < name.size(); ++i)
      head |= uint64_t{static_cast<unsigned char>(name[i])} << (56 - 8 * i);
    return head;
  }
  // Puts the entries in byte order of their names, so that an index and the first match
  // in change mode never depend on the order a file system keeps.
  void sort();
};

// An open directory. Moves, never copies; closed by its destructor. The handle is the
// platform's: a descriptor on POSIX, on Windows (whose listing takes a path) its own record
// of the directory's path.
class Dir {
 public:
  Dir() = default;
  Dir(Dir&& o) noexcept : handle_(o.handle_) { o.handle_ = -1; }
  Dir& operator=(Dir&& o) noexcept {
    if (this != &o) {
      close();
      handle_ = o.handle_;
      o.handle_ = -1;
    }
    return *this;
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir() { close(); }
  bool is_open() const { return handle_ != -1; }
  void close();

 private:
  friend struct DirAccess;  // the platform's side
  intptr_t handle_ = -1;
};

// Opens the root of a drive and tells its identity.
Fault open_root_dir(const std::string& host_path, Dir& out, FileId& id, std::string& err);
// Opens the subdirectory name of parent; a symbolic link is never followed (Fault::link).
Fault open_subdir(const Dir& parent, std::string_view name, Dir& out, std::string& err);
// Opens the subdirectory name of parent only as a place to look names up from: no listing
// can be read from it, but it costs less to open where the platform can tell the two.
Fault open_subdir_to_look_in(const Dir& parent, std::string_view name, Dir& out, std::string& err);
// Opens the directory reached from `from` through names, following no link on the way.
// A walk that keeps only some directories open reaches the others this way.
Fault open_below(const Dir& from, const std::vector<std::string_view>& names, Dir& out,
                 std::string& err);

// Reads the open directory d, which lies on the drive whose root is drive. Nothing is
// looked up that the listing does not tell: on POSIX, plain files and links get no
// read-only bit, and a subdirectory gets 0x10 and its hidden bit only, for the caller to
// complete with subdir_attrib when it needs the rest (Windows' listing tells them all).
// Fault::none with the listing sorted, else err.
Fault list_directory(const Dir& d, const FileId& drive, Listing& out, std::string& err);

// What tells whether a directory changed since it was last read: its identity on its
// volume and its change and modification times (nanoseconds since 1970). Any entry added,
// removed or renamed in it moves both times, and the change time also moves when its mode
// changes or its modification time is set, which no user can set back. A zero identity
// (where the platform does not tell) never matches.
struct DirStamp {
  uint64_t ino = 0;
  int64_t ctime = 0, mtime = 0;
  bool operator==(const DirStamp&) const = default;
};

// The full attribute of the subdirectory name of parent (0x10 and its hidden, read-only
// and system bits: system for a mount point or one of roots, the drives' roots):
// Fault::none with attrib set, and stamp, when given, with the directory's stamp.
// Fault::gone when it is gone or no longer a directory; Fault::forbidden when nothing of
// it may be looked up (a parent that may be listed but not searched); any other fault, an
// I/O error, with err.
Fault subdir_attrib(const Dir& parent, std::string_view name, const FileId& drive,
                    const std::vector<FileId>& roots, uint8_t& attrib, std::string& err,
                    DirStamp* stamp = nullptr);
// The same for the subdirectory name of the directory reached from `from` through names,
// without opening that directory. A link on the way may be followed, so what this tells
// may only confirm a stamp recorded before, never lead to anything read.
Fault subdir_attrib_below(const Dir& from, const std::vector<std::string_view>& names,
                          std::string_view name, const FileId& drive,
                          const std::vector<FileId>& roots, uint8_t& attrib, std::string& err,
                          DirStamp& stamp);

// Whether the stamps of the volume of the open directory root can be trusted to move with
// every change: a local file system with fine times. Elsewhere (network file systems, FAT,
// or a platform that gives no change time) every rebuild reads every directory.
bool stamps_trusted(const Dir& root);
// The coarsest step of the times kept on the volume of the open directory root, in
// nanoseconds, as the root's own times show it: a volume keeps whole steps, so its times
// are multiples of its step, and the step told is never finer than the volume's (it may be
// coarser, by the chance of a time that falls on a whole second, which costs only a read).
// ext2, ext3 and ext4 with 128-byte inodes keep whole seconds, most others nanoseconds.
int64_t stamp_granularity(const Dir& root);
// The coarsest of 1 ns, 10 ns, ... 1 s and 2 s that divides t (nanoseconds): the step a
// time kept in steps of its volume shows.
int64_t step_of(int64_t t);
// The clock the file systems stamp with, in nanoseconds since 1970.
int64_t stamp_clock();
// Stands for what the walk may read with this process's rights (user, groups): a stamp
// recorded with other rights does not say what these could read.
uint64_t reader_rights();

}  // namespace dos
