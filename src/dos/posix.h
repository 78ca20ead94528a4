// What the POSIX implementations of the services share: the handles' insides.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "dos/file.h"

namespace dos {

struct FileIdAccess {
  static FileId of(const struct stat& st) {
    FileId id;
    id.volume_ = static_cast<uint64_t>(st.st_dev);
    id.index_ = static_cast<uint64_t>(st.st_ino);
    return id;
  }
  static FileId of(uint64_t volume, uint64_t index) {
    FileId id;
    id.volume_ = volume;
    id.index_ = index;
    return id;
  }
};

struct FileAccess {
  static int fd(const File& f) { return static_cast<int>(f.handle_); }
  static void set(File& f, int fd) {
    f.close();
    f.handle_ = fd;
  }
};

// The fault an errno stands for.
inline Fault fault_of(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return Fault::gone;
    case EACCES:
    case EPERM:
      return Fault::forbidden;
    case ELOOP:
      return Fault::link;
    case EMFILE:
    case ENFILE:
      return Fault::no_handles;
    case ENOMEM:
      return Fault::no_memory;
    default:
      return Fault::other;
  }
}

inline std::string reason(int e) {
  return std::strerror(e);
}

// An alarm that interrupts a blocking call (EINTR) once, a second after it was started
// (signals-posix.cc, with every other handler). stop_alarm keeps errno.
void start_second_alarm();
bool alarm_rang();
void stop_alarm();

}  // namespace dos
