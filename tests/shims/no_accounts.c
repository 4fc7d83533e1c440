/* Every look-up in the account databases fails, as when the directory service that holds them is out of
   reach: the reentrant calls answer EIO, the others NULL with errno EIO. */
#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <stddef.h>
#include <sys/types.h>

int getpwuid_r(uid_t uid, struct passwd *pw, char *buf, size_t len, struct passwd **found) {
  (void)uid, (void)pw, (void)buf, (void)len;
  *found = NULL;
  return EIO;
}

int getpwnam_r(const char *name, struct passwd *pw, char *buf, size_t len, struct passwd **found) {
  (void)name, (void)pw, (void)buf, (void)len;
  *found = NULL;
  return EIO;
}

int getgrgid_r(gid_t gid, struct group *gr, char *buf, size_t len, struct group **found) {
  (void)gid, (void)gr, (void)buf, (void)len;
  *found = NULL;
  return EIO;
}

struct passwd *getpwuid(uid_t uid) {
  (void)uid;
  errno = EIO;
  return NULL;
}

struct passwd *getpwnam(const char *name) {
  (void)name;
  errno = EIO;
  return NULL;
}
