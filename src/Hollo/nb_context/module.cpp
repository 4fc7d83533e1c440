// Wave blocks in shared memory: readers copy X, W and S of a block by key,
// writers create, replace and remove blocks.
#include "nb_context.hpp"
#include "support/module_init.hpp"

VX_MODULE(nb_context, m) {
  m.doc() = "Wave blocks (X, W, S) in POSIX shared memory, one block per key";
  hollo::register_access(m);
  hollo::register_writer(m);
}
