// Instrument drivers: the device base class INSTR and the devices that reach
// instruments through VISA resources or raw TCP sockets.
#include "instrument.hpp"
#include "support/module_init.hpp"

VX_MODULE(Instrument, m) {
  m.doc() = "Device base classes: INSTR, TCPINSTR (VISA) and SOCKINSTR (TCP socket)";
  instrument::load_modules(m);
  instrument::register_instr(m);
  instrument::register_visa(m);
  instrument::register_socket(m);
}
