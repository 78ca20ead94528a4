// The stamps file: what a rebuild records beside the two index files so that the next one
// may copy the blocks of directories that have not changed instead of reading them again.
//
// It is a file of the program's own, never part of the index: a body of entries, one per
// directory the index records, in the index's order, then a trailer that ties it to the
// pair it was written with (the size and digest of each file), to the volume, to the
// rights of the process that walked, and to the moment its walk began. An entry holds the
// directory's stamp, whether it could be read, the length of its block in the names file
// and the names of its subdirectories that do not begin with a dot; after it, one marker
// per such subdirectory says whether the walk entered it, and when it did, that
// subdirectory's entries follow before the next marker.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "dos/file.h"
#include "dos/find.h"
#include "dos/textfile.h"

namespace idx {

// Where the stamps of the index kept in dir are: a hidden folder, which no walk enters.
inline constexpr const char* stamps_folder = ".vosket";
inline constexpr const char* stamps_name = "stamps";

// A stamp is only trusted when it is older than the walk that recorded it by more than
// the file system's own step of time (a change within the same step as the read that
// recorded the stamp could leave it as it was) and by this much more: the file systems'
// clock may lag the one the walk's start is taken from by a scheduler tick or so.
inline constexpr int64_t racy_window = 50'000'000;  // nanoseconds

struct StampTrailer {
  uint64_t volume = 0;  // of the drive's root
  uint64_t root_ino = 0;
  uint64_t rights = 0;     // dos::reader_rights() of the walk
  int64_t walk_start = 0;  // dos::stamp_clock() before the walk's first look
  uint64_t dirs_size = 0, dirs_digest = 0;
  uint64_t names_size = 0, names_digest = 0;
  uint64_t body_size = 0, body_digest = 0;
};

// One directory's entry.
struct StampEntry {
  dos::DirStamp stamp;
  bool listed = false;  // it was read; its stamp is worth comparing
  uint64_t block = 0;   // bytes of its block in the names file
  std::vector<std::string> subdirs;
};

// Writing, into a writer whose hash is set (the body's digest): the head, the entries and
// markers in order, then the trailer.
void put_head(dos::TextWriter& w);
void put_entry(dos::TextWriter& w, const dos::DirStamp& stamp, bool listed, uint64_t block,
               const std::vector<std::string_view>& subdirs);
void put_marker(dos::TextWriter& w, bool entered);
void put_trailer(dos::TextWriter& w, const StampTrailer& t);

// A file read in order, in pieces that stay whole in the buffer.
struct ByteReader {
  dos::File file;
  std::vector<char> buf;
  size_t start = 0, end = 0;
  bool eof = false;
};

// The previous index, read alongside the walk: its stamps and its names file.
struct Previous {
  std::string stamps_path;
  ByteReader stamps, names;
  uint64_t body_size = 0, body_left = 0;
  uint64_t digest = 0;      // of the stamps' body: which stamps file this is
  int64_t walk_start = 0;   // of the walk that wrote them
  int64_t granularity = 0;  // of the drive's file system, dos::stamp_granularity()
  int32_t next_number = 0;  // the old number of the next entry
  bool broken = false;      // the files did not hold what their trailer promised
};

// Why a directory's block in the previous index may be copied rather than read, or why
// not. Said to the user by VOSKET_EXPLAIN=1 through verdict_text.
enum class Verdict {
  copy,         // it is what it was
  root,         // the root, read by every walk
  new_dir,      // the previous index has no entry for it
  unread,       // the previous walk could not read it
  no_identity,  // its file system tells no identity for it
  moved,        // its stamp moved
  racy,         // its stamp was too near the previous walk's start to tell a change after
  named,        // an event named it
  unlooked,     // it could not be looked up
  full,         // the walk is full: the previous index is not used
};
const char* verdict_text(Verdict v);

// What the trust of the previous index's stamps depends on besides the stamps themselves.
struct Trust {
  int64_t walk_start = 0;   // of the walk that recorded them, dos::stamp_clock()
  int64_t granularity = 0;  // of the drive's file system, dos::stamp_granularity()
};

// May a directory's old block be copied? old is its entry in the previous index (nullptr:
// none), now the stamp taken before this walk would read it, named whether an event named
// it since the previous walk began. Copied only when it was read then, its identity is
// known, its stamp has not moved, and that stamp is older than the previous walk's start
// by more than the file system's step and the racy window: a change after that walk read
// it then moved its stamp.
Verdict may_copy(const StampEntry* old, const dos::DirStamp& now, const Trust& trust, bool named);

// Opens the previous index for reading alongside the walk when the stamps file is one of
// ours, whole, and was written with this very pair, on this volume, with these rights, by
// a walk that began before expect.walk_start (now). False otherwise: the walk is then full.
bool open_previous(const std::string& dirs_path, const std::string& names_path,
                   const std::string& stamps_path, const StampTrailer& expect, Previous& prev);
// Whether a file stands at path that is not a stamps file: it is then the user's, and left
// alone.
bool foreign_file(const std::string& path);

// A second reader of the stamps alone, from their first entry, for a look ahead of the
// walk; false when the file cannot be opened again.
bool read_stamps_again(const Previous& prev, Previous& again);

// Reading alongside the walk; each sets prev.broken and returns false when the files do
// not hold what they should.
bool read_entry(Previous& prev, StampEntry& e, int32_t& old_number);
bool read_marker(Previous& prev, bool& entered);
// Skips an entry's block in the names file.
bool skip_block(Previous& prev, const StampEntry& e);
// Skips what follows an entry already read: its block and every entry below it.
bool skip_below(Previous& prev, const StampEntry& e);
// Skips what a subdirectory's marker begins: nothing, or its entries.
bool skip_subdir(Previous& prev);
// Copies an entry's block into out, its records numbered anew.
bool copy_block(Previous& prev, const StampEntry& e, int32_t old_number, int32_t number,
                dos::TextWriter& out);

}  // namespace idx
