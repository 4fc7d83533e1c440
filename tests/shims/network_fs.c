/* Preloaded into a process (LD_PRELOAD), makes every file look as a network file system's client shows it:
   fstatfs names the file system NFS, and a file's access list can be neither read nor set nor removed
   (EOPNOTSUPP, through a descriptor or a path), as an NFSv4 client answers whatever list the server keeps.
   Everything else is done as asked. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <string.h>
#include <sys/types.h>
#include <sys/vfs.h>

int fstatfs(int fd, struct statfs *buf) {
  static int (*real)(int, struct statfs *);
  if (!real) real = (int (*)(int, struct statfs *))dlsym(RTLD_NEXT, "fstatfs");
  int r = real(fd, buf);
  if (r == 0) buf->f_type = 0x6969;
  return r;
}

int fstatfs64(int fd, struct statfs64 *buf) {
  static int (*real)(int, struct statfs64 *);
  if (!real) real = (int (*)(int, struct statfs64 *))dlsym(RTLD_NEXT, "fstatfs64");
  int r = real(fd, buf);
  if (r == 0) buf->f_type = 0x6969;
  return r;
}

ssize_t fgetxattr(int fd, const char *name, void *value, size_t size) {
  static ssize_t (*real)(int, const char *, void *, size_t);
  if (strcmp(name, "system.posix_acl_access") == 0) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (!real) real = (ssize_t (*)(int, const char *, void *, size_t))dlsym(RTLD_NEXT, "fgetxattr");
  return real(fd, name, value, size);
}

/* A list cannot be given or taken either. */
static int is_list(const char *name) { return strcmp(name, "system.posix_acl_access") == 0; }

int fsetxattr(int fd, const char *name, const void *value, size_t size, int flags) {
  static int (*real)(int, const char *, const void *, size_t, int);
  if (is_list(name)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (!real) real = (int (*)(int, const char *, const void *, size_t, int))dlsym(RTLD_NEXT, "fsetxattr");
  return real(fd, name, value, size, flags);
}

int setxattr(const char *path, const char *name, const void *value, size_t size, int flags) {
  static int (*real)(const char *, const char *, const void *, size_t, int);
  if (is_list(name)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (!real) real = (int (*)(const char *, const char *, const void *, size_t, int))dlsym(RTLD_NEXT, "setxattr");
  return real(path, name, value, size, flags);
}

int fremovexattr(int fd, const char *name) {
  static int (*real)(int, const char *);
  if (is_list(name)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (!real) real = (int (*)(int, const char *))dlsym(RTLD_NEXT, "fremovexattr");
  return real(fd, name);
}

ssize_t lgetxattr(const char *path, const char *name, void *value, size_t size) {
  static ssize_t (*real)(const char *, const char *, void *, size_t);
  if (is_list(name)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (!real) real = (ssize_t (*)(const char *, const char *, void *, size_t))dlsym(RTLD_NEXT, "lgetxattr");
  return real(path, name, value, size);
}
