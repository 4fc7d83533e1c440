#include "support/wire_internal.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace vx::wire {

namespace {

// The working tables of scan_pickle, kept per thread between messages. Kept
// small per entry: they count against what the message may cost.
struct ScanScratch {
  static constexpr std::uint32_t kNoId = ~std::uint32_t{0};
  struct Entry {
    std::int32_t depth;
    std::uint32_t start;  // offset of the first opcode that made this value
    std::uint32_t id;     // given when first put or duplicated; the same value pushed again keeps it
    // The value's expanded size: what a walk of it visits (hashing, str(),
    // comparison), a value fetched from the memo counted again each time it
    // is held. 1 for a leaf; 1 plus its items' sizes for a container or a
    // call; held at kExpandedCap.
    std::uint32_t size;
    // How many times the value holds a value that was still being filled
    // when it was fetched (see `Value`), counting those its fetched values
    // hold; held at kExpandedCap.
    std::uint32_t loops = 0;
    // What the value weighs as a dict key or set item (see kMaxHashedKeys):
    // for a text or byte string, or a tuple or frozenset of only such values
    // at any depth, what hashing it visits, the texts counted as nothing
    // (such a key cannot be chosen to hash like another), so always less
    // than its expanded size; for any other value its expanded size (a
    // comparison of colliding keys may visit every character of their
    // texts). Held at kExpandedCap.
    std::uint32_t keyed;
    bool text;            // a text or byte string, whose hash the host randomises
    bool copy = false;    // fetched from the memo or duplicated: the value again, which may not grow
    bool grows = false;   // a list, dict, set or a call's result, which may gain items or a state
    // Built in place: a copy assembled field by field and then moved whole
    // stalls the processor on every push.
    Entry() = default;
    Entry(std::int32_t d, std::uint32_t s, std::uint32_t i, bool t, std::uint32_t z = 1, std::uint32_t l = 0,
          std::uint32_t k = 1)
        : depth(d), start(s), id(i), size(z), loops(l), keyed(k), text(t) {}
  };
  // A memo slot: the value with an id (one that may grow) it holds, or
  // (kNoId) the size and depth of the value it holds, which never grows.
  struct Slot {
    std::uint32_t id;
    std::uint32_t at;  // offset of the opcode that put it
    std::uint32_t size;
    std::uint32_t keyed;
    std::int32_t depth;
    bool text;
  };
  // A value that has an id, as its original entry last left it: a fetch of
  // it counts what it holds at the fetch. A value grows only through its
  // original entry, so a value whose original has left the stack is
  // complete; one whose original is still on it (at `pos`) is still being
  // filled, and a fetch of it may make a loop.
  struct Value {
    std::int32_t depth = 0;
    std::uint32_t size = 1;
    std::uint32_t loops = 0;
    std::uint32_t keyed = 1;
    std::uint32_t pos = ~std::uint32_t{0};
    bool looped = false;  // fetched while still being filled
  };
  struct Put {
    std::uint32_t slot, prev;  // prev: the value's put before this one
    Put() = default;
    Put(std::uint32_t s, std::uint32_t p) : slot(s), prev(p) {}
  };
  std::vector<Entry> stack;
  std::vector<Slot> memo;
  std::vector<Put> puts;
  std::vector<std::uint32_t> last_put;  // by value id
  std::vector<Value> values;  // by value id
  std::vector<std::uint64_t> slots;
  // Bytes the tables hold, counting a copy while a table grows.
  long long footprint() const {
    return 2 * static_cast<long long>(stack.size() * sizeof(Entry) + memo.size() * sizeof(Slot) +
                                      puts.size() * sizeof(Put) + last_put.size() * sizeof(std::uint32_t) +
                                      values.size() * sizeof(Value));
  }
};

ScanScratch& scan_scratch() {
  static thread_local ScanScratch scratch;
  return scratch;
}

// The tables of one scan, taken from the thread's scratch space and given
// back after it (emptied; given up when a large message grew them). Held
// apart while in use, so that the scan reaches them without looking up the
// thread's storage at each opcode.
struct ScratchLease {
  ScanScratch s;
  ScratchLease() {
    std::swap(s, scan_scratch());
    clear();
  }
  ~ScratchLease() {
    constexpr std::size_t kKeep = 4096;
    if (s.stack.capacity() > kKeep || s.memo.capacity() > kKeep || s.puts.capacity() > kKeep ||
        s.last_put.capacity() > kKeep || s.slots.capacity() > kKeep || s.values.capacity() > kKeep)
      return;
    clear();
    std::swap(s, scan_scratch());
  }
  void clear() {
    s.stack.clear();
    s.memo.clear();
    s.puts.clear();
    s.last_put.clear();
    s.values.clear();
    s.slots.clear();
  }
};

// A key weight that is the value's expanded size (see ScanScratch::Entry).
constexpr std::uint64_t kAsSize = ~std::uint64_t{0};

// The bytes per character of a text decoded from UTF-8 `s`, as the host
// stores it: 1, 2 or 4 by its widest character.
int text_width(const unsigned char* s, std::size_t len) {
  unsigned char top = 0;
  for (std::size_t k = 0; k < len; ++k) top |= s[k];
  if (top < 0x80) return 1;
  unsigned char lead = 0;
  for (std::size_t k = 0; k < len; ++k)
    if (s[k] >= 0xc0 && s[k] > lead) lead = s[k];
  return lead >= 0xf0 ? 4 : 2;
}

}  // namespace

