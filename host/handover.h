#pragma once
// The hand-over from the previous instance on a relaunch: the new window is
// shown after its first frames, and the previous instance, which waits for
// it, is told that it may end.

// Main thread, at start-up: true when a previous instance waits.
bool BeginHandover();
bool IsHandoverPending();
// The presenting game thread: shows the game window and signals the
// previous instance (once).
void CompleteHandover();
