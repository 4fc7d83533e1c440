/* Preloaded into a process (LD_PRELOAD), answers EOPNOTSUPP to every setting of a file's access list through
   its descriptor (fsetxattr of system.posix_acl_access), as file systems without access lists do; other
   attributes are set as asked, and lists are read as they are. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <sys/types.h>

int fsetxattr(int fd, const char *name, const void *value, size_t size, int flags) {
  static int (*real)(int, const char *, const void *, size_t, int);
  if (strcmp(name, "system.posix_acl_access") == 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (!real) real = (int (*)(int, const char *, const void *, size_t, int))dlsym(RTLD_NEXT, "fsetxattr");
  return real(fd, name, value, size, flags);
}
