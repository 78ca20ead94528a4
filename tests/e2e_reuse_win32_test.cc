// Reusing rebuilds on Windows, against full walks: after the changes a folder's times show
// and those they do not (attributes set on a subfolder), a rebuild that copies blocks
// writes byte for byte the pair a full walk writes at that moment; and a drive whose times
// cannot be trusted is walked in full every time.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "dos/drive.h"
#include "dos/find.h"
#include "dos/win32.h"
#include "index/builder.h"
#include "index/stamps.h"
#include "index/upkeep.h"
#include "testutil.h"

namespace tu {
namespace {

struct Drive {
  TempDir tmp;
  std::string root;
  idx::DriveIndex where;
  explicit Drive(std::string at = "") : root(at.empty() ? tmp.path : at) {
    std::string err;
    EXPECT_TRUE(dos::load_drives(("C=" + root).c_str(), err)) << err;
    where = {'C', root, root, dos::drive_roots()};
  }
  std::string at(const std::string& rel) const { return root + "\\" + rel; }
  // A rebuild, checked against a full walk; how many blocks it copied.
  int32_t rebuild_and_compare(int threads) {
    idx::WalkCount count;
    std::string err;
    EXPECT_EQ(idx::rebuild_index(where, threads, nullptr, err, &count), idx::Outcome::recorded)
        << err;
    EXPECT_TRUE(pair_in(root) == walk_now(root));
    return count.copied;
  }
};

bool volume_trusted(const std::string& root) {
  dos::Dir d;
  dos::FileId id;
  std::string err;
  return dos::open_root_dir(root, d, id, err) == dos::Fault::none && dos::stamps_trusted(d);
}

// What the drive of path says it is, for the messages.
std::string volume_kind(const std::string& path) {
  wchar_t fs[MAX_PATH + 1] = L"", volume[MAX_PATH + 1] = L"";
  HANDLE h = CreateFileW(dos::long_path(path).c_str(), FILE_READ_ATTRIBUTES, dos::share_all,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    GetVolumeInformationByHandleW(h, nullptr, 0, nullptr, nullptr, nullptr, fs, MAX_PATH + 1);
    CloseHandle(h);
  }
  GetVolumePathNameW(dos::wide(path).c_str(), volume, MAX_PATH + 1);
  return "file system \"" + dos::narrow(fs) + "\", volume " + dos::narrow(volume) +
         ", drive type " + std::to_string(GetDriveTypeW(volume));
}

void outlast_racy_window() {
  std::this_thread::sleep_for(std::chrono::nanoseconds(idx::racy_window + 10'000'000));
}

void set_attributes(const std::string& path, DWORD add, DWORD remove) {
  std::wstring p = dos::long_path(path);
  DWORD a = GetFileAttributesW(p.c_str());
  ASSERT_NE(a, INVALID_FILE_ATTRIBUTES) << path;
  a = (a | add) & ~remove;
  ASSERT_TRUE(SetFileAttributesW(p.c_str(), a == 0 ? FILE_ATTRIBUTE_NORMAL : a)) << path;
  ASSERT_EQ(GetFileAttributesW(p.c_str()) & (add | remove), add) << path << ": not kept";
}

TEST(Win32Reuse, ChangesGiveTheFullWalksBytes) {
  Drive d;
  if (!volume_trusted(d.root)) GTEST_SKIP() << "its times are not trusted: " << volume_kind(d.root);
  make_tree(d.root, {"A/B/C/D.TXT", "A/E.TXT", "F/G/H.TXT", "I/J/K.TXT", "I/L/", "M.TXT"});
  outlast_racy_window();
  EXPECT_EQ(d.rebuild_and_compare(1), 0) << "the first rebuild has no stamps to go by";
  struct Step {
    const char* what;
    bool shows;  // the index changes with it
    std::function<void()> change;
  };
  const Step steps[] = {
      {"nothing changed", false, [] {}},
      {"a file added deep down", true, [&] { make_tree(d.root, {"A/B/C/NEW.TXT"}); }},
      {"a file removed", true, [&] { fs::remove(fs_path(d.at("I\\J\\K.TXT"))); }},
      {"a folder renamed", true, [&] { fs::rename(fs_path(d.at("F")), fs_path(d.at("F2"))); }},
      {"a folder added and one removed", true,
       [&] {
         make_tree(d.root, {"A/B/N/O.TXT"});
         fs::remove_all(fs_path(d.at("I\\L")));
       }},
      // Its parent's times stay: only the subfolder's own lookup tells it.
      {"a subfolder made hidden", true,
       [&] { set_attributes(d.at("A\\B\\C"), FILE_ATTRIBUTE_HIDDEN, 0); }},
      {"and plain again", true, [&] { set_attributes(d.at("A\\B\\C"), 0, FILE_ATTRIBUTE_HIDDEN); }},
      {"a subfolder made hidden and system", true,
       [&] { set_attributes(d.at("I\\J"), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, 0); }},
      {"a file made hidden, system and read-only", false,
       [&] {
         set_attributes(d.at("A\\E.TXT"),
                        FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_READONLY, 0);
       }},
  };
  auto index = [&] { return read_file(d.at("FINDFIL1.DAT")) + read_file(d.at("FINDFIL2.DAT")); };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    const std::string before = index();
    s.change();
    outlast_racy_window();
    for (int threads : {1, 6})
      EXPECT_GT(d.rebuild_and_compare(threads), 0) << threads << " threads";
    EXPECT_EQ(index() != before, s.shows) << "the change shows in the index, or does not";
  }
  SCOPED_TRACE("a link to a folder made");
  if (CreateSymbolicLinkW(
          dos::long_path(d.at("A\\LINK")).c_str(), dos::long_path(d.at("I")).c_str(),
          SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
    outlast_racy_window();
    EXPECT_GT(d.rebuild_and_compare(1), 0);
  }
}

// Wine's session of the tests has a drive N: that it takes for a network one: its
// file system says NTFS, as a server's does.
TEST(Win32Reuse, ANetworkDriveIsWalkedInFull) {
  if (GetDriveTypeW(L"N:\\") != DRIVE_REMOTE) GTEST_SKIP() << "no network drive N:";
  TempDir name;  // a name of its own on N:, for tests run at once
  const std::string root = "N:\\" + path_bytes(fs_path(name.path).filename());
  fs::create_directory(fs_path(root));
  {
    Drive d(root);
    EXPECT_FALSE(volume_trusted(root)) << volume_kind(root);
    make_tree(root, {"A/B.TXT", "C/D/"});
    outlast_racy_window();
    for (int i = 0; i < 2; ++i) EXPECT_EQ(d.rebuild_and_compare(1), 0);
    EXPECT_FALSE(fs::exists(fs_path(d.at(".vosket\\stamps")))) << "no stamps are kept there";
  }
  fs::remove_all(fs_path(root));
}

TEST(Win32Reuse, RacyStampsAndTheFullWalkOnRequest) {
  Drive d;
  if (!volume_trusted(d.root)) GTEST_SKIP() << "its times are not trusted: " << volume_kind(d.root);
  make_tree(d.root, {"A/B.TXT", "C/D/"});
  d.rebuild_and_compare(1);
  make_tree(d.root, {"A/NEW.TXT"});
  // Made within the racy window of the walk before: nothing of that walk may be trusted.
  EXPECT_EQ(d.rebuild_and_compare(1), 0);
  outlast_racy_window();
  SetEnvironmentVariableW(L"VOSKET_FULL_WALK", L"1");
  EXPECT_EQ(d.rebuild_and_compare(1), 0);
  SetEnvironmentVariableW(L"VOSKET_FULL_WALK", nullptr);
  EXPECT_GT(d.rebuild_and_compare(1), 0) << "the stamps of the full walk are used";
}

}  // namespace
}  // namespace tu
