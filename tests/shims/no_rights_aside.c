/* Preloaded into a process (LD_PRELOAD), stands for a folder where a journal cannot be renamed aside and its
   copy cannot be given rights: a rename to a name ending in ".unmatched" (or "-<n>" after it) fails with EPERM, as
   in a sticky folder for another's file, and so do fchmod and fsetxattr of a file open under such a name.
   Everything else is done as asked. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

static int aside_name(const char *name) { return name && strstr(name, ".unmatched") != NULL; }

static int aside_fd(int fd) {
  char self[64], path[4096];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(self, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = 0;
  return aside_name(path);
}

int renameat2(int olddir, const char *from, int newdir, const char *to, unsigned int flags) {
  static int (*real)(int, const char *, int, const char *, unsigned int);
  if (aside_name(to)) {
    errno = EPERM;
    return -1;
  }
  if (!real) real = (int (*)(int, const char *, int, const char *, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  return real(olddir, from, newdir, to, flags);
}

int linkat(int olddir, const char *from, int newdir, const char *to, int flags) {
  static int (*real)(int, const char *, int, const char *, int);
  if (aside_name(to)) {
    errno = EPERM;
    return -1;
  }
  if (!real) real = (int (*)(int, const char *, int, const char *, int))dlsym(RTLD_NEXT, "linkat");
  return real(olddir, from, newdir, to, flags);
}

int fchmod(int fd, mode_t mode) {
  static int (*real)(int, mode_t);
  if (aside_fd(fd)) {
    errno = EPERM;
    return -1;
  }
  if (!real) real = (int (*)(int, mode_t))dlsym(RTLD_NEXT, "fchmod");
  return real(fd, mode);
}

int fsetxattr(int fd, const char *name, const void *value, size_t size, int flags) {
  static int (*real)(int, const char *, const void *, size_t, int);
  if (aside_fd(fd)) {
    errno = EPERM;
    return -1;
  }
  if (!real) real = (int (*)(int, const char *, const void *, size_t, int))dlsym(RTLD_NEXT, "fsetxattr");
  return real(fd, name, value, size, flags);
}
