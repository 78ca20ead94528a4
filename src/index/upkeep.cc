#include "index/upkeep.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dos/console.h"
#include "dos/safefile.h"
#include "index/builder.h"
#include "index/record.h"

namespace idx {
namespace {

std::string in_root(const std::string& root, const char* name) {
  return root == "/" ? std::string("/") + name : root + "/" + name;
}

const char* kept = "; the index was left as it was.";

// Opens both files for reading. With check set, the directory file must begin with the
// root record of this drive, else the index counts as missing.
bool open_pair(const Drive& drive, bool check, IndexFiles& files) {
  std::string dpath = dir_file_path(drive.root), npath = names_file_path(drive.root);
  int dfd = open(dpath.c_str(), O_RDONLY | O_CLOEXEC);
  if (dfd < 0) return false;
  dos::text_open_reader(files.dirs, dfd, dpath, 1 << 16);
  if (check) {
    std::string_view line;
    DirRecord rec;
    std::string root = std::string(1, drive.letter) + ':';
    if (!dos::text_line(files.dirs, line) || !parse_dir_record(line, rec) || rec.number != 0 ||
        rec.path != root)
      return false;
    if (lseek(dfd, 0, SEEK_SET) != 0) return false;
    dos::text_open_reader(files.dirs, dfd, dpath, 1 << 16);
  }
  int nfd = open(npath.c_str(), O_RDONLY | O_CLOEXEC);
  if (nfd < 0) return false;
  dos::text_open_reader(files.names, nfd, npath, 1 << 17);  // fits the cache: measured best
  return true;
}

void close_pair(IndexFiles& files) {
  for (dos::TextReader* r : {&files.dirs, &files.names}) {
    if (r->fd >= 0) close(r->fd);
    r->fd = -1;
  }
}

// Creates an index file that is missing, so that the walk lists it in the root's block as
// it would list an existing one. Sets created when it made one.
bool make_placeholder(const std::string& path, bool& created, std::string& err) {
  created = false;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd >= 0) {
    close(fd);
    created = true;
    return true;
  }
  if (errno == EEXIST) return true;
  err = "* Cannot create " + path + ": " + std::strerror(errno) + kept;
  return false;
}

bool rebuild(const Drive& drive, int threads, IndexFiles& files, std::string& err) {
  std::string dpath = dir_file_path(drive.root), npath = names_file_path(drive.root);
  std::string lerr;
  dos::DirLock lock;
  if (!dos::lock_dir(drive.root, true, lock, lerr)) {
    err = "* Cannot lock the drive root " + lerr + kept;
    return false;
  }
  dos::temp_remove_stale(dpath);
  dos::temp_remove_stale(npath);

  bool made_d = false, made_n = false;
  dos::TempFile td, tn;
  auto fail = [&](const std::string& msg) {
    dos::temp_discard(td);
    dos::temp_discard(tn);
    if (made_d) unlink(dpath.c_str());
    if (made_n) unlink(npath.c_str());
    dos::disarm_cleanup();
    dos::hold_signals(false);
    dos::unlock_dir(lock);
    err = msg;
    return false;
  };
  dos::hold_signals(true);
  if (!make_placeholder(dpath, made_d, err) || !make_placeholder(npath, made_n, err))
    return fail(err);
  if (!dos::temp_create(td, dpath, lerr) || !dos::temp_create(tn, npath, lerr))
    return fail("* Cannot create " + lerr + kept);
  const std::string* placeholders[2] = {made_d ? &dpath : nullptr, made_n ? &npath : nullptr};
  std::string stopped = "\n* Recording stopped by a signal; " + dpath + " and " + npath +
                        " were left as they were.\n";
  dos::arm_cleanup(&td, &tn, placeholders, stopped.c_str());
  dos::hold_signals(false);  // one that came meanwhile is handled now, with the clean-up

  dos::out("* Recording File Structure...");
  dos::flush_out();
  dos::TextWriter wd, wn;
  dos::text_open_writer(wd, td.fd, dpath);
  dos::text_open_writer(wn, tn.fd, npath);
  BuildTarget target{drive.letter, drive.root, threads};
  int32_t count = 0;
  bool walked = makedirs(target, wd, wn, count, lerr);
  bool ok_d = dos::text_flush(wd), ok_n = dos::text_flush(wn);
  dos::out("\n");
  if (!walked) return fail("* Cannot read " + lerr + kept);
  if (!ok_d || !ok_n) {
    const dos::TextWriter& bad = ok_d ? wn : wd;
    return fail("* Cannot write " + bad.path + ": " + std::strerror(bad.error) + kept);
  }
  // The names file first, the directory file last: a directory file is what says an
  // index is there, so it must never stand beside names of another build.
  if (!dos::temp_commit(tn, lerr) || !dos::temp_commit(td, lerr))
    return fail("* Cannot write " + lerr + kept);
  dos::sync_dir(drive.root);
  dos::disarm_cleanup();
  bool opened = open_pair(drive, false, files);
  dos::unlock_dir(lock);
  if (!opened) {
    err = "* Cannot open the new index in " + drive.root + ": " + std::strerror(errno);
    return false;
  }
  dos::out("\n");
  return true;
}

}  // namespace

IndexFiles::~IndexFiles() {
  close_pair(*this);
}

std::string dir_file_path(const std::string& root) {
  return in_root(root, dir_file);
}
std::string names_file_path(const std::string& root) {
  return in_root(root, names_file);
}

bool open_index(const Drive& drive, bool remake, int threads, IndexFiles& files, std::string& err) {
  if (!remake) {
    dos::DirLock lock;
    std::string lerr;
    bool locked = dos::lock_dir(drive.root, false, lock, lerr);
    bool ok = locked && open_pair(drive, true, files);
    dos::unlock_dir(lock);
    if (ok) return true;
    close_pair(files);
  }
  return rebuild(drive, threads, files, err);
}

}  // namespace idx
