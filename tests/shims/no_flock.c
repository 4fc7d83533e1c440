/* Preloaded into a process (LD_PRELOAD), answers ENOLCK to every flock, as file systems without flock do (some
   network file systems): nobody can tell who holds a file there. */
#include <errno.h>
#include <sys/file.h>

int flock(int fd, int operation) {
  (void)fd;
  (void)operation;
  errno = ENOLCK;
  return -1;
}
