#pragma once
// The game images the preparation builds a library for, where their files
// lie, and which of them must be built.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "host/game_location.h"

struct GameImageInfo {
  std::wstring code_name;  // base name of the image's executable and library
  std::string xbe_file;    // the image's file name in the game files
  std::wstring config_path;  // the chosen image configuration; empty when none fits
};

struct ImageToBuild {
  GameImageInfo* image = nullptr;  // in the image list, which outlives the build list
  std::vector<uint8_t> xbe;
  std::string stamp;
};

std::filesystem::path GetCompilerFolder();
std::filesystem::path GetBuildFolder();
std::filesystem::path GetGameCodeDllPath(const GameImageInfo& image);
std::filesystem::path GetBuiltMarkerPath(const GameImageInfo& image);
std::filesystem::path GetWorkFolder(const GameImageInfo& image);
std::filesystem::path GetCompileLogPath();

std::vector<GameImageInfo> LoadImageList();
std::wstring ReadImageConfig(std::string xbe_file, const std::vector<uint8_t>& xbe);
std::vector<ImageToBuild> FindImagesToBuild(const GameLocation& game, GameImageInfo* first, GameImageInfo* last);

// Images of the list that FindImagesToBuild left out because their XBE or
// executable is missing; the console reports these rather than success.
struct SkippedImage {
  const GameImageInfo* image;
  std::wstring reason;  // a sentence for the front end
};
const std::vector<SkippedImage>& LastSkippedImages();
// "Preparing the game failed." and the reasons of LastSkippedImages, one line.
std::wstring SkippedImagesText();

// Last-write time of a file (links followed) as a Windows file time; false
// when it cannot be read.
bool ReadWriteTime(const std::filesystem::path& path, int64_t& time);
