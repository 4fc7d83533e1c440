/* Preloaded into a process (LD_PRELOAD), runs the shell command $SHIM_BEFORE_FLOCK once, just before the first
   flock the process makes once that variable is set (the process may set it itself): as another program would
   act in the moment before a file is locked. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>

int flock(int fd, int operation) {
  static int (*real)(int, int);
  const char *command = getenv("SHIM_BEFORE_FLOCK");
  if (command && *command) {
    char *copy = strdup(command);
    unsetenv("SHIM_BEFORE_FLOCK"); /* once, and not in the command's own processes */
    if (!copy || system(copy) != 0) abort();
    free(copy);
  }
  if (!real) real = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  return real(fd, operation);
}
