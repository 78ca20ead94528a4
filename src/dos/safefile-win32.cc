// Keeping the index whole on Windows. Beside the index stands a hidden folder of the
// program's own, ".vosket": a walk neither lists a folder nor enters a hidden one, so what
// is in it never appears in an index. It holds
//   - the new files while they are written ("new-..."), each marked for deletion until it
//     is put in place, so that a run that is killed leaves nothing behind;
//   - old index files that are removed while a search still reads them ("gone-..."): they
//     are moved there and vanish when the last reader closes them, so that the name is
//     free at once for the new file;
//   - the lock file, "lock" (a folder cannot be locked).
// New contents replace old ones with ReplaceFileW, which a reader that allows deletion
// does not stop (it goes on reading the old contents), or with MoveFileExW where no file
// stands yet.
#include <aclapi.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "dos/safefile.h"
#include "dos/win32.h"

namespace dos {

struct NewFileAccess {
  static std::string& temp_path(NewFile& f) { return f.temp_path_; }
  static std::string& final_path(NewFile& f) { return f.final_path_; }
};

namespace {

std::string failed(const std::string& file, DWORD e) {
  return file + ": " + reason(e);
}

std::string parent_of(const std::string& path) {
  size_t sep = path.find_last_of("\\/");
  if (sep == std::string::npos) return ".";
  if (sep == 2 && path[1] == ':') return path.substr(0, 3);  // "D:\"
  return path.substr(0, sep);
}

std::string base_of(const std::string& path) {
  size_t sep = path.find_last_of("\\/");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

std::string in_dir(const std::string& dir, const std::string& name) {
  return !dir.empty() && (dir.back() == '\\' || dir.back() == '/') ? dir + name : dir + "\\" + name;
}

// A name no other run draws at the same moment; a clash only means another draw.
std::string unique_part() {
  static unsigned counter = 0;
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  unsigned long long v = static_cast<unsigned long long>(t.QuadPart) * 6364136223846793005ull ^
                         (static_cast<unsigned long long>(GetCurrentProcessId()) << 32) ^ ++counter;
  static const char digits[] = "0123456789abcdefghijklmnopqrstuv";
  std::string s;
  for (int i = 0; i < 10; ++i, v >>= 5) s += digits[v & 31];
  return s;
}

// The program's folder beside the index files in dir, made hidden when missing. Only a
// plain folder counts: never a file of that name, nor a link to somewhere else.
bool own_folder(const std::string& dir, std::string& folder, std::string& err) {
  folder = in_dir(dir, ".vosket");
  std::wstring p = long_path(folder);
  if (CreateDirectoryW(p.c_str(), nullptr)) {
    SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_HIDDEN);
    return true;
  }
  DWORD e = GetLastError();
  if (e != ERROR_ALREADY_EXISTS) {
    err = failed(folder, e);
    return false;
  }
  DWORD tag = 0, a = attributes_of(p, &tag);
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY) || is_link(a, tag)) {
    err = folder + ": it is not a folder of this program's; move it away";
    return false;
  }
  return true;
}

// The program's folder for new and removed files in place of path: the one beside it, or
// for a file of that folder itself (the stamps), that folder, already out of every walk.
bool folder_for(const std::string& path, std::string& folder, std::string& err) {
  std::string dir = parent_of(path);
  if (base_of(dir) == ".vosket") dir = parent_of(dir);
  return own_folder(dir, folder, err);
}

// Antivirus and the search indexer open a new or an old index file for a moment without
// letting it be replaced or removed. Such a sharing violation is waited out, for a bounded
// time, before it counts as the step's failure.
constexpr DWORD patience_ms = 2000;

bool passing(DWORD e) {
  return e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION ||
         e == ERROR_UNABLE_TO_REMOVE_REPLACED || e == ERROR_UNABLE_TO_MOVE_REPLACEMENT;
}

template <class Step>
bool with_patience(Step step) {
  DWORD waited = 0;
  for (DWORD pause = 10;; pause = pause < 200 ? pause * 2 : pause) {
    if (step()) return true;
    DWORD e = GetLastError();
    if (!passing(e) || waited >= patience_ms) {
      SetLastError(e);
      return false;
    }
    Sleep(pause);
    waited += pause;
  }
}

bool mark_for_deletion(HANDLE h, bool del) {
  FILE_DISPOSITION_INFO d{static_cast<BOOLEAN>(del)};
  return SetFileInformationByHandle(h, FileDispositionInfo, &d, sizeof d);
}

