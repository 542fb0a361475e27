#pragma once
// The game search behind LocateGame, with everything it takes from the
// process (the --game value, the executable's folder, the mode, the player's
// answers) passed in, so that it runs on any folder tree and never waits on a
// message box it was not given.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/game_location.h"
#include "kernel/xdvdfs.h"

struct GameSearch {
  std::wstring game;                        // the --game value; empty when not given
  std::filesystem::path executable_folder;  // where the assets search starts
  bool prepare = false;                     // a front end reads lines; no message boxes
  std::string known_sha1 = KnownReleaseDigest;
  // Normal mode: the question about another release (true: start it anyway)
  // and the notice that no game was found, each given its text.
  std::function<bool(const std::wstring& text)> ask_other_release;
  std::function<void(const std::wstring& text)> tell_missing_game;
  // --prepare mode: one line for the front end.
  std::function<void(const std::wstring& line)> write_console_line;
};

// What the release check fills: the result, the folder the candidates come
// from, and the first candidate of another release, kept whole so that the
// player can still choose it once every candidate was tried.
struct ReleaseCheck {
  GameLocation* result = nullptr;
  std::wstring folder;
  std::string known_sha1;
  bool remembered = false;
  std::filesystem::path other_path;
  GameLocation other;
  std::unique_ptr<kernel::DiscImage> other_image;
};

// Hashes the bytes and logs the outcome. The known release (or a known
// release of the title descriptor) fills the result and installs the disc
// image (none clears the kernel's); another release is remembered when it is
// the first, else dropped. Takes the bytes and the image.
bool CheckGameRelease(ReleaseCheck& check, const std::filesystem::path& candidate, std::vector<uint8_t> bytes,
                      std::unique_ptr<kernel::DiscImage> image);

// The nearest "assets" folder in start or one of its five parents; empty
// when there is none.
std::filesystem::path FindAssetsFolder(const std::filesystem::path& start);

bool SearchGame(const GameSearch& search, GameLocation& location);
