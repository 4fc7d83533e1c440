#pragma once
// Pausing the host's cyclic garbage collector around passes that build many
// objects and no cycles it must find (ordering a settings tree): its scans of
// the young objects would only cost time there.
#include <Python.h>

namespace vx {

// Keeps the collector from scanning while any GcPause lives. The state found
// at the outermost entry is put back at the outermost exit, however the pass
// ends (an exception included). Entry and exit hold the GIL, so pauses nested
// in one thread or overlapping in several count as one.
class GcPause {
 public:
  GcPause() {
    if (depth()++ == 0) was_enabled() = PyGC_Disable();
  }
  ~GcPause() {
    if (--depth() == 0) {
      if (was_enabled())
        PyGC_Enable();
      else
        PyGC_Disable();
    }
  }
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;

 private:
  static int& depth() {
    static int d = 0;
    return d;
  }
  static int& was_enabled() {
    static int e = 0;
    return e;
  }
};

}  // namespace vx