// One pass over the opcodes of a pickle, simulating its stack with the
// nesting depth of each value, so that a message is judged before any of it
// is built: whether it holds only plain-data opcodes (no global, no call),
// how deep its containers nest, what building it would allocate and how many
// of its dict keys and set items are not texts. The host's unpickler builds
// nesting iteratively, but hashing or printing a value nested hundreds of
// thousands of levels deep crashes the process; such messages are refused.
// The pass also notes where each value on the stack begins and which memo
// slots hold it, so that its BUILD opcodes can be rewritten.
Scan scan_pickle(std::string_view data, long long limit, long long expand) {
  Scan out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t n = data.size();
  if (n >= ScanScratch::kNoId) return out;  // offsets are kept in 32 bits
  std::size_t i = 0;
  std::size_t pos = 0;  // offset of the opcode in hand
  constexpr int kMark = -1;
  constexpr std::uint32_t kNone = ScanScratch::kNoId;
  // The tables live in per-thread scratch space, so a small message is
  // judged without allocating (every message of a request loop is).
  ScratchLease lease;
  ScanScratch& scratch = lease.s;
  using Entry = ScanScratch::Entry;
  using Slot = ScanScratch::Slot;
  std::vector<Entry>& stack = scratch.stack;
  // Slots are numbered densely (a put far beyond those in use ends the
  // scan), so the memo is a table indexed by slot.
  std::vector<Slot>& memo = scratch.memo;
  // The slots put for each value (some may have been put again since): a
  // chain through the log of puts, starting at the value's last put.
  std::vector<ScanScratch::Put>& puts = scratch.puts;
  std::vector<std::uint32_t>& last_put = scratch.last_put;  // by value id
  std::vector<ScanScratch::Value>& values = scratch.values;
  auto new_id = [&]() {
    last_put.push_back(kNone);
    values.emplace_back();
    return static_cast<std::uint32_t>(last_put.size() - 1);
  };
  // The value of an original entry at `at`, as it now holds.
  auto note_value = [&](const Entry& e, std::size_t at) {
    ScanScratch::Value& v = values[e.id];
    v.depth = e.depth;
    v.size = e.size;
    v.loops = e.loops;
    v.keyed = e.keyed;
    v.pos = static_cast<std::uint32_t>(at);
  };
  // Loops: fetches of values still being filled, counting again those a
  // fetched value holds, and how many values were so fetched.
  std::uint64_t loops = 0;
  std::uint64_t looped_values = 0;
  std::size_t high_stack = 0;   // the stack's greatest height so far
  long long longest_read = 0;   // the longest single read of the unpickler so far
  auto charge = [&](long long bytes) { out.cost += bytes; };
  auto read = [&](long long bytes) {  // a read the unpickler makes as one copy
    if (bytes > longest_read) {
      out.cost += bytes - longest_read;
      longest_read = bytes;
    }
  };

  auto le = [&](std::size_t at, int bytes) {
    std::uint64_t v = 0;
    for (int b = bytes - 1; b >= 0; --b) v = (v << 8) | p[at + b];
    return v;
  };
  auto skip = [&](std::uint64_t k) {
    if (k > n - i) return false;
    i += static_cast<std::size_t>(k);
    return true;
  };
  auto line = [&]() -> std::string_view {  // text argument up to a line end
    std::size_t e = i;
    while (e < n && p[e] != '\n') ++e;
    if (e >= n) return std::string_view();
    std::string_view v(data.data() + i, e - i);
    i = e + 1;
    return v;
  };
  // Expanded sizes add up to kExpandedCap at most; the largest so far is
  // kept in out.expanded.
  auto add_sizes = [&](std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = std::min<std::uint64_t>(a + b, kExpandedCap);
    if (static_cast<long long>(sum) > out.expanded) out.expanded = static_cast<long long>(sum);
    return static_cast<std::uint32_t>(sum);
  };
  auto held = [](std::uint64_t v) { return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, kExpandedCap)); };
  auto push_at = [&](int d, std::size_t start, bool text = false, std::uint64_t size = 1, std::uint64_t loops_in = 0,
                     std::uint64_t keyed = kAsSize) {
    if (d > out.depth) out.depth = d;
    std::uint32_t z = add_sizes(size, 0);
    stack.emplace_back(d, static_cast<std::uint32_t>(start), kNone, text, z, held(loops_in),
                       keyed == kAsSize ? z : held(keyed));
  };
  auto push_growing = [&](int d, std::size_t start, std::uint64_t size = 1, std::uint64_t loops_in = 0) {
    push_at(d, start, false, size, loops_in);
    stack.back().grows = true;
  };
  // A tuple or frozenset weighs as a key what hashing it visits when all its
  // items are texts or such values, else its expanded size.
  auto tuple_keyed = [&](bool of_texts, std::uint64_t keyed_sum) { return of_texts ? 1 + keyed_sum : kAsSize; };
  auto push = [&](int d) { push_at(d, pos); };
  // The value of `id` again: it counts what the value holds now. A value
  // whose original is still on the stack is still being filled: what it
  // gains later is not counted here, and a walk that starts within it may
  // go round through it (see the check at STOP).
  auto push_fetched = [&](std::uint32_t id, bool text, std::uint32_t size, std::int32_t depth, std::uint32_t keyed) {
    if (id == kNone) {  // a value that never grows
      Entry e(depth, static_cast<std::uint32_t>(pos), kNone, text, size, 0, keyed);
      e.copy = true;
      stack.push_back(e);
      return;
    }
    ScanScratch::Value& val = values[id];
    Entry e(val.depth, static_cast<std::uint32_t>(pos), id, text, val.size, val.loops, val.keyed);
    e.copy = true;
    const bool filling = val.pos < stack.size() && stack[val.pos].grows && stack[val.pos].id != kNone &&
                         !stack[val.pos].copy && stack[val.pos].id == id;
    if (filling) {
      e.loops = static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{e.loops} + 1, kExpandedCap));
      if (!val.looped) ++looped_values;
      val.looped = true;
    }
    loops = std::min<std::uint64_t>(loops + e.loops, kExpandedCap);
    if (e.depth > out.depth) out.depth = e.depth;
    stack.push_back(e);
  };
  // A text or byte string of `len` bytes at `at`, `width` bytes per byte as
  // built; a walk (a conversion, a print) visits each of its bytes.
  auto push_string = [&](std::size_t at, std::size_t len, int width) {
    charge(string_cost(static_cast<long long>(len), width));
    read(static_cast<long long>(len));
    push_at(0, pos, true, std::max<std::uint64_t>(len, 1), 0, 0);
    (void)at;
  };
  Entry popped{0, 0, kNone, false};
  auto pop = [&](int& d) {
    if (stack.empty() || stack.back().depth == kMark) return false;
    popped = stack.back();
    d = popped.depth;
    stack.pop_back();
    return true;
  };
  // Pop the top `k` values: their deepest depth, their expanded sizes',
  // loops' and key weights' sums, whether all weigh less than their sizes
  // (texts, or tuples of them), and in `popped` the lowest of them.
  std::uint64_t popped_size = 0, popped_loops = 0, popped_keyed = 0;
  bool popped_texts = true;
  auto pop_n = [&](int k, int& deepest) {
    deepest = 0;
    popped_size = popped_loops = popped_keyed = 0;
    popped_texts = true;
    for (int j = 0; j < k; ++j) {
      int d = 0;
      if (!pop(d)) return false;
      deepest = std::max(deepest, d);
      popped_size += popped.size;
      popped_loops += popped.loops;
      popped_keyed += popped.keyed;
      popped_texts = popped_texts && popped.keyed < popped.size;
    }
    return true;
  };
  std::size_t mark_start = 0;
  long long mark_items = 0;
  std::uint64_t mark_size = 0;
  std::uint64_t mark_loops = 0;
  std::uint64_t mark_keyed = 0;
  bool mark_texts = true;
  // Pop to the mark: the deepest item's depth; the items' count in
  // mark_items, their expanded sizes' sum in mark_size, their key weights'
  // in mark_keyed and in mark_texts whether all are texts or tuples of
  // them; with `keys`, counts the items that are not texts (every one, or
  // with `pairs` every other one from the first) as hashed keys, by their
  // key weights.
  auto pop_mark = [&](int& deepest, bool keys = false, bool pairs = false) {
    deepest = 0;
    mark_size = 0;
    mark_loops = 0;
    mark_keyed = 0;
    mark_texts = true;
    std::size_t m = stack.size();
    while (m > 0 && stack[m - 1].depth != kMark) --m;
    if (m == 0) return false;
    for (std::size_t k = m; k < stack.size(); ++k) {
      deepest = std::max(deepest, static_cast<int>(stack[k].depth));
      mark_size += stack[k].size;  // below 2**32 items of below 2**32 each
      mark_loops += stack[k].loops;
      mark_keyed += stack[k].keyed;
      mark_texts = mark_texts && stack[k].keyed < stack[k].size;
      if (keys && !stack[k].text && (!pairs || (k - m) % 2 == 0)) out.hashed += stack[k].keyed;
    }
    mark_items = static_cast<long long>(stack.size() - m);
    mark_start = stack[m - 1].start;
    stack.resize(m - 1);
    return true;
  };
  // A container on top gains items of depth d, expanded size `size` and
  // `loops` loops. Only its original grows: the host's pickler adds items to
  // a value where it made it, and a value that grew after it was fetched
  // would hold more than each of its fetches counted.
  auto raise_top = [&](int d, std::uint64_t size, std::uint64_t loops_in) {
    if (stack.empty() || stack.back().depth == kMark) return false;
    Entry& top = stack.back();
    if (top.copy) {
      out.over = true;
      out.refused = "adds items to a value fetched from its memo";
      return false;
    }
    top.size = add_sizes(top.size, size);
    top.loops = held(top.loops + loops_in);
    top.keyed = top.size;  // a container or a built object: weighs its expanded size
    if (d + 1 > top.depth) top.depth = d + 1;
    if (top.depth > out.depth) out.depth = top.depth;
    if (top.id != kNone) note_value(top, stack.size() - 1);
    return true;
  };
  auto memo_get = [&](std::uint64_t idx) {
    if (idx >= memo.size()) {
      push(0);
      return;
    }
    const Slot& s = memo[idx];
    push_fetched(s.id, s.text, s.size, s.depth, s.keyed);
    if (memo[idx].at < out.first_put_got) out.first_put_got = memo[idx].at;
  };
  // Slots are numbered as the host's pickler numbers them, each new one next
  // to those in use; the unpickler's table grows to the largest number.
  auto memo_put = [&](std::uint64_t idx) {
    if (stack.empty() || stack.back().depth == kMark) return false;
    if (idx > memo.size()) {
      out.dense_memo = false;
      return false;
    }
    Entry& top = stack.back();
    if (top.grows && top.id == kNone) top.id = new_id();
    if (top.id != kNone && !top.copy) note_value(top, stack.size() - 1);
    if (idx == memo.size()) {
      memo.emplace_back();
      charge(kMemoCost);
    }
    Slot& slot = memo[idx];  // filled in place (see Entry)
    slot.id = top.id;
    slot.at = static_cast<std::uint32_t>(pos);
    slot.size = top.size;
    slot.keyed = top.keyed;
    slot.depth = top.depth;
    slot.text = top.text;
    if (top.id != kNone) {
      puts.emplace_back(static_cast<std::uint32_t>(idx), last_put[top.id]);
      last_put[top.id] = static_cast<std::uint32_t>(puts.size() - 1);
    }
    return true;
  };

  out.plain = true;
  // The tables grow by some tens of bytes per opcode at most: weighed every
  // so many opcodes, they overshoot their bound by a few KiB at most. They
  // may take the limit: they are given back before the message is built.
  constexpr unsigned kWeighEvery = 64;
  unsigned until_weighed = kWeighEvery;
  const long long expand_bound = std::min<long long>(expand, kExpandedCap - 1);
  // The bounds are weighed every so many opcodes, and at the end: until a
  // message is built, its cost is only a number.
  auto past_bounds = [&]() {
    return out.cost > limit || out.hashed > kMaxHashedKeys || out.expanded > expand_bound ||
           scratch.footprint() > limit;
  };
  while (i < n) {
    if (stack.size() > high_stack) {
      charge(kStackCost * static_cast<long long>(stack.size() - high_stack));
      high_stack = stack.size();
    }
    if (--until_weighed == 0) {
      if (past_bounds()) {
        out.over = true;
        return out;
      }
      until_weighed = kWeighEvery;
    }
    pos = i;
    unsigned char op = p[i++];
    int a = 0, b = 0;
    switch (op) {
      case '.':  // STOP
        out.parsed = i == n && stack.size() == 1;
        if (past_bounds()) {
          out.over = true;
          return out;
        }
        if (loops > 0) {
          // A walk that starts within a value holding itself goes round the
          // loop once before it meets a value it is in; through k such
          // values, each loop may be taken from each: at most (loops + 1)
          // to the k walks of the largest value.
          long double walk = static_cast<long double>(std::max<long long>(out.expanded, 1));
          for (std::uint64_t k = 0; k < looped_values && walk <= expand_bound; ++k) walk *= static_cast<long double>(loops + 1);
          if (walk > expand_bound) {
            out.over = true;
            out.refused = "holds values that hold themselves too often";
          }
        }
        return out;
      case 0x80: if (!skip(1)) return out; break;  // PROTO
      case 0x95:  // FRAME
        if (!skip(8)) return out;
        read(static_cast<long long>(std::min<std::uint64_t>(le(i - 8, 8), n)));
        out.frames.push_back(pos);
        break;
      case 'N': case 0x88: case 0x89: push(0); break;
      case 'J': if (!skip(4)) return out; charge(kIntCost); push(0); break;
      case 'K': if (!skip(1)) return out; push(0); break;  // the host keeps these ints ready made
      case 'h': if (!skip(1)) return out; memo_get(p[i - 1]); break;
      case 'M': if (!skip(2)) return out; if (le(i - 2, 2) > 256) charge(kIntCost); push(0); break;
      case 'G': {
        // A run of floats, as a list's items come, taken in one go (and
        // weighed after it, a run being at most kWeighEvery * 64 long).
        std::size_t at = pos;
        std::size_t run = 0;
        while (run < kWeighEvery * 64 && at + 9 <= n && p[at] == 'G') {
          stack.emplace_back(0, static_cast<std::uint32_t>(at), kNone, false);
          at += 9;
          ++run;
        }
        if (run == 0) return out;
        i = at;
        charge(kFloatCost * static_cast<long long>(run));
        if (out.expanded < 1) out.expanded = 1;
        break;
      }
      case 0x8a:  // LONG1
        if (i + 1 > n || !skip(1 + static_cast<std::uint64_t>(p[i]))) return out;
        charge(kIntCost + p[pos + 1]);
        push(0);
        break;
      case 0x8b:  // LONG4
        if (i + 4 > n || !skip(4 + le(i, 4))) return out;
        charge(kIntCost + static_cast<long long>(le(pos + 1, 4)));
        push(0);
        break;
      case 'U': case 'C':  // SHORT_BINSTRING SHORT_BINBYTES
        if (i + 1 > n || !skip(1 + static_cast<std::uint64_t>(p[i]))) return out;
        push_string(pos + 2, p[pos + 1], 1);
        break;
      case 0x8c:  // SHORT_BINUNICODE
        if (i + 1 > n || !skip(1 + static_cast<std::uint64_t>(p[i]))) return out;
        push_string(pos + 2, p[pos + 1], text_width(p + pos + 2, p[pos + 1]));
        break;
      case 'T': case 'B':  // BINSTRING BINBYTES
        if (i + 4 > n || !skip(4 + le(i, 4))) return out;
        push_string(pos + 5, le(pos + 1, 4), 1);
        break;
      case 'X':  // BINUNICODE
        if (i + 4 > n || !skip(4 + le(i, 4))) return out;
        push_string(pos + 5, le(pos + 1, 4), text_width(p + pos + 5, le(pos + 1, 4)));
        break;
      case 0x8e: case 0x96:  // BINBYTES8 BYTEARRAY8
        if (i + 8 > n || !skip(8 + le(i, 8))) return out;
        push_string(pos + 9, le(pos + 1, 8), 1);
        if (op == 0x96) {  // mutable: never a key
          stack.back().text = false;
          stack.back().keyed = stack.back().size;
        }
        break;
      case 0x8d:  // BINUNICODE8
        if (i + 8 > n || !skip(8 + le(i, 8))) return out;
        push_string(pos + 9, le(pos + 1, 8), text_width(p + pos + 9, le(pos + 1, 8)));
        break;
      case 'I': case 'L': case 'F': {  // protocol 0 numbers
        std::string_view v = line();
        if (v.data() == nullptr) return out;
        charge(kIntCost + static_cast<long long>(v.size()));
        push(0);
        break;
      }
      case 'S': case 'V': {  // protocol 0 strings, escaped
        std::string_view v = line();
        if (v.data() == nullptr) return out;
        push_string(0, v.size(), 4);
        break;
      }
      case ']': charge(kListCost); push_growing(1, pos); break;
      case '}': charge(kDictCost); push_growing(1, pos); break;
      case ')': push(1); break;  // the host's one empty tuple
      case 0x8f: charge(kSetCost); push_growing(1, pos); break;
      case '(': stack.emplace_back(kMark, static_cast<std::uint32_t>(pos), kNone, false); break;
      case 'l':  // LIST
        if (!pop_mark(a)) return out;
        charge(kListCost + kSlotCost * mark_items);
        push_growing(a + 1, mark_start, 1 + mark_size, mark_loops);
        break;
      case 't':  // TUPLE
        if (!pop_mark(a)) return out;
        if (mark_items > 0) charge(kTupleCost + 8 * mark_items);
        push_at(a + 1, mark_start, false, 1 + mark_size, mark_loops, tuple_keyed(mark_texts, mark_keyed));
        break;
      case 'd':  // DICT
        if (!pop_mark(a, true, true)) return out;
        charge(kDictCost + (mark_items > 0 ? kDictTableCost : 0) + kDictItemCost * (mark_items / 2));
        push_growing(a + 1, mark_start, 1 + mark_size, mark_loops);
        break;
      case 0x91:  // FROZENSET
        if (!pop_mark(a, true)) return out;
        charge(kSetCost + kSetItemCost * mark_items);
        push_at(a + 1, mark_start, false, 1 + mark_size, mark_loops, tuple_keyed(mark_texts, mark_keyed));
        break;
      case 'a': if (!pop(a) || !raise_top(a, popped.size, popped.loops)) return out; charge(kSlotCost); break;
      case 'e':  // APPENDS
        if (!pop_mark(a) || !raise_top(a, mark_size, mark_loops)) return out;
        charge(kSlotCost * mark_items);
        break;
      case 'u':  // SETITEMS
        if (!pop_mark(a, true, true)) return out;
        if (stack.size() > 0 && stack.back().size == 1 && mark_items > 0) charge(kDictTableCost);  // its first items
        if (!raise_top(a, mark_size, mark_loops)) return out;
        charge(kDictItemCost * (mark_items / 2));
        break;
      case 0x90:  // ADDITEMS
        if (!pop_mark(a, true) || !raise_top(a, mark_size, mark_loops)) return out;
        charge(kSetItemCost * mark_items);
        break;
      case 's': {  // SETITEM
        if (!pop(a)) return out;
        std::uint64_t value_size = popped.size, value_loops = popped.loops;
        if (!pop(b)) return out;
        if (stack.size() > 0 && stack.back().size == 1) charge(kDictTableCost);  // its first item
        if (!raise_top(std::max(a, b), value_size + popped.size, value_loops + popped.loops)) return out;
        if (!popped.text) out.hashed += popped.keyed;
        charge(kDictItemCost);
        break;
      }
      case 0x85: case 0x86: case 0x87: {  // TUPLE1 TUPLE2 TUPLE3
        int k = op - 0x84;
        if (!pop_n(k, a)) return out;
        charge(kTupleCost + 8 * k);
        push_at(a + 1, popped.start, false, 1 + popped_size, popped_loops, tuple_keyed(popped_texts, popped_keyed));
        break;
      }
      case '0':
        if (stack.empty()) return out;
        stack.pop_back();
        break;
      case '1': if (!pop_mark(a)) return out; break;
      case '2': {
        if (stack.empty() || stack.back().depth == kMark) return out;
        Entry& top = stack.back();
        if (top.grows && top.id == kNone) top.id = new_id();  // both copies are one value
        if (top.id != kNone && !top.copy) note_value(top, stack.size() - 1);
        push_fetched(top.id, top.text, top.size, top.depth, top.keyed);
        break;
      }
      case 'j': if (!skip(4)) return out; memo_get(le(i - 4, 4)); break;
      case 'g': {
        std::string_view v = line();
        if (v.data() == nullptr) return out;
        memo_get(std::strtoull(std::string(v).c_str(), nullptr, 10));
        break;
      }
      case 'q': if (!skip(1) || !memo_put(p[i - 1])) return out; break;
      case 'r': if (!skip(4) || !memo_put(le(i - 4, 4))) return out; break;
      case 'p': {
        std::string_view v = line();
        if (v.data() == nullptr || v.empty() || v.size() > 19 ||
            !std::all_of(v.begin(), v.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
          return out;
        if (!memo_put(std::strtoull(std::string(v).c_str(), nullptr, 10))) return out;
        break;
      }
      case 0x94:  // MEMOIZE: the next free slot
        if (!memo_put(memo.size())) return out;
        break;
      // Opcodes that name globals or call them: never plain.
      case 'c':  // GLOBAL
        out.plain = false;
        if (line().data() == nullptr || line().data() == nullptr) return out;
        push(0);
        break;
      case 0x93:  // STACK_GLOBAL
        out.plain = false;
        if (!pop(a) || !pop(b)) return out;
        push_at(0, popped.start);
        break;
      case 'R': case 0x81: {  // REDUCE NEWOBJ: what a call makes may hold its arguments
        out.plain = false;
        if (!pop_n(2, a)) return out;
        charge(kCallCost);
        push_growing(a + 1, popped.start, 1 + popped_size, popped_loops);
        break;
      }
      case 0x92: {  // NEWOBJ_EX
        out.plain = false;
        if (!pop_n(3, a)) return out;
        charge(kCallCost);
        push_growing(a + 1, popped.start, 1 + popped_size, popped_loops);
        break;
      }
      case 'b': {  // BUILD
        out.plain = false;
        if (!pop(a) || !raise_top(a, popped.size, popped.loops)) return out;
        Entry& target = stack.back();
        Build bld;
        bld.target = target.start;
        bld.at = pos;
        std::vector<std::uint64_t>& slots = scratch.slots;
        slots.clear();
        if (target.id != kNone) {
          for (std::uint32_t k = last_put[target.id]; k != kNone; k = puts[k].prev) slots.push_back(puts[k].slot);
          last_put[target.id] = kNone;
        }
        std::sort(slots.begin(), slots.end());
        slots.erase(std::unique(slots.begin(), slots.end()), slots.end());
        // The call that replaces the BUILD puts its result into these slots
        // again: the value's puts start anew from them.
        for (std::uint64_t slot : slots) {
          Slot& s = memo[slot];
          if (s.id != target.id) continue;  // put again for another value since
          bld.memo.push_back(slot);
          puts.emplace_back(static_cast<std::uint32_t>(slot), last_put[target.id]);
          last_put[target.id] = static_cast<std::uint32_t>(puts.size() - 1);
        }
        target.text = false;
        charge(kBuildCost + 8 * static_cast<long long>(bld.memo.size()));
        out.builds.push_back(std::move(bld));
        break;
      }
      case 'o':  // OBJ
        out.plain = false;
        if (!pop_mark(a)) return out;
        charge(kCallCost);
        push_growing(a + 1, mark_start, 1 + mark_size, mark_loops);
        break;
      case 'i':  // INST
        out.plain = false;
        if (line().data() == nullptr || line().data() == nullptr || !pop_mark(a)) return out;
        charge(kCallCost);
        push_growing(a + 1, mark_start, 1 + mark_size, mark_loops);
        break;
      case 0x82: case 0x83: case 0x84:  // EXT1 EXT2 EXT4
        out.plain = false;
        if (!skip(op == 0x82 ? 1 : op == 0x83 ? 2 : 4)) return out;
        push(0);
        break;
      default:  // persistent ids, out-of-band buffers, anything unknown
        out.plain = false;
        return out;
    }
  }
  return out;  // no STOP: not parsed
}

bool plain_pickle(std::string_view data) {
  Scan s = scan_pickle(data, alloc_limit(static_cast<long long>(data.size())),
                       expand_limit(static_cast<long long>(data.size())));
  return s.parsed && s.plain;
}

}  // namespace vx::wire
