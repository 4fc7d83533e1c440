#pragma once
// How long the writers of a run's data file wait for one another, in one
// place. A writer holds a data file for the milliseconds of one write; one
// that finds the file held (by another of the user's writers, or by a
// program on the HDF5 library that has it open for writing) waits:
//   - one write of the data-file module, before the refusal
//     (BlockingIOError) reaches its caller: a run's writes and the browser
//     storing code take turns instead of failing each other. During a run a
//     refused write keeps its points for the next one.
//   - the last write of a run, tried again while the file is busy or
//     missing; then its points go to a file of their own and the error
//     names it. A run that ends normally waits longer than one that failed,
//     whose error (or Ctrl+C) the user is waiting to see.
namespace vx::write_waits {

constexpr double one_write_seconds = 0.2;
constexpr int one_write_retry_ms = 5;

constexpr double last_write_seconds = 5.0;  // the run ended normally
constexpr double last_write_retry_seconds = 0.5;

constexpr double failed_run_seconds = 2.0;  // the run failed or was interrupted
constexpr int failed_run_retry_ms = 50;

}  // namespace vx::write_waits
