/* Preloaded into a process (LD_PRELOAD), runs the shell command $SHIM_PREAD_RUN just before a pread of the file
   $SHIM_PREAD_FILE (a descriptor whose path, as /proc/self/fd shows it, starts with that absolute path, so a file
   renamed over or removed since it was opened counts too): as another program would act while the process reads
   the file. $SHIM_PREAD_AT=k runs it once, before the k-th such pread from when the variable was set (it counts
   down in the variable, then removes it, so that setting it again arms the shim again); $SHIM_PREAD_EVERY=k runs
   it before every k-th one. A command that fails aborts the process. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

static int of_the_file(int fd) {
  const char *file = getenv("SHIM_PREAD_FILE");
  if (!file || !*file) return 0;
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n < 0) return 0;
  path[n] = 0;
  size_t len = strlen(file);
  return strncmp(path, file, len) == 0 && (path[len] == 0 || path[len] == ' ');
}

/* The command's own processes count no pread: the file is left out of their environment. */
static void run(void) {
  const char *command = getenv("SHIM_PREAD_RUN");
  if (!command || !*command) return;
  char *file = strdup(getenv("SHIM_PREAD_FILE"));
  unsetenv("SHIM_PREAD_FILE");
  int status = system(command);
  setenv("SHIM_PREAD_FILE", file, 1);
  free(file);
  if (status != 0) abort();
}

static void before(int fd) {
  static long seen = 0;
  const char *at = getenv("SHIM_PREAD_AT"), *every = getenv("SHIM_PREAD_EVERY");
  if ((!at && !every) || !of_the_file(fd)) return;
  if (at) {
    long k = strtol(at, NULL, 10);
    if (k > 1) {
      char left[32];
      snprintf(left, sizeof left, "%ld", k - 1);
      setenv("SHIM_PREAD_AT", left, 1);
    } else {
      unsetenv("SHIM_PREAD_AT");
      run();
    }
  }
  long period = every ? strtol(every, NULL, 10) : 0;
  if (period > 0 && ++seen % period == 0) run();
}

ssize_t pread(int fd, void *buf, size_t count, off_t offset) {
  static ssize_t (*real)(int, void *, size_t, off_t);
  before(fd);
  if (!real) real = (ssize_t(*)(int, void *, size_t, off_t))dlsym(RTLD_NEXT, "pread");
  return real(fd, buf, count, offset);
}

ssize_t pread64(int fd, void *buf, size_t count, off_t offset) {
  static ssize_t (*real)(int, void *, size_t, off_t);
  before(fd);
  if (!real) real = (ssize_t(*)(int, void *, size_t, off_t))dlsym(RTLD_NEXT, "pread64");
  return real(fd, buf, count, offset);
}
