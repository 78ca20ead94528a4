/* Runs a program and writes its peak resident memory in KiB to the file that
 * VOSKET_PEAK_RSS_OUT names; the program's status is this one's.
 *
 * A process's peak counts what it held before its exec too, and a child forked from the
 * test binary starts out holding all that the test binary holds; forked from this small
 * program, the peak it reports is the program's own. */
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const char* out = getenv("VOSKET_PEAK_RSS_OUT");
  if (argc < 2 || !out) {
    fprintf(stderr, "usage: VOSKET_PEAK_RSS_OUT=FILE peak_rss PROGRAM [ARG...]\n");
    return 125;
  }
  pid_t pid = fork();
  if (pid < 0) return 126;
  if (pid == 0) {
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int st = 0;
  struct rusage ru;
  if (wait4(pid, &st, 0, &ru) != pid) return 126;
  FILE* f = fopen(out, "w");
  if (!f || fprintf(f, "%ld\n", ru.ru_maxrss) < 0 || fclose(f) != 0) return 126;
  return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}
