// Stand-ins for the game-code preparation: no building, only loading a
// library that is already there. The preparation's own library replaces this
// file (link prepare into the program and drop this file).
#include "host/folders.h"
#include "host/log.h"
#include "host/standins.h"
#include "runtime/runtime.h"
#include "title/title_descriptor.h"

namespace {

// Where the preparation puts the library: the data folder's build folder
// when a data folder was given, else beside the executable; the sample kit
// keeps it in build\ beside the executable.
std::filesystem::path FindGameCodeLibrary() {
  const std::wstring name = std::filesystem::path(CurrentTitle.images.front().code_name).wstring() + L".dll";
  const std::filesystem::path candidates[] = {
      (HasDataFolder() ? GetDataFolder() / "build" : GetExecutableFolder()) / name,
      GetExecutableFolder() / "build" / name,
  };
  for (const auto& path : candidates)
    if (std::filesystem::exists(path)) return path;
  return std::filesystem::path();
}

}  // namespace

bool PrepareGameCodeConsole(const GameLocation&) { return !FindGameCodeLibrary().empty(); }

bool EnsureGameCode(const GameLocation&) {
  const std::filesystem::path library = FindGameCodeLibrary();
  if (library.empty()) {
    Log(LogInfo, "Game code: no game-code library to load yet");
    return true;
  }
  if (!x86_load_game_code(library.wstring())) {
    Log(LogError, "Game code: %ls could not be loaded", library.c_str());
    return false;
  }
  Log(LogInfo, "Game code: loaded %ls", library.c_str());
  return true;
}

