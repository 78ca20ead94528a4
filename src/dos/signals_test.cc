#include "dos/signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "testutil.h"

namespace dos {
namespace {

// Makes the folders of a path below root, one name at a time: the whole path may be longer
// than the kernel takes in one call.
void make_deep(const std::string& root, const std::vector<std::string>& names) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  for (const std::string& n : names) {
    ASSERT_EQ(mkdirat(fd, n.c_str(), 0700), 0) << n;
    int next = openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    ASSERT_GE(next, 0);
    fd = next;
  }
  int f = openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  EXPECT_GE(f, 0);
  close(f);
  close(fd);
}

// True when the name stands in the folder reached from root through names.
bool stands(const std::string& root, const std::vector<std::string>& names,
            const std::string& name) {
  int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (const std::string& n : names) {
    int next = fd < 0 ? -1 : openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) close(fd);
    fd = next;
  }
  struct stat st;
  bool there = fd >= 0 && fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (fd >= 0) close(fd);
  return there;
}

// A signal while a clean-up is armed removes its paths (the file, then its folder), however
// long, says so on a line of its own and ends the run with status 3.
TEST(Signals, ACleanUpRemovesPathsOfAnyLength) {
  tu::TempDir t;
  for (size_t depth : {size_t{1}, size_t{24}}) {  // a short path, and one of over 4096 bytes
    std::vector<std::string> names(depth, std::string(200, 'd'));
    names[0][0] = depth == 1 ? 's' : 'l';
    names.push_back(".tmp");
    make_deep(t.path, names);
    std::string dir = t.path;
    for (const std::string& n : names) dir += "/" + n;
    SCOPED_TRACE("a path of " + std::to_string(dir.size()) + " bytes");

    int errp[2];
    ASSERT_EQ(pipe(errp), 0);
    pid_t pid = fork();
    if (pid == 0) {
      dup2(errp[1], STDERR_FILENO);
      arm_cleanup({dir + "/f", dir}, "Stopped.");
      raise(SIGTERM);
      _exit(0);  // the clean-up never lets the run come back here
    }
    close(errp[1]);
    std::string err;
    char buf[256];
    for (ssize_t n; (n = read(errp[0], buf, sizeof buf)) > 0;) err.append(buf, size_t(n));
    close(errp[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_EQ(err, "\n* Stopped.\n");
    names.pop_back();
    EXPECT_FALSE(stands(t.path, names, ".tmp"));
    EXPECT_TRUE(stands(t.path, {}, names.front()));  // nothing above the folder goes
  }
}

}  // namespace
}  // namespace dos
