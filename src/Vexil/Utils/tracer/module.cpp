// The wave monitor: a window that draws groups of waves from shared memory
// or from its queue, with keyboard pan, zoom and fit.
#include "support/module_init.hpp"
#include "tracer.hpp"

VX_MODULE(tracer, m) {
  m.doc() = "Wave monitor: WaveTrace().run(fifo_) draws waves fed through a queue";
  tracer::load_modules(m);
  tracer::register_rect(m);
  tracer::register_scene(m);
  tracer::register_messages(m);
  tracer::register_view(m);
  tracer::register_monitor(m);
}
