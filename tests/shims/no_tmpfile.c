/* Preloaded into a process (LD_PRELOAD), answers EOPNOTSUPP to every open with O_TMPFILE, as file systems
   without unnamed files do (NFS, CIFS, FUSE, vfat); every other open goes on as asked. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/types.h>

/* The variadic signature of open and open64, so the wrapped call passes the mode on as its third
   argument just as callers do. */
typedef int (*open_fn)(const char *, int, ...);
/* The same for openat and openat64, with the directory descriptor first. */
typedef int (*openat_fn)(int, const char *, int, ...);

/* The mode argument, which only a create or an unnamed file passes. */
#define MODE_OF(flags)                              \
  mode_t mode = 0;                                  \
  if ((flags) & (O_CREAT | __O_TMPFILE)) {          \
    va_list ap;                                     \
    va_start(ap, flags);                            \
    mode = va_arg(ap, mode_t);                      \
    va_end(ap);                                     \
  }

/* O_TMPFILE holds the O_DIRECTORY bit as well, so the full mask is compared: flags with only
   O_DIRECTORY give O_DIRECTORY, not O_TMPFILE, and pass through. */
static int unnamed(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

/* MODE_OF must come first, since it declares mode and reads the variadic argument in this
   function's own body; mode stays 0 when no create is asked, and the real open ignores it then. */
#define OPEN(name)                                                   \
  int name(const char *path, int flags, ...) {                       \
    MODE_OF(flags)                                                   \
    if (unnamed(flags)) {                                            \
      errno = EOPNOTSUPP;                                            \
      return -1;                                                     \
    }                                                                \
    static open_fn real;                                             \
    if (!real) real = (open_fn)dlsym(RTLD_NEXT, #name);              \
    return real(path, flags, mode);                                  \
  }

/* The same as OPEN, with the directory descriptor passed through unchanged. */
#define OPENAT(name)                                                 \
  int name(int dir, const char *path, int flags, ...) {              \
    MODE_OF(flags)                                                   \
    if (unnamed(flags)) {                                            \
      errno = EOPNOTSUPP;                                            \
      return -1;                                                     \
    }                                                                \
    static openat_fn real;                                           \
    if (!real) real = (openat_fn)dlsym(RTLD_NEXT, #name);            \
    return real(dir, path, flags, mode);                             \
  }

/* The plain and 64 names are each wrapped, so an open through either entry point is caught. */
OPEN(open)
OPEN(open64)
OPENAT(openat)
OPENAT(openat64)