// The new file takes the hidden and system bits of the file it replaces (the DOS program
// kept its index hidden): ReplaceFileW would keep them, but the directory file is removed
// before its successor is moved in. Read-only is not taken: it would stop the next rebuild.
void keep_attributes(HANDLE h, const std::string& final_path) {
  DWORD a = attributes_of(long_path(final_path));
  const DWORD kept = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;
  if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_DIRECTORY) || !(a & kept)) return;
  FILE_BASIC_INFO info{};
  info.FileAttributes = a & kept;
  SetFileInformationByHandle(h, FileBasicInfo, &info, sizeof info);
}

}  // namespace

void NewFile::discard() {
  file.close();  // one still marked for deletion goes with its handle
  if (!temp_path_.empty()) DeleteFileW(long_path(temp_path_).c_str());
  temp_path_.clear();
}

std::vector<std::string> NewFile::leftovers() const {
  if (temp_path_.empty()) return {};
  return {temp_path_};
}

void allow_unnamed_files(bool) {}  // there are none here: every new file is named

// No folder here is sticky: who may replace a file is its access list, which only the
// replace itself tells.
bool replaceable(const std::string&, std::string&) {
  return true;
}
std::string owner_of(const std::string&) {
  return "";
}

// A new file here is deleted with its last handle until it is put in place: a killed run
// leaves none.
void remove_leftovers(const std::string&, std::vector<std::string>&) {}

// A file of the user's cache folder is private as the folder is: private_to_user asks for
// nothing more.
bool new_file(NewFile& f, const std::string& final_path, std::string& err, bool) {
  f.discard();
  NewFileAccess::final_path(f) = final_path;
  std::string folder, why;
  if (!folder_for(final_path, folder, why)) {
    err = final_path + ": " + why;
    return false;
  }
  for (int tries = 0;; ++tries) {
    std::string temp = in_dir(folder, "new-" + unique_part() + "-" + base_of(final_path));
    HANDLE h = CreateFileW(long_path(temp).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                           share_read, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      DWORD e = GetLastError();
      if (e == ERROR_FILE_EXISTS && tries < 100) continue;
      err = failed(final_path, e);
      return false;
    }
    FileAccess::set(f.file, h);
    NewFileAccess::temp_path(f) = temp;
    // Until it is put in place, it goes when its handle does, however the run ends.
    mark_for_deletion(h, true);
    keep_attributes(h, final_path);
    return true;
  }
}

bool sync_new(NewFile& f, std::string& err) {
  if (FlushFileBuffers(FileAccess::handle(f.file))) return true;
  err = failed(f.final_path(), GetLastError());
  return false;
}

bool put_in_place(NewFile& f, std::string& err) {
  const std::string& final_path = f.final_path();
  std::string& temp = NewFileAccess::temp_path(f);
  if (is_directory(final_path)) {
    err = final_path + ": it is a directory";
    return false;
  }
  if (!mark_for_deletion(FileAccess::handle(f.file), false)) {
    err = failed(final_path, GetLastError());
    return false;
  }
  f.file.close();
  std::wstring from = long_path(temp), to = long_path(final_path);
  bool ok = false;
  DWORD e = ERROR_FILE_NOT_FOUND;
  if (attributes_of(to) != INVALID_FILE_ATTRIBUTES) {
    // The old file keeps its attributes and permissions; a reader of it reads on.
    ok = with_patience([&] {
      return ReplaceFileW(to.c_str(), from.c_str(), nullptr,
                          REPLACEFILE_IGNORE_MERGE_ERRORS | REPLACEFILE_IGNORE_ACL_ERRORS, nullptr,
                          nullptr);
    });
    e = ok ? ERROR_SUCCESS : GetLastError();
  }
  if (!ok && e == ERROR_FILE_NOT_FOUND) {
    ok = with_patience([&] {
      return MoveFileExW(from.c_str(), to.c_str(),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    });
  }
  if (!ok) {
    err = failed(final_path, GetLastError());
    return false;  // discard removes the new file
  }
  temp.clear();
  return true;
}

bool remove_file(const std::string& path, std::string& err) {
  std::wstring p = long_path(path);
  HANDLE h = INVALID_HANDLE_VALUE;
  with_patience([&] {
    h = CreateFileW(p.c_str(), DELETE, share_all, nullptr, OPEN_EXISTING,
                    FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    return h != INVALID_HANDLE_VALUE;
  });
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) return true;
    err = failed(path, e);
    return false;
  }
  if (is_directory(path)) {
    CloseHandle(h);
    err = path + ": it is a directory";
    return false;
  }
  // A file that a search still reads would keep its name until the search closes it, and
  // no new file could take the name meanwhile: moved into the program's folder first, it
  // frees the name at once.
  std::string folder, ignored;
  if (folder_for(path, folder, ignored)) {
    for (int tries = 0; tries < 100; ++tries) {
      std::wstring to = long_path(in_dir(folder, "gone-" + unique_part()));
      std::vector<char> buf(sizeof(FILE_RENAME_INFO) + to.size() * sizeof(wchar_t));
      auto* ri = reinterpret_cast<FILE_RENAME_INFO*>(buf.data());
      ri->ReplaceIfExists = FALSE;
      ri->RootDirectory = nullptr;
      ri->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
      to.copy(ri->FileName, to.size());
      if (SetFileInformationByHandle(h, FileRenameInfo, ri, static_cast<DWORD>(buf.size())) ||
          GetLastError() != ERROR_ALREADY_EXISTS)
        break;
    }
  }
  bool ok = mark_for_deletion(h, true);
  DWORD e = GetLastError();
  CloseHandle(h);
  if (!ok) {
    err = failed(path, e);
    return false;
  }
  return true;
}

