// Windows: ReadDirectoryChangesW on each drive's root, for its whole tree, read through
// overlapped I/O, so that one wait covers every drive and the signals that end the run.
#include <algorithm>
#include <string_view>

#include "dos/signals.h"
#include "dos/utf16.h"
#include "dos/watch.h"
#include "dos/win32.h"
#include "index/news.h"

namespace dos {

namespace {

constexpr DWORD change_filter =
    FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_ATTRIBUTES;
constexpr DWORD buffer_size = 64 * 1024;  // what a network share takes at most
// A root whose folder has no parent (a drive letter) cannot be watched for its return:
// it is looked at this often while it is gone.
constexpr DWORD return_check_ms = 5000;

struct Followed {
  bool active = false;
  bool returning = false;
  bool polled = false;  // returning, with nothing to watch
  std::string root;
  std::wstring index_rel;  // the index's folder below the root, "" for the root itself
  HANDLE dir = INVALID_HANDLE_VALUE;
  OVERLAPPED ov{};
  std::vector<DWORD> buf;  // DWORD-aligned, as the call wants
};

void close_drive(Followed& d) {
  if (d.dir != INVALID_HANDLE_VALUE) {
    CancelIoEx(d.dir, &d.ov);
    DWORD ignored;
    GetOverlappedResult(d.dir, &d.ov, &ignored, TRUE);
    CloseHandle(d.dir);
  }
  if (d.ov.hEvent) CloseHandle(d.ov.hEvent);
  d.dir = INVALID_HANDLE_VALUE;
  d.ov = OVERLAPPED{};
  d.active = d.returning = d.polled = false;
}

bool issue(Followed& d, bool subtree) {
  ResetEvent(d.ov.hEvent);
  return ReadDirectoryChangesW(
             d.dir, d.buf.data(), buffer_size, subtree ? TRUE : FALSE,
             subtree ? change_filter : FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_FILE_NAME,
             nullptr, &d.ov, nullptr) != 0;
}

bool open_watch(Followed& d, const std::string& folder, bool subtree, std::string& why) {
  d.dir = CreateFileW(long_path(folder).c_str(), FILE_LIST_DIRECTORY, share_all, nullptr,
                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
  if (d.dir == INVALID_HANDLE_VALUE) {
    why = "cannot watch " + folder + ": " + reason(GetLastError());
    return false;
  }
  d.ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  d.buf.assign(buffer_size / sizeof(DWORD), 0);
  if (!d.ov.hEvent || !issue(d, subtree)) {
    why = "cannot watch " + folder + ": " + reason(GetLastError());
    close_drive(d);
    return false;
  }
  return true;
}

// Whether a change at rel (below the root) is news for the index.
bool is_news(const Followed& d, std::wstring_view rel, DWORD action) {
  size_t last = rel.rfind(L'\\');
  std::wstring_view folder = last == std::wstring_view::npos ? L"" : rel.substr(0, last);
  std::wstring_view name = last == std::wstring_view::npos ? rel : rel.substr(last + 1);
  idx::Change c;
  for (size_t at = 0; at <= folder.size() && !folder.empty();) {  // inside a dot-folder
    if (folder[at] == L'.') c.in_hidden_folder = true;
    size_t next = folder.find(L'\\', at);
    if (next == std::wstring_view::npos) break;
    at = next + 1;
  }
  std::wstring full = long_path(d.root) + L"\\" + std::wstring(rel);
  DWORD attrs = GetFileAttributesW(full.c_str());
  std::string utf8 = narrow(name);
  c.name = utf8;
  c.gone = attrs == INVALID_FILE_ATTRIBUTES;
  c.dir = !c.gone && (attrs & FILE_ATTRIBUTE_DIRECTORY);
  c.attributes = action == FILE_ACTION_MODIFIED;
  c.in_index_folder = folder == d.index_rel;
  return idx::is_news(c);
}

void read_changes(Followed& d, DriveNews& news) {
  DWORD bytes = 0;
  if (!GetOverlappedResult(d.dir, &d.ov, &bytes, FALSE)) {
    DWORD e = GetLastError();
    if (e == ERROR_IO_INCOMPLETE) return;
    news.root = true;  // the folder is gone, or its disk
    if (!issue(d, !d.returning)) close_drive(d);
    return;
  }
  if (d.returning) {
    news.root = true;
  } else if (bytes == 0) {
    news.lost = true;
    news.why = "more changes came than the change buffer holds";
  } else {
    const char* p = reinterpret_cast<const char*>(d.buf.data());
    for (;;) {
      auto* info = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(p);
      std::wstring_view rel(info->FileName, info->FileNameLength / sizeof(WCHAR));
      if (is_news(d, rel, info->Action)) news.changed = news.untold = true;
      if (info->NextEntryOffset == 0) break;
      p += info->NextEntryOffset;
    }
  }
  if (!issue(d, !d.returning)) {
    news.root = true;
    close_drive(d);
  }
}

}  // namespace

struct WatchState {
  std::vector<Followed> drives;
  std::vector<HANDLE> doors;  // by drive, nullptr for none
};

Watcher::Watcher() : state_(new WatchState) {}

Watcher::~Watcher() {
  for (Followed& d : state_->drives) close_drive(d);
  delete state_;
}

namespace {

Followed& drive_slot(WatchState& s, int id) {
  if (s.drives.size() <= static_cast<size_t>(id)) s.drives.resize(static_cast<size_t>(id) + 1);
  return s.drives[static_cast<size_t>(id)];
}

}  // namespace

bool watch_start(Watcher&, std::string& err) {
  catch_stop();
  if (!stop_handle()) {
    err = "cannot make an event for the console's ends";
    return false;
  }
  return true;
}

WatchWay watch_drive(Watcher& w, int id, const std::string& root, const std::string& index_dir,
                     std::string& why) {
  Followed& d = drive_slot(w.state(), id);
  close_drive(d);
  d.root = root;
  std::wstring r = long_path(root), i = long_path(index_dir);
  while (!r.empty() && r.back() == L'\\') r.pop_back();
  d.index_rel = i.size() > r.size() && i.compare(0, r.size(), r) == 0 && i[r.size()] == L'\\'
                    ? i.substr(r.size() + 1)
                : i == r ? L""
                         : L"\\";  // elsewhere: no change below the root is its
  if (!open_watch(d, root, true, why)) return WatchWay::none;
  d.active = true;
  return WatchWay::tree;
}

bool watch_dirs(Watcher&, int, const std::function<bool(std::string&, DirStamp&)>&,
                std::vector<NewWatch>& added, std::string&) {
  added.clear();
  return true;
}

bool watch_more_dirs(Watcher&, int, const std::function<bool(std::string&, DirStamp&)>&,
                     std::vector<NewWatch>& added, std::string&) {
  added.clear();
  return true;
}

void unwatch_drive(Watcher& w, int id) {
  close_drive(drive_slot(w.state(), id));
}

void watch_return(Watcher& w, int id, const std::string& root) {
  Followed& d = drive_slot(w.state(), id);
  close_drive(d);
  d.root = root;
  d.returning = true;
  std::string parent = root;
  while (!parent.empty() && (parent.back() == '\\' || parent.back() == '/')) parent.pop_back();
  size_t cut = parent.find_last_of("\\/");
  std::string why;
  // A parent that is only a drive letter ("E:") may itself be gone with the disk.
  if (cut == std::string::npos || cut < 2 || !open_watch(d, parent.substr(0, cut + 1), false, why))
    d.polled = true;
  d.returning = true;
}

void watch_door(Watcher& w, int id, intptr_t handle) {
  WatchState& s = w.state();
  if (s.doors.size() <= static_cast<size_t>(id)) s.doors.resize(static_cast<size_t>(id) + 1);
  s.doors[static_cast<size_t>(id)] = handle == -1 ? nullptr : reinterpret_cast<HANDLE>(handle);
}

bool watch_file_system(Watcher&, int) {
  return false;  // the tree's notification covers any drive
}

void watch_wait(Watcher& w, int timeout_ms, News& news) {
  WatchState& s = w.state();
  news = News();
  news.drives.resize(std::max(s.drives.size(), s.doors.size()));
  std::vector<HANDLE> handles{reinterpret_cast<HANDLE>(stop_handle())};
  std::vector<size_t> which;
  bool polled = false;
  for (size_t i = 0; i < s.drives.size(); ++i) {
    if (s.drives[i].polled) polled = true;
    if (s.drives[i].dir == INVALID_HANDLE_VALUE) continue;
    handles.push_back(s.drives[i].ov.hEvent);
    which.push_back(i);
  }
  for (HANDLE door : s.doors)
    if (door) handles.push_back(door);
  DWORD wait = timeout_ms < 0 ? INFINITE : static_cast<DWORD>(timeout_ms);
  if (polled && (wait == INFINITE || wait > return_check_ms)) wait = return_check_ms;
  DWORD r = WaitForMultipleObjects(static_cast<DWORD>(handles.size()), handles.data(), FALSE, wait);
  news.stop = stop_requested();
  if (r == WAIT_TIMEOUT) {
    for (size_t i = 0; i < s.drives.size(); ++i)
      if (s.drives[i].polled) news.drives[i].root = true;
    return;
  }
  for (size_t k = 0; k < which.size(); ++k)
    if (WaitForSingleObject(handles[k + 1], 0) == WAIT_OBJECT_0)
      read_changes(s.drives[which[k]], news.drives[which[k]]);
  for (size_t i = 0; i < s.doors.size(); ++i)
    if (s.doors[i] && WaitForSingleObject(s.doors[i], 0) == WAIT_OBJECT_0)
      news.drives[i].asked = true;
}

std::string mounts_below(const std::string&) {
  return "";  // a volume mounted in a folder is a reparse point, which the walk never enters
}

}  // namespace dos
