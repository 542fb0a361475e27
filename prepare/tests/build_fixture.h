#pragma once
// A player's folder for in-process preparation tests: the executable, a
// compiler folder of stand-in tools with one image configuration, and the
// sample title's default.xbe.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "host/game_location.h"
#include "host/tests/temp_folder.h"
#include "prepare/images.h"

namespace prepare_test {

inline constexpr uint32_t SampleEntry = 0x11000;

std::filesystem::path TestExecutableFolder();
std::filesystem::path StandinTool();
std::filesystem::path SampleLibrary();
std::vector<uint8_t> SampleXbe(uint32_t entry = SampleEntry);
std::string ReadText(const std::filesystem::path& path);
void WriteText(const std::filesystem::path& path, const std::string& text);
// UTF-8 of a wide text, for messages.
std::string Narrow(const std::wstring& text);
// Moves a file's last-write time forward by seconds.
void Touch(const std::filesystem::path& path, int seconds);
void ResetProgress();
// A compiler folder with the three stand-in tools, include folders, the xdk
// folder, the executable's import library and the configuration folder.
void MakeCompilerFolder(const std::filesystem::path& compiler, const std::string& standin_settings);

class Install {
 public:
  explicit Install(const std::string& tag, int partitions = 3, const std::string& standin_settings = "");
  ~Install();
  const std::filesystem::path& folder() const { return folder_; }
  std::filesystem::path compiler() const { return folder_ / "compiler"; }
  std::filesystem::path work() const { return compiler() / "work" / "Varnix"; }
  std::filesystem::path library() const { return folder_ / "Varnix.dll"; }
  std::filesystem::path stamp_file() const { return folder_ / "Varnix_built.txt"; }
  std::filesystem::path compile_log() const { return folder_ / "logs" / "compile.log"; }
  void SetStandin(const std::string& settings);
  GameLocation Game() const;
  // LoadImageList then FindImagesToBuild, keeping the list alive.
  std::vector<ImageToBuild> Decide();
  std::vector<GameImageInfo> list;

 private:
  TempFolder temp_;
  std::filesystem::path folder_;
};

}  // namespace prepare_test
