#pragma once

namespace platform {

/// From now on SIGINT, SIGTERM and SIGHUP no longer end the process: each writes its number to a
/// pipe, for the caller to act on at a point of its own choosing (a work that must either finish
/// or leave nothing behind). Returns the pipe's reading end, non-blocking, to watch for reading;
/// -1 when no pipe could be made, and the signals then keep their default action.
int deferInterrupts();

/// Takes the oldest interrupt waiting in the pipe: its signal number, or 0 when none came.
int takeInterrupt();

}  // namespace platform