bool make_empty_file(const std::string& path, bool& created, std::string& err) {
  created = false;
  HANDLE h = CreateFileW(long_path(path).c_str(), GENERIC_WRITE, share_read, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
    created = true;
    return true;
  }
  DWORD e = GetLastError();
  if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) return true;
  err = failed(path, e);
  return false;
}

bool is_directory(const std::string& path) {
  DWORD tag = 0, a = attributes_of(long_path(path), &tag);
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && !is_link(a, tag);
}

bool sync_dir(const std::string&, std::string&) {
  // A directory cannot be flushed here; the moves were made write-through, and the file
  // system keeps its own record of renames.
  return true;
}

bool dir_writable(const std::string& dir) {
  std::wstring p = long_path(dir);
  std::wstring plain = wide(plain_path(p));
  wchar_t volume[MAX_PATH + 1];
  DWORD flags = 0;
  if (GetVolumePathNameW(plain.c_str(), volume, MAX_PATH + 1) &&
      GetVolumeInformationW(volume, nullptr, 0, nullptr, nullptr, &flags, nullptr, 0) &&
      (flags & FILE_READ_ONLY_VOLUME))
    return false;
  // Whether this user may make files there, as the folder's permissions say (the root of
  // C: lets users make folders, but not files). When that cannot be told, the write is
  // tried and its failure reported.
  const SECURITY_INFORMATION what =
      OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  DWORD need = 0;
  GetFileSecurityW(p.c_str(), what, nullptr, 0, &need);
  if (need == 0) return true;
  std::vector<char> sd(need);
  if (!GetFileSecurityW(p.c_str(), what, sd.data(), need, &need)) return true;
  HANDLE token = nullptr, imp = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &token)) return true;
  bool ok = DuplicateToken(token, SecurityImpersonation, &imp);
  CloseHandle(token);
  if (!ok) return true;
  GENERIC_MAPPING map{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
  DWORD want = FILE_ADD_FILE;
  MapGenericMask(&want, &map);
  PRIVILEGE_SET privileges;
  DWORD plen = sizeof privileges, granted = 0;
  BOOL allowed = TRUE;
  if (!AccessCheck(sd.data(), imp, want, &map, &privileges, &plen, &granted, &allowed))
    allowed = TRUE;
  CloseHandle(imp);
  return allowed;
}

bool make_private_dirs(const std::string& dir, std::string& err) {
  // Made with the default permissions, which below the user's profile are the user's own.
  std::wstring p = long_path(dir);
  size_t start = 4;  // after "\\?\"
  if (p.rfind(L"\\\\?\\UNC\\", 0) == 0) {
    start = p.find(L'\\', 8);                                                   // after the server
    start = start == std::wstring::npos ? p.size() : p.find(L'\\', start + 1);  // the share
  } else {
    start = p.find(L'\\', start);  // after "X:"
  }
  for (size_t pos = start; pos != std::wstring::npos && pos < p.size();) {
    size_t next = p.find(L'\\', pos + 1);
    std::wstring part = p.substr(0, next);
    if (!CreateDirectoryW(part.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      err = failed(plain_path(part), GetLastError());
      return false;
    }
    pos = next;
  }
  if (!is_directory(dir)) {
    err = failed(dir, ERROR_DIRECTORY);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// The lock: LockFileEx on the lock file in the program's folder beside the index.

struct IndexLockAccess {
  static void set(IndexLock& l, HANDLE h) { l.handle_ = reinterpret_cast<intptr_t>(h); }
};

void IndexLock::release() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));  // the lock goes with it
  handle_ = -1;
}

