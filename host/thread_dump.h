#pragma once
// The F3 diagnosis of hangs: where every thread is, and a frame capture.
#include <atomic>

// Raised by F3; each renderer's present takes it back and captures that
// frame when frame capture is configured.
extern std::atomic<bool> FrameCaptureRequested;

// Asks for a frame capture; with XBE_VERBOSE set, also logs the registers of
// every guest thread and which translated functions the host threads run in.
// Main thread (the game window's procedure).
void DumpThreads();
