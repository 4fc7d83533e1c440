#pragma once
// Messages between a root and an instrument server: one pickled object per
// message. Received messages are unpickled through a restricted loader that
// admits plain data (numbers, text, bytes, containers, complex, numpy arrays,
// dtypes and scalars) and the records of Vexil.Utils.common, and refuses any
// other class with pickle.UnpicklingError. What it admits, it builds only as
// numpy or the record itself would build it from a description: a pickled
// state never reaches an object unchecked, and no message makes its receiver
// allocate far more than the message's own size.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vx::wire {
namespace py = pybind11;

// pickle.dumps(obj) with the host's default protocol.
py::bytes dumps(py::handle obj);

// Unpickle `data` (bytes-like) through the restricted loader.
py::object loads(py::handle data);
py::object loads(std::string_view data);
// The same, with `fast` false: without the shortcuts for a message that is
// one record of plain data or one plain numpy array, which must build
// exactly what this builds.
py::object loads(py::handle data, bool fast);
// Those shortcuts alone: null when the message is not of their form.
py::object load_record(std::string_view data);
// An array of a number dtype (bool, int, unsigned, float, complex), of any
// shape and order, as numpy's pickle of it holds it (protocol 4, or 5 in
// band), is built by the calls that pickle makes, without the scan and the
// unpickler.
py::object load_array(std::string_view data);

// One BUILD opcode of a pickle, as the loader rewrites it: the state is
// handed to a checking function together with its target, which starts at
// `target`; `memo` lists the memo slots that held the target.
struct Build {
  std::size_t target = 0;
  std::size_t at = 0;
  std::vector<std::uint64_t> memo;
};

// What a scan of a pickle's opcodes found: whether it is a complete pickle
// of known opcodes, whether those are plain-data opcodes only, how deep its
// containers nest, whether its memo slots are numbered densely (a slot far
// beyond those in use would make the unpickler allocate a table that large),
// its BUILD opcodes and the offsets of its FRAME opcodes.
struct Scan {
  bool parsed = false;
  bool plain = false;
  bool dense_memo = true;
  int depth = 0;
  // The offset of the earliest put among those of the memo slots read back
  // (SIZE_MAX when none is read).
  std::size_t first_put_got = SIZE_MAX;
  std::vector<Build> builds;
  std::vector<std::size_t> frames;
  // What building it would allocate (see kAllocFactor), and its keys that
  // are not texts (see kMaxHashedKeys). A scan ends early, unparsed, with
  // `over` set, when either exceeds its bound (`limit` for the cost), or its
  // own tables grow beyond `limit`.
  // `expanded` is the largest expanded size of a value it builds (see
  // expand_limit), which also ends a scan early when beyond `expand`.
  long long cost = 0;
  long long hashed = 0;
  long long expanded = 0;
  bool over = false;
  // Why the scan ended early when no bound above was passed (null otherwise).
  const char* refused = nullptr;
};
// `limit` bounds the cost, `expand` the expanded size (expand_limit of the
// whole message).
Scan scan_pickle(std::string_view data, long long limit, long long expand);


// Messages whose values nest deeper than this are refused.
constexpr int kMaxDepth = 1000;

// The largest message either end of the request link takes (ZMQ_MAXMSGSIZE):
// far above any real trace; a peer that sends more is disconnected.
constexpr long long kMaxMessageSize = 1LL << 30;

// What a message may make its receiver build, in bytes as the host
// allocates them: every value, container slot, memo and stack entry of the
// unpickler, what the admitted calls make, and the loader's own tables while
// it judges the message. This many times the message's size, and at least
// a fixed allowance that covers real traces of a hundred thousand items of
// any common shape (numpy scalars, small dicts, pairs, texts, numbers);
// with the copies of the message itself the receiver's peak memory grows by
// at most max(64 MiB, 8 times the message's size).
constexpr long long kAllocFactor = 5;
constexpr long long kAllocFloor = 40LL << 20;

// Keys of dicts and items of sets per message that are neither texts nor
// byte strings (whose hashes the host randomises per process): numbers,
// tuples and the like can be chosen to hash alike, and each insertion of
// such a key then costs as much as all those before it, comparing it with
// each. A tuple (or frozenset) of only texts, at any depth, can be chosen to
// hash like no other (its texts' hashes are randomised, made once and kept):
// it counts what hashing it visits, its tuples each time they are held,
// its texts as nothing. Any other key counts by its expanded size (below),
// a text in it by its length, as comparing colliding keys visits it. At
// this bound a message costs its receiver at most about a tenth of a second.
constexpr long long kMaxHashedKeys = 4096;
// What a message of `size` bytes may make its receiver build.
constexpr long long alloc_limit(long long size) {
  return kAllocFactor * size > kAllocFloor ? kAllocFactor * size : kAllocFloor;
}

// The largest expanded size, in items, of any value a message of `size`
// bytes builds: what hashing, printing, comparing, converting or walking the
// value visits, where a text or byte string counts by its length and a
// value the message fetches from its memo counts again, at what it holds
// then, each time it is held (a tuple of two fetches of one tuple counts it
// twice). A message without such fetches builds fewer items than it has
// bytes; with them, a few bytes a level could build a value that takes hours
// to walk, or a list of one long text held many times that takes gigabytes
// to convert.
constexpr long long kExpandSlack = 768 * 1024;
constexpr long long expand_limit(long long size) { return kAllocFactor * size + kExpandSlack; }

// The width at which the run's writer (hdfio) stores each text: its table
// `type_shoot` makes str the fixed-width type "S<width>" from this.
constexpr long long kStoredTextWidth = 64;

// What a run's writer makes of a value when it converts it to an array, in
// bytes, estimated from above without converting it: as many items as the
// value has leaves (an array's items, a text, a number) through nested lists
// and tuples and the items of object arrays, each as large as the largest (a
// text at the width the writer stores texts at, by hdfio's `type_shoot` as
// it is then, or 4 bytes a character, as numpy stores it, where that is
// more). The walk stops once the estimate passes `bound`, and then gives
// bound + 1. A value from a message may be small on the wire and large here:
// a list holding one long text many times; so may a value made in a script:
// millions of one-character texts, each stored at the full width.
long long written_bytes(py::handle value, long long bound);

// What one point's value of a channel may make when written.
constexpr long long kMaxWrittenBytes = 256LL << 20;

// Whether `data` is a complete pickle of plain-data opcodes only.
bool plain_pickle(std::string_view data);

// Whether the restricted loader admits the global module.name.
bool admitted(std::string_view module, std::string_view name);

}  // namespace vx::wire
