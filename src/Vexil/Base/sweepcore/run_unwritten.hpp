#pragma once
// The end of a run whose measured points could not reach its data file: the
// points go to a file of their own, and the error that ends the run says how
// many, why, and which file holds them.
#include <Python.h>

#include "sweepcore.hpp"

namespace sweepcore::root {

// How one call of the writer ended. A file that another process holds
// (BlockingIOError) or that is reported as not there (FileExistsError)
// keeps the buffer for a later write; any other failure (a full disk, the
// run folder removed, a lock that cannot be had) ends the run, its points
// kept in a file of their own (points_not_written).
enum class Written { Done, Busy, Missing, Failed };

// The error that ends a run whose `lost` complete points, the root's CHUNK,
// were not written (`how`: Busy, Missing or Failed; `refusal`: the writer's
// last error; `waited`: seconds spent on a busy or missing file). Before it
// is made, the points are kept in a file of their own (and leave CHUNK),
// where one can be made: the message says where, or that they are still in
// CHUNK. BlockingIOError for a file that stayed busy, FileExistsError for
// one that stayed missing, else an error of the writer's own type; its
// cause is `refusal`.
py::object points_not_written(py::handle self, Written how, py::object refusal, double waited, Py_ssize_t lost);

}  // namespace sweepcore::root
