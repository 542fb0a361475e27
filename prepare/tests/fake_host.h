#pragma once
// The host services the preparation calls, for tests that run it inside the
// test process: folders chosen by the test, console lines captured, a game
// loader that only records what it was asked to load.
#include <filesystem>
#include <string>
#include <vector>

namespace fake_host {

// The "executable's folder" and, when not empty, the data folder.
void SetFolders(const std::filesystem::path& executable_folder, const std::filesystem::path& data_folder = {});
std::vector<std::wstring>& ConsoleLines();
std::vector<std::wstring>& LoadedLibraries();

}  // namespace fake_host
