/* Preloaded into a process (LD_PRELOAD), writes a line "<gid> <mode in octal>" to the file that VX_SHIM_LOG names
   after each fchown that succeeds: what the file's group may do at the moment it gets its new group. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

int fchown(int fd, uid_t owner, gid_t group) {
  static int (*real)(int, uid_t, gid_t);
  if (!real) real = (int (*)(int, uid_t, gid_t))dlsym(RTLD_NEXT, "fchown");
  int r = real(fd, owner, group);
  const char *log = getenv("VX_SHIM_LOG");
  struct stat st;
  if (r == 0 && log && fstat(fd, &st) == 0) {
    FILE *f = fopen(log, "a");
    if (f) {
      fprintf(f, "%u %o\n", (unsigned)st.st_gid, (unsigned)(st.st_mode & 07777));
      fclose(f);
    }
  }
  return r;
}
