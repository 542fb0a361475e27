// --prepare: the build without a window, reported to a front end as lines
// on standard output.
#include <windows.h>

#include <atomic>
#include <thread>

#include "host/folders.h"
#include "prepare/build.h"
#include "prepare/preconditions.h"
#include "prepare/preparation.h"
#include "prepare/preparation_lock.h"
#include "prepare/progress.h"

namespace {

struct ConsoleHandOver {
  bool* result;
  const std::vector<ImageToBuild>* build;
  std::atomic<bool>* finished;
};

void PreparationConsoleThread(ConsoleHandOver hand_over) {
  *hand_over.result = BuildGameCode(*hand_over.build);
  hand_over.finished->store(true);
}

}  // namespace

bool PrepareGameCodeConsole(const GameLocation& game) {
  PreparationLock lock;
  std::vector<GameImageInfo> list = LoadImageList();
  const std::vector<ImageToBuild> build = FindImagesToBuild(game, list.data(), list.data() + list.size());

  // An image that could not even be looked at is not "built": a front end
  // must not start a game whose code is missing.
  if (!LastSkippedImages().empty()) {
    WriteConsoleLine(SkippedImagesText());
    return false;
  }
  if (build.empty()) {
    WriteConsoleLine(L"progress 1 Already built");
    return true;
  }
  const std::wstring message = CheckPreparationPreconditions(build);
  if (!message.empty()) {
    WriteConsoleLine(message);
    return false;
  }

  bool result = false;
  std::atomic<bool> finished{false};
  {
    StayAwake awake;
    std::thread worker(PreparationConsoleThread, ConsoleHandOver{&result, &build, &finished});
    std::wstring last_line;
    int64_t last_print = 0;
    bool printed = false;
    while (!finished.load()) {
      const int64_t now = MonotonicMs();
      const std::wstring line = MakeConsoleProgressLine(PreparationProgress, now);
      if (!printed || ShouldPrintProgressLine(line, last_line, now, last_print)) {
        WriteConsoleLine(line);
        last_line = line;
        last_print = now;
        printed = true;
      }
      Sleep(250);
    }
    worker.join();
  }
  if (!result) {
    const std::wstring tail = ReadCompileLogTail();
    if (!tail.empty()) WriteConsoleLine(tail);
    WriteConsoleLine(L"Preparing the game failed. " + PreparationProgress.text);
    return false;
  }
  WriteConsoleLine(L"progress 1 The game is ready");
  return true;
}
