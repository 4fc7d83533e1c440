/* An account database that fails: every getpwuid_r() answers the error
   number in $SHIM_GETPWUID_ERRNO (5: EIO, as when a directory service is
   out of reach; 34: ERANGE, however large the buffer), with no entry. "0"
   answers that the database holds no entry for the user id. Without the
   variable, the C library's own. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <pwd.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/types.h>

int getpwuid_r(uid_t uid, struct passwd* entry, char* buf, size_t size, struct passwd** found) {
  const char* answer = getenv("SHIM_GETPWUID_ERRNO");
  if (answer && *answer) {
    int err = atoi(answer);
    *found = NULL;
    if (err != 0) errno = err;
    return err;
  }
  int (*real)(uid_t, struct passwd*, char*, size_t, struct passwd**) =
      (int (*)(uid_t, struct passwd*, char*, size_t, struct passwd**))dlsym(RTLD_NEXT, "getpwuid_r");
  return real(uid, entry, buf, size, found);
}
