#pragma once
// What the parts of the restricted loader share: what the host allocates
// for what a message builds, the message's allowance while it is loaded,
// and the numpy guards the loader calls.
#include "support/wire.hpp"

#include <cstdint>
#include <string>

namespace vx::wire {

// What the host allocates for what a message builds (CPython on 64 bits,
// rounded up to its allocator's steps), as the scan and the guards charge it.
constexpr long long kObjectCost = 64;     // what an admitted call makes beside its result (an array's header, a dtype)
constexpr long long kCallCost = 32;       // a call's result: a complex, a numpy scalar's header, a bare object
constexpr long long kFloatCost = 24;
constexpr long long kIntCost = 32;        // an int beyond those the host keeps ready made, up to 2**60
constexpr long long kSlotCost = 11;       // one item of a list, with its spare room and its copy while the list grows
constexpr long long kStackCost = 17;      // a slot of the unpickler's stack, and of the list it hands a container
constexpr long long kMemoCost = 16;       // a memo slot, with its spare room
constexpr long long kListCost = 56;
constexpr long long kDictCost = 64;
constexpr long long kDictTableCost = 120; // the first table of a dict that gains items (five entries)
constexpr long long kDictItemCost = 48;   // an entry with its share of the table, while it grows
constexpr long long kSetCost = 224;
constexpr long long kSetItemCost = 64;    // a set's table is kept at most 3/5 full and grows fourfold
constexpr long long kTupleCost = 40;      // plus a slot per item
constexpr long long kStringCost = 41;     // a text or byte string, plus its characters, rounded up to 8
constexpr long long kBuildCost = 160;     // a BUILD: its note in the scan and its rewriting, plus a slot per memo slot

// Where the scan holds an expanded size (see expand_limit): above any limit
// of a message of fewer than 2**32 bytes, which the scan takes.
constexpr std::uint64_t kExpandedCap = 0xffffffffu;

// What a text or byte string of `len` characters of `width` bytes takes.
constexpr long long string_cost(long long len, int width = 1) {
  return (kStringCost + (width > 1 ? 16 : 0) + width * len + 7) / 8 * 8;
}

[[noreturn]] void refuse(const std::string& why);
std::string type_name(py::handle x);
// Count `n` (bytes or items) of what `what` allocates against the allowance
// of the message being loaded; refuse the message when it is used up.
void charge(long long n, const std::string& what);
// What the message being loaded may still make its receiver allocate.
long long budget_left();
// An exact int that fits a long long, or refuse naming `what`.
long long exact_int(py::handle x, const std::string& what);

// numpy's types as the guards compare them.
struct Numpy {
  py::object dtype_type, ndarray_type, dtype;
};
const Numpy& numpy();
bool is_dtype(py::handle x);
// Stands for numpy.ndarray in a message (see wire_numpy.cpp).
py::object& ndarray_token();
// A dtype state turned back into a dtype by numpy's own constructor.
py::object rebuild_dtype(py::handle made, py::handle state);
// An array state checked against itself, then applied to an empty array.
void set_array_state(py::handle arr, py::handle state);
// The shortcut for a message that is one plain array (see load_array).
py::object load_array_impl(std::string_view message);
// The admitted numpy global module.name with its guard, or null for any other.
py::object numpy_guard(const std::string& module, const std::string& name, py::object real);

}  // namespace vx::wire
