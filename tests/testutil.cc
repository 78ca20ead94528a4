/*
 * Gives tests scratch directories, small file trees and whole-file reads and writes, and runs the
 * index walk directly in this process. Paths travel as byte strings and turn into fs::path through
 * fs_path at each file system call. A TempDir owns its directory from constructor to destructor,
 * so whatever is needed from it must be read before it goes out of scope.
 */
#include "testutil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>

#include "dos/drive.h"
#include "dos/file.h"
#include "index/builder.h"

namespace tu {

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    fs::path p = fs::temp_directory_path() / ("vosket-test-" + std::to_string(rd()));
    std::error_code ec;
    // False for a name already taken, so another number is tried and no two TempDirs share a
    // directory.
    if (fs::create_directory(p, ec)) {
      path = path_bytes(fs::canonical(p));
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::permissions(fs_path(path), fs::perms::owner_all, fs::perm_options::add, ec);
  // The iterator enters a directory on its increment, after the body has restored the owner's
  // permissions. Links are skipped, as changing one would change its target.
  for (auto it = fs::recursive_directory_iterator(
           fs_path(path), fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(fs_path(path), ec);
  if (exists(path)) remove_tree(path);  // too deep for full paths
}

// A trailing slash asks for a directory: "a/b/" makes both levels, "a/b" makes a and an empty file
// b.
void make_tree(const std::string& root, const std::vector<std::string>& paths) {
  for (const std::string& p : paths) {
    fs::path full = fs_path(root + "/" + p);
    if (!p.empty() && p.back() == '/') {
      fs::create_directories(full);
    } else {
      fs::create_directories(full.parent_path());
      std::ofstream(full, std::ios::binary).flush();
    }
  }
}

void make_tree(const std::string& root, std::initializer_list<std::string> paths) {
  make_tree(root, std::vector<std::string>(paths));
}

std::string read_file(const std::string& path) {
  std::ifstream f(fs_path(path), std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream f(fs_path(path), std::ios::binary | std::ios::trunc);
  f << data;
}

// The link itself is looked at, so a dangling one exists.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(fs_path(path), ec).type() != fs::file_type::not_found && !ec;
}

void open_reader(dos::TextReader& r, const TempDir& dir, const std::string& name,
                 const std::string& data, size_t bufsize) {
  write_file(dir / name, data);
  dos::File f;
  std::string err;
  f.open_read(dir / name, err);
  dos::text_open_reader(r, std::move(f), name, bufsize);
}

Pair pair_in(const std::string& dir) {
  return {read_file(dir + "/FINDFIL1.DAT"), read_file(dir + "/FINDFIL2.DAT")};
}

Pair walk_now(const std::string& root) {
  TempDir out;
  dos::File fd, fn;
  std::string err;
  EXPECT_EQ(fd.open_write(out / "d", true, err), dos::Fault::none) << err;
  EXPECT_EQ(fn.open_write(out / "n", true, err), dos::Fault::none) << err;
  dos::TextWriter wd, wn;
  dos::text_open_writer(wd, fd, "d");
  dos::text_open_writer(wn, fn, "n");
  idx::WalkCount count;
  EXPECT_TRUE(idx::makedirs({'C', root, 3, 1024, dos::drive_roots()}, wd, wn, count, err)) << err;
  EXPECT_TRUE(dos::text_flush(wd) && dos::text_flush(wn));
  // Flushed above and closed here before the files are read back, so that the pair holds all that
  // was written.
  fd.close();
  fn.close();
  return {read_file(out / "d"), read_file(out / "n")};
}

}  // namespace tu
