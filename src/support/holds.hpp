#pragma once
// Locks held on files of their own: run holds (a run's hold on its run
// folder, in the user's private folders of holds) and, through take_lock and
// let_go, a data file's writer lock (its rollback journal, a file beside the
// data file: Vexil/Utils/hdfio/recovery.hpp).
//
// A lock on a file or folder that others may read could be taken by any of
// them, so run holds live in a folder that only the user may use:
// <cache>/vexil/run-holds. <cache> is $XDG_CACHE_HOME when it is absolute,
// else ~/.cache: every environment of one user with the same home (a
// desktop terminal, cron, ssh) finds the same folder; a run takes its hold
// again in the folder of data-file locks, below the home folder of the
// account database whatever the environment says (open_lock_folder). A
// lock file is named after what it stands for, made with mode 0600 and
// locked with flock (exclusive, never waiting); the kernel frees the lock
// when its descriptor closes, however the process ends. A holder that lets
// go removes its lock file while it still holds the lock, and a taker
// checks, once it holds a lock, that the name still leads to the file it
// locked (else it takes the lock again): so two holders never hold
// different files of one name, and a folder keeps only the locks of live
// holders (and of holders that died, until the next holder of the name
// lets go).
//
// Plain C++ (no Python), so that a file driver may use it too.
#include <sys/stat.h>
#include <sys/types.h>

#include <functional>

#include <string>

namespace vx::holds {

// The holds folder, made where missing (mode 0700) and checked on its
// descriptor: the descriptor, with `path` set to its path; or -1 with
// `err` (an errno) and `why` (a whole sentence: what is wrong and how to
// mend it) set. It is reached folder by folder (support/paths.hpp), each
// folder on the way one where nobody but the user and root can rename
// entries; a folder of holds that is not the user's own, or that others may
// use, or a folder on the way that fails, is refused (EACCES). Where
// XDG_CACHE_HOME and HOME are both unset, the home folder is the account
// database's; a look-up of it that fails is refused with its error.
int open_folder(std::string& path, int& err, std::string& why);

// The folder of data-file locks, where a run takes its hold again (and
// where older builds kept the rollback journals of writes, which hdfio
// still looks for there): the same folder below the home folder that the
// account database gives the effective user, whatever the environment says
// (HOME, XDG_CACHE_HOME), so that every run of the user, however it was
// started, finds the holds of the others. Opened and judged as open_folder
// opens the folder of run holds (the same folder where the environment
// names the account's home). An account whose home folder does not exist,
// or that has no entry in the database, keeps them in
// /var/tmp/vexil-<uid>/vexil/run-holds; whatever stands on the way there
// that is not the user's is refused (EACCES) naming its owner, for root to
// remove. A look-up that fails is refused with its error (err, and
// strerror in why): it tells nothing of where the account's folder is.
int open_lock_folder(std::string& path, int& err, std::string& why);

// The name of the lock file of the object `dev`/`ino`, after `prefix`.
std::string lock_name(const char* prefix, dev_t dev, ino_t ino);

// Takes the lock `name` in the holds folder `folder`: the lock file's
// descriptor (closing it frees the lock), or -1 with errno set:
// EWOULDBLOCK when another descriptor holds it, EPERM when the name is not
// a regular file of the user's own, or what the open answered. Where the
// file system has no flock, the descriptor is returned unlocked: there is
// nothing to hold with.
int take_lock(int folder, const std::string& name);

// Lets go of `lock`, a descriptor that take_lock returned: its lock file is
// removed, through the holds folder it was taken in and where its name there
// still leads to it, then `lock` is closed. Closing `lock` alone lets go too,
// leaving the file for the next holder of the name to remove.
void let_go(int lock);
// Lets go of `lock` and leaves its lock file where it is, with what it holds
// (a data file's lock file holding a journal that is still needed).
void let_go_keeping(int lock);

// Each flock() held on the file `st` describes, as the kernel's lock table
// tells it (waiters left out): `seen` is called with the holder's pid (0 or
// less where the table does not tell it) and whether the lock is exclusive,
// until it returns false. False where the table cannot be read.
bool each_flock(const struct stat& st, const std::function<bool(long pid, bool exclusive)>& seen);

// The process that holds the lock `name` of the holds folder `folder`, as
// the kernel's lock table tells it, or 0 where it does not tell.
pid_t holder_of(int folder, const std::string& name);

}  // namespace vx::holds
