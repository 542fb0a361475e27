#pragma once
// Boot: turns the game's XBE into a running guest. Runs once, on the main
// thread, after the game-code library is loaded and before the message loop;
// the main thread never runs guest code itself.
#include <cstdint>
#include <string>
#include <vector>

#include "kernel/xbe.h"

namespace kernel {

// The whole boot. `xbe` becomes the image's file bytes; `xbe_name` is used in
// messages; the folders are UTF-8 text; `game_source` is the game folder or disc image that becomes D:;
// `hard_disk_root` holds the partitions' folders and the launch and display
// files of a relaunch. True once the main guest thread runs; false after the
// log line of the step that failed (the caller then ends the process).
bool BootTitle(std::vector<uint8_t> xbe, const std::string& xbe_name, const std::string& game_source,
               const std::string& hard_disk_root);

// Everything BootTitle does except starting the main thread, for callers
// that look at the laid-out guest before any guest code runs.
bool LoadTitle(std::vector<uint8_t> xbe, const std::string& xbe_name, const std::string& game_source,
               const std::string& hard_disk_root);
// Starts the main thread at the entry point of the loaded title.
bool StartMainThread();

// The main thread's guest stack and TLS area sizes for an image.
struct MainThreadSizes {
  uint32_t stack_size;
  uint32_t tls_size;
};
MainThreadSizes MainThreadSizesOf(const XbeImage& image);

// Points every entry of the image's kernel thunk table in guest memory at
// its export; returns how many imported ordinals have no implementation
// (each one logged).
uint32_t BindKernelImports(const XbeImage& image);

// hard-disk root + "/launch.bin", set by boot; empty before.
const std::string& LaunchFilePath();
// The launch-file path with its file name replaced by "display.bin".
std::string DisplayFilePath();
// The kept display restored from a previous run: its marked flag and note.
bool IsDisplayMarked();
const std::string& DisplayNote();

}  // namespace kernel
