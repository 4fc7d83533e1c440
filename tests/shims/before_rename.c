/* Preloaded into a process (LD_PRELOAD), runs the shell command $SHIM_BEFORE_RENAME once, just before the
   process's first renameat, renameat2 or linkat: as another program would act while a create writes its new
   file, before that file takes its name. With $SHIM_NO_EXCHANGE set, renameat2 with RENAME_EXCHANGE answers
   EINVAL, as on file systems without it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void before(void) {
  const char *command = getenv("SHIM_BEFORE_RENAME");
  if (!command || !*command) return;
  char *copy = strdup(command);
  unsetenv("SHIM_BEFORE_RENAME"); /* once, and not in the command's own processes */
  if (!copy || system(copy) != 0) abort();
  free(copy);
}

int renameat(int from_dir, const char *from, int to_dir, const char *to) {
  static int (*real)(int, const char *, int, const char *);
  before();
  if (!real) real = (int (*)(int, const char *, int, const char *))dlsym(RTLD_NEXT, "renameat");
  return real(from_dir, from, to_dir, to);
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned int flags) {
  static int (*real)(int, const char *, int, const char *, unsigned int);
  before();
  if ((flags & RENAME_EXCHANGE) && getenv("SHIM_NO_EXCHANGE")) {
    errno = EINVAL;
    return -1;
  }
  if (!real) real = (int (*)(int, const char *, int, const char *, unsigned int))dlsym(RTLD_NEXT, "renameat2");
  return real(from_dir, from, to_dir, to, flags);
}

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags) {
  static int (*real)(int, const char *, int, const char *, int);
  before();
  if (!real) real = (int (*)(int, const char *, int, const char *, int))dlsym(RTLD_NEXT, "linkat");
  return real(from_dir, from, to_dir, to, flags);
}
