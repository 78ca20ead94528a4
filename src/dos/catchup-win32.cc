// Windows: the door is a named pipe named after the identity (volume and file index) of
// the program's folder beside the index, so that every path to that folder finds it. Its
// security lets only the user who made it connect, remote clients are refused, and each
// side asks the system which process is at the other end and whose it is, dealing only
// with its own user. The first instance is made as the first one only: the name cannot be
// taken by another watcher meanwhile. A question is the connection itself; the answer is
// one byte, and an end without it is no answer.
#include <algorithm>
#include <vector>

#include "dos/catchup.h"
#include "dos/win32.h"

namespace dos {

namespace {

// The pipe's name for the index in dir; empty when its program folder is not there.
std::wstring door_name(const std::string& dir) {
  std::string folder = dir;
  if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
  folder += ".vosket";
  HANDLE h = CreateFileW(long_path(folder).c_str(), FILE_READ_ATTRIBUTES, share_all, nullptr,
                         OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return L"";
  BY_HANDLE_FILE_INFORMATION info;
  bool ok = GetFileInformationByHandle(h, &info) &&
            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
            !(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
  CloseHandle(h);
  if (!ok) return L"";
  wchar_t name[96];
  swprintf(name, 96, L"\\\\.\\pipe\\vosket-catchup-%08lx-%08lx%08lx",
           static_cast<unsigned long>(info.dwVolumeSerialNumber),
           static_cast<unsigned long>(info.nFileIndexHigh),
           static_cast<unsigned long>(info.nFileIndexLow));
  return name;
}

// The user of a process's token (empty when it cannot be told).
std::vector<unsigned char> user_of(HANDLE process) {
  HANDLE token;
  std::vector<unsigned char> buf;
  if (!OpenProcessToken(process, TOKEN_QUERY, &token)) return buf;
  DWORD n = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &n);
  buf.resize(n);
  if (n == 0 || !GetTokenInformation(token, TokenUser, buf.data(), n, &n)) buf.clear();
  CloseHandle(token);
  return buf;
}

PSID sid_in(std::vector<unsigned char>& user) {
  return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid;
}

// True when process pid runs as this process's user.
bool process_is_mine(ULONG pid) {
  HANDLE p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!p) return false;
  std::vector<unsigned char> theirs = user_of(p), mine = user_of(GetCurrentProcess());
  CloseHandle(p);
  return !theirs.empty() && !mine.empty() && EqualSid(sid_in(theirs), sid_in(mine));
}

bool server_is_mine(HANDLE pipe) {
  ULONG pid = 0;
  return GetNamedPipeServerProcessId(pipe, &pid) && process_is_mine(pid);
}

bool client_is_mine(HANDLE pipe) {
  ULONG pid = 0;
  return GetNamedPipeClientProcessId(pipe, &pid) && process_is_mine(pid);
}

ULONGLONG left_of(ULONGLONG until) {
  ULONGLONG now = GetTickCount64();
  return now >= until ? 0 : until - now;
}

// Waits for the answer on pipe until the time is up.
Asked wait_answer(HANDLE pipe, ULONGLONG until) {
  OVERLAPPED ov{};
  ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!ov.hEvent) return Asked::none;
  char c = 0;
  DWORD got = 0;
  Asked asked = Asked::none;
  if (ReadFile(pipe, &c, 1, nullptr, &ov) || GetLastError() == ERROR_IO_PENDING) {
    if (WaitForSingleObject(ov.hEvent, static_cast<DWORD>(left_of(until))) != WAIT_OBJECT_0) {
      CancelIoEx(pipe, &ov);
      asked = Asked::unanswered;
    }
    if (GetOverlappedResult(pipe, &ov, &got, TRUE) && got == 1) asked = Asked::answered;
  }
  CloseHandle(ov.hEvent);
  return asked;
}

}  // namespace

Asked ask_watcher(const std::string& dir, int wait_ms) {
  const ULONGLONG until = GetTickCount64() + static_cast<ULONGLONG>(wait_ms);
  const std::wstring name = door_name(dir);
  if (name.empty()) return Asked::none;
  for (;;) {
    // Identification only: the watcher may learn who asks, never act as the asker.
    HANDLE h = CreateFileW(
        name.c_str(), GENERIC_READ | FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      // A pipe of that name that another user made is nobody's to wait for.
      Asked asked = server_is_mine(h) ? wait_answer(h, until) : Asked::none;
      CloseHandle(h);
      return asked;
    }
    if (GetLastError() != ERROR_PIPE_BUSY) return Asked::none;  // no watcher, or not ours
    // Every instance is taken: wait for the next one, within the time.
    if (!WaitNamedPipeW(name.c_str(), static_cast<DWORD>(std::max<ULONGLONG>(1, left_of(until)))) &&
        GetLastError() == ERROR_SEM_TIMEOUT)
      return Asked::unanswered;
    if (left_of(until) == 0) return Asked::unanswered;
  }
}

