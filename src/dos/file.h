// Files: an opaque handle with the few operations the index files and the cd file need,
// and a file's identity.
//
// Every platform provides (file-<platform>.cc) all that is declared here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace dos {

// Why an operation on a file or directory failed, where the caller acts on it.
enum class Fault : uint8_t {
  none,
  gone,         // no such file or directory, or a name on the way is no longer a directory
  forbidden,    // no permission
  link,         // a symbolic link where none may be followed
  not_regular,  // a directory, FIFO, device or socket where a regular file must be
  no_handles,   // the process or the system has no descriptors left
  no_memory,
  other,  // an I/O error or anything else
};

// Which file system object a path leads to; equal for two paths of the same object.
class FileId {
 public:
  bool operator==(const FileId&) const = default;
  bool same_volume(const FileId& o) const { return volume_ == o.volume_; }
  uint64_t volume() const { return volume_; }
  uint64_t index() const { return index_; }

 private:
  friend struct FileIdAccess;  // the platform's side fills it
  uint64_t volume_ = 0, index_ = 0;
};

// An open file. Moves, never copies; closed by its destructor.
class File {
 public:
  File() = default;
  File(File&& o) noexcept : handle_(o.handle_) { o.handle_ = -1; }
  File& operator=(File&& o) noexcept {
    if (this != &o) {
      close();
      handle_ = o.handle_;
      o.handle_ = -1;
    }
    return *this;
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { close(); }

  bool is_open() const { return handle_ != -1; }
  void close();

  // Opens an existing regular file for reading. A link is not followed and a FIFO does not
  // block the open: both, and anything else that is not a regular file, are refused
  // (Fault::link, Fault::not_regular). err holds the reason.
  Fault open_read(const std::string& path, std::string& err);
  // Opens a regular file for writing, made (mode 0600) when missing and create is set; its
  // contents stay until replaced. The same refusals as open_read.
  Fault open_write(const std::string& path, bool create, std::string& err);

  // Reads up to n bytes: the count, 0 at the end, -1 with err set on an error.
  long read(char* buf, size_t n, std::string& err);
  // The same from the given offset, leaving the file's position alone as far as other
  // readers of the same file are concerned: several threads may read one file at once.
  long read_at(char* buf, size_t n, int64_t offset, std::string& err) const;
  // Writes all n bytes; false with err set on an error (a full disk included).
  bool write_all(const char* data, size_t n, std::string& err);
  // Has the disk start on what was written so far, without waiting for it, so that the
  // sync that makes a large file durable finds little left to wait for. Where the platform
  // cannot, it does nothing.
  void start_writeback();
  // Back to the first byte, for a file open for reading.
  bool rewind(std::string& err);
  // Its size in bytes; false when it cannot be told.
  bool size(int64_t& bytes) const;
  // When the file was last written, in seconds since 1970 (UTC); false when it cannot be told.
  bool modified(int64_t& seconds) const;
  // Makes the n bytes at data the whole contents of a file open for writing.
  bool replace(const char* data, size_t n, std::string& err);

 private:
  friend struct FileAccess;  // the platform's side opens and uses the handle
  intptr_t handle_ = -1;
};

}  // namespace dos
