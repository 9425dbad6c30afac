// The daemon routine of zok_daemon: initialises the process's daemon, runs
// its main loop until it is told to stop, and releases its link resources.
#pragma once

// Returns when the daemon's main loop has ended, or at once when the daemon
// could not be initialised.
void ZokDaemonRoutine();

// Makes a running daemon's main loop end at its next pass.
void ZokDaemonStop();
