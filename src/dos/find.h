// Directory search: DOS find-first / find-next, and the one-read listing the walk uses.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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

// One directory read once: every entry with its attributes, in byte order of the names.
struct Listing {
  struct Item {
    uint64_t head;  // the first eight bytes, big-endian and zero-padded: most orders end here
    uint32_t off, len;
    uint8_t attrib;
  };
  std::string names;  // all names back to back
  std::vector<Item> items;
  std::string_view name(const Item& it) const { return {names.data() + it.off, it.len}; }
  void clear() {
    names.clear();
    items.clear();
  }
};

// Reads the directory open as dirfd (host form of a DOS directory), freshly opened, on the
// device dev (a subdirectory on another device is a mount point). With full set, every
// entry is examined for its attributes. Without, nothing is looked up that the entry's
// type tells: plain files and links get no read-only bit, and a subdirectory gets only
// 0x10 and its hidden bit, for the caller to complete with subdir_attrib when it needs
// the rest. "." and ".." are included unless is_root. An unreadable directory yields an
// empty listing.
void list_directory(int dirfd, unsigned long dev, bool is_root, bool full, Listing& out);

// The full attribute of the subdirectory name of dirfd, or -1 when it is gone or no
// longer a directory.
int subdir_attrib(int dirfd, const char* name, unsigned long dev);

// The DOS find-data record. The search state is kept in it, so searches may interleave.
struct ffblk {
  uint8_t ff_attrib = 0;
  std::string ff_name;
  // search state
  Listing ff_reserved;
  size_t ff_next = 0;
  uint8_t ff_mask = 0;
};

// pattern: a DOS directory path followed by "\*.*", for example "C:\DOS\*.*" or "C:\*.*".
// 0 when ffblk was filled with an entry, else -1.
int findfirst(const std::string& pattern, ffblk* blk, int attrib);
int findnext(ffblk* blk);

}  // namespace dos