namespace {

// Waits for the lock, telling once when a second has passed.
bool lock_telling(HANDLE h, DWORD flags, const std::function<void()>& waiting) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread teller([&] {
    std::unique_lock<std::mutex> g(mu);
    if (!cv.wait_for(g, std::chrono::seconds(1), [&] { return done; }) && waiting) waiting();
  });
  OVERLAPPED o{};
  bool ok = LockFileEx(h, flags, 0, 1, 0, &o);
  DWORD e = GetLastError();
  {
    std::lock_guard<std::mutex> g(mu);
    done = true;
  }
  cv.notify_all();
  teller.join();
  SetLastError(e);
  return ok;
}

}  // namespace

bool take_index_lock(const std::string& dir, bool exclusive, bool wait, IndexLock& lock,
                     std::string& err, const std::function<void()>& waiting) {
  lock.release();
  std::string folder = in_dir(dir, ".vosket"), why;
  std::string lock_path = in_dir(folder, "lock");
  std::wstring p = long_path(lock_path);
  // A link in the lock's place would lock a file elsewhere, or none that others see. The
  // names are looked at first (where Wine tells a host's link), the handle after.
  DWORD tag = 0;
  if (is_link(attributes_of(long_path(folder), &tag), tag) ||
      is_link(attributes_of(p, &tag), tag)) {
    err = folder + ": it is not a folder of this program's; move it away";
    return false;
  }
  // Read access is all a lock needs, so a user who may read another's index shares its lock.
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT;
  HANDLE h =
      CreateFileW(p.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    bool made = false;
    if ((e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND) && own_folder(dir, folder, why)) {
      h = CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, share_all, nullptr, OPEN_ALWAYS,
                      flags, nullptr);
      made = h != INVALID_HANDLE_VALUE;
      e = GetLastError();
    }
    if (!made) {
      // A search of an index in a folder nobody has recorded from here (a read-only copy,
      // a folder this user may not write): no lock file, and none can be made. Any
      // rebuild there makes the lock file before anything else, so there is none to wait
      // for.
      if (!exclusive) return true;
      err = why.empty() ? failed(dir, e) : dir + ": " + why;
      return false;
    }
  }
  FILE_ATTRIBUTE_TAG_INFO info;
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info) ||
      (info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      is_link(info.FileAttributes, info.ReparseTag)) {
    CloseHandle(h);
    err = lock_path + ": it is not a lock file of this program's; move it away";
    return false;
  }
  DWORD mode = exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0;
  OVERLAPPED o{};
  bool ok = LockFileEx(h, mode | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &o);
  if (!ok && GetLastError() == ERROR_LOCK_VIOLATION && wait) ok = lock_telling(h, mode, waiting);
  if (!ok) {
    err = failed(dir, GetLastError());
    CloseHandle(h);
    return false;
  }
  IndexLockAccess::set(lock, h);
  return true;
}

namespace {

// The sign is a shared lock on the lock file's second byte, beside the index lock's first:
// it goes with the watcher, however that ends, and a search sees it by failing to take the
// byte whole.
HANDLE open_lock_file(const std::string& dir) {
  std::string folder = in_dir(dir, ".vosket");
  std::wstring p = long_path(in_dir(folder, "lock"));
  DWORD tag = 0;
  if (is_link(attributes_of(long_path(folder), &tag), tag) || is_link(attributes_of(p, &tag), tag))
    return INVALID_HANDLE_VALUE;
  return CreateFileW(p.c_str(), GENERIC_READ, share_all, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

bool lock_mark_byte(HANDLE h, DWORD mode) {
  OVERLAPPED o{};
  o.Offset = 1;
  return LockFileEx(h, mode | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &o);
}

}  // namespace

bool take_watch_mark(const std::string& dir, IndexLock& mark) {
  mark.release();
  HANDLE h = open_lock_file(dir);
  if (h == INVALID_HANDLE_VALUE) return false;
  if (!lock_mark_byte(h, 0)) {
    CloseHandle(h);
    return false;
  }
  IndexLockAccess::set(mark, h);
  return true;
}

bool watch_marked(const std::string& dir) {
  HANDLE h = open_lock_file(dir);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool held = !lock_mark_byte(h, LOCKFILE_EXCLUSIVE_LOCK) && GetLastError() == ERROR_LOCK_VIOLATION;
  CloseHandle(h);  // and with it the lock, when it was taken
  return held;
}

}  // namespace dos