struct DoorState {
  std::wstring name;
  std::vector<unsigned char> security;  // the pipe's: its user alone may connect
  HANDLE listening = INVALID_HANDLE_VALUE;
  OVERLAPPED ov{};
  std::vector<HANDLE> held;
};

Door::Door() : state_(new DoorState) {}

Door::~Door() {
  shut_door(*this);
  delete state_;
}

namespace {

// A security descriptor whose access list lets only this process's user in, in buf.
bool own_security(std::vector<unsigned char>& buf, SECURITY_ATTRIBUTES& sa) {
  std::vector<unsigned char> user = user_of(GetCurrentProcess());
  if (user.empty()) return false;
  PSID sid = sid_in(user);
  DWORD acl_size = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(sid);
  buf.assign(SECURITY_DESCRIPTOR_MIN_LENGTH + acl_size, 0);
  auto* sd = reinterpret_cast<PSECURITY_DESCRIPTOR>(buf.data());
  auto* acl = reinterpret_cast<PACL>(buf.data() + SECURITY_DESCRIPTOR_MIN_LENGTH);
  if (!InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION) ||
      !InitializeAcl(acl, acl_size, ACL_REVISION) ||
      !AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid) ||
      !SetSecurityDescriptorDacl(sd, TRUE, acl, FALSE))
    return false;
  sa = SECURITY_ATTRIBUTES{sizeof sa, sd, FALSE};
  return true;
}

// Makes the next instance of the pipe and waits for a client on it, the event set when
// one comes.
bool listen_next(DoorState& d, bool first) {
  SECURITY_ATTRIBUTES sa{sizeof sa, d.security.data(), FALSE};
  d.listening = CreateNamedPipeW(
      d.name.c_str(),
      PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
      PIPE_UNLIMITED_INSTANCES, 16, 16, 0, &sa);
  if (d.listening == INVALID_HANDLE_VALUE) return false;
  ResetEvent(d.ov.hEvent);
  if (!ConnectNamedPipe(d.listening, &d.ov)) {
    DWORD e = GetLastError();
    if (e == ERROR_PIPE_CONNECTED) {
      SetEvent(d.ov.hEvent);
    } else if (e != ERROR_IO_PENDING) {
      CloseHandle(d.listening);
      d.listening = INVALID_HANDLE_VALUE;
      return false;
    }
  }
  return true;
}

void drop(HANDLE& h) {
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = INVALID_HANDLE_VALUE;
}

}  // namespace

bool open_door(Door& door, const std::string& dir) {
  shut_door(door);
  DoorState& d = door.state();
  SECURITY_ATTRIBUTES sa;
  d.name = door_name(dir);
  d.ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (d.name.empty() || !d.ov.hEvent || !own_security(d.security, sa) || !listen_next(d, true)) {
    shut_door(door);
    return false;
  }
  return true;
}

void shut_door(Door& door) {
  DoorState& d = door.state();
  for (HANDLE& h : d.held) drop(h);
  d.held.clear();
  if (d.listening != INVALID_HANDLE_VALUE) {
    CancelIoEx(d.listening, &d.ov);
    DWORD ignored;
    GetOverlappedResult(d.listening, &d.ov, &ignored, TRUE);
  }
  drop(d.listening);
  if (d.ov.hEvent) CloseHandle(d.ov.hEvent);
  d.ov = OVERLAPPED{};
}

intptr_t door_handle(Door& door) {
  DoorState& d = door.state();
  return d.listening == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<intptr_t>(d.ov.hEvent);
}

size_t take_questions(Door& door, size_t max) {
  DoorState& d = door.state();
  while (d.listening != INVALID_HANDLE_VALUE && d.held.size() < max &&
         WaitForSingleObject(d.ov.hEvent, 0) == WAIT_OBJECT_0) {
    DWORD ignored;
    HANDLE h = d.listening;
    d.listening = INVALID_HANDLE_VALUE;
    if (GetOverlappedResult(h, &d.ov, &ignored, FALSE) && client_is_mine(h))
      d.held.push_back(h);
    else
      CloseHandle(h);              // turned away unheard, or gone already
    if (!listen_next(d, false)) {  // the door stays shut until it is opened again
      ResetEvent(d.ov.hEvent);
      break;
    }
  }
  return d.held.size();
}

void answer_questions(Door& door) {
  DoorState& d = door.state();
  for (HANDLE& h : d.held) {
    // Into the pipe's buffer at once; what the client does not read goes with the pipe.
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD n = 0;
    if (ov.hEvent && !WriteFile(h, "1", 1, nullptr, &ov) && GetLastError() == ERROR_IO_PENDING &&
        WaitForSingleObject(ov.hEvent, 100) != WAIT_OBJECT_0)
      CancelIoEx(h, &ov);
    if (ov.hEvent) {
      GetOverlappedResult(h, &ov, &n, TRUE);
      CloseHandle(ov.hEvent);
    }
    drop(h);
  }
  d.held.clear();
}

}  // namespace dos
