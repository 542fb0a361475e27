// Finding the game and checking its release. The translated game code fits
// one release's default.xbe only, so every candidate is hashed; another
// release is not refused outright, the player may start it anyway.
#include "host/game_location.h"

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <fstream>
#include <iterator>

#include "host/folders.h"
#include "host/game_search.h"
#include "host/log.h"
#include "kernel/crypto.h"
#include "title/title_descriptor.h"

namespace fs = std::filesystem;

namespace {

constexpr char kXbeName[] = "default.xbe";

enum class ReadResult { Read, Missing, Unreadable };

// A file that cannot be opened counts as missing: a folder without the game
// is the common case and is passed over in silence.
ReadResult ReadWholeFile(const fs::path& path, std::vector<uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ReadResult::Missing;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return in.bad() ? ReadResult::Unreadable : ReadResult::Read;
}

bool IsKnownRelease(const std::string& hex, const std::string& known_sha1) {
  if (hex == known_sha1) return true;
  for (const KnownRelease& release : CurrentTitle.known_releases)
    if (release.file && release.sha1 && std::string(release.file) == kXbeName && hex == release.sha1) return true;
  return false;
}

bool HasIsoExtension(const fs::path& path) {
  const std::wstring extension = path.extension().wstring();
  if (extension.size() != 4) return false;
  std::wstring lower = extension;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](wchar_t c) { return wchar_t(std::towlower(c)); });
  return lower == L".iso";
}

// "C:\game\" names the same folder as "C:\game"; the name shown to the
// player is the last component, which the trailing separator would hide.
fs::path WithoutTrailingSeparator(fs::path path) {
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

// Candidates for a disc image: the file that --game names, else every .iso
// file directly in the game folder, in path order. A --game file that does
// not exist gives none: the player named one image, others beside it are not
// what was asked for.
std::vector<fs::path> DiscCandidates(const fs::path& game, const fs::path& folder) {
  std::vector<fs::path> candidates;
  std::error_code ec;
  if (!game.empty()) {
    const fs::file_status status = fs::status(game, ec);
    if (fs::is_directory(status)) {
      // The folder's images, below.
    } else {
      if (fs::exists(status)) candidates.push_back(game);
      return candidates;
    }
  }
  if (folder.empty()) return candidates;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_regular_file(type_ec) && HasIsoExtension(it->path())) candidates.push_back(it->path());
  }
  std::sort(candidates.begin(), candidates.end());
  return candidates;
}

}  // namespace

std::string ComputeSha1Hex(const std::vector<uint8_t>& bytes) {
  return kernel::Sha1Hex(bytes.data(), bytes.size());
}

bool CheckGameRelease(ReleaseCheck& check, const fs::path& candidate, std::vector<uint8_t> bytes,
                      std::unique_ptr<kernel::DiscImage> image) {
  const std::string hex = ComputeSha1Hex(bytes);
  const bool accepted = IsKnownRelease(hex, check.known_sha1);
  Log(LogInfo, "Game: %s in %s, sha1 %s%s", kXbeName, ToUtf8(candidate.wstring()).c_str(), hex.c_str(),
      accepted ? "" : ", another release");
  if (accepted) {
    *check.result = GameLocation{check.folder, std::move(bytes)};
    kernel::SetDiscImage(std::move(image));
    return true;
  }
  if (!check.remembered) {
    check.remembered = true;
    check.other_path = candidate;
    check.other = GameLocation{check.folder, std::move(bytes)};
    check.other_image = std::move(image);
  }
  return false;
}

fs::path FindAssetsFolder(const fs::path& start) {
  fs::path folder = start;
  for (int looked = 0; looked < 6; ++looked) {
    std::error_code ec;
    if (fs::is_directory(folder / "assets", ec)) return folder / "assets";
    const fs::path parent = folder.parent_path();
    if (parent == folder || parent.empty()) break;  // the root of the drive
    folder = parent;
  }
  return fs::path();
}

bool SearchGame(const GameSearch& search, GameLocation& location) {
  // A relative --game is taken from the current folder, once, so that the
  // folder handed on to the boot does not depend on it later. Separators are
  // made native so that logs and the player's messages show one kind.
  std::error_code ec;
  fs::path game;
  if (!search.game.empty()) {
    const fs::path given = fs::path(search.game).make_preferred();
    game = WithoutTrailingSeparator(fs::absolute(given, ec));
    if (ec) game = WithoutTrailingSeparator(given);
  }

  fs::path folder;
  if (!game.empty())
    folder = fs::is_directory(game, ec) ? game : game.parent_path();
  else
    folder = FindAssetsFolder(fs::path(search.executable_folder).make_preferred());

  ReleaseCheck check;
  check.result = &location;
  check.folder = folder.wstring();
  check.known_sha1 = search.known_sha1;

  if (!folder.empty()) {
    std::vector<uint8_t> bytes;
    switch (ReadWholeFile(folder / kXbeName, bytes)) {
      case ReadResult::Read:
        if (CheckGameRelease(check, folder, std::move(bytes), nullptr)) return true;
        break;
      case ReadResult::Unreadable:
        Log(LogWarning, "game: %s: %s", ToUtf8((folder / kXbeName).wstring()).c_str(), "cannot be read");
        break;
      case ReadResult::Missing:
        break;
    }
  }

  for (const fs::path& candidate : DiscCandidates(game, folder)) {
    const std::string name = ToUtf8(candidate.wstring());
    auto image = std::make_unique<kernel::DiscImage>();
    std::string error;
    if (!image->Open(candidate.wstring(), error)) {
      Log(LogWarning, "game: %s: %s", name.c_str(), error.c_str());
      continue;
    }
    for (const std::string& line : image->Skipped()) Log(LogInfo, "game: %s: skipped %s", name.c_str(), line.c_str());
    const kernel::DiscEntry* entry = image->FindEntry(kXbeName);
    if (!entry || entry->directory) {
      Log(LogWarning, "game: %s has no %s", name.c_str(), kXbeName);
      continue;
    }
    std::vector<uint8_t> bytes;
    if (!image->ReadFile(kXbeName, bytes)) {
      Log(LogWarning, "game: %s: %s cannot be read", name.c_str(), kXbeName);
      continue;
    }
    if (CheckGameRelease(check, candidate, std::move(bytes), std::move(image))) return true;
  }

  if (check.remembered) {
    const std::wstring name = check.other_path.filename().wstring();
    if (search.prepare) {
      search.write_console_line(L"wrong-input game " + name +
                                L" is a different release of the game than this port was made from.");
      return false;
    }
    const std::wstring question =
        name + L" is a different release of the game than this build was made from, and will most likely crash."
               L"\n\nStart it anyway?";
    if (!search.ask_other_release(question)) return false;
    location = std::move(check.other);
    kernel::SetDiscImage(std::move(check.other_image));
    return true;
  }

  if (search.prepare) {
    search.write_console_line(std::wstring(L"wrong-input game This is not the game: no ") + L"default.xbe" +
                              L" was found in it. Pick the game's disc image (.iso) or its extracted folder.");
  } else {
    search.tell_missing_game(CurrentTitle.missing_game_text);
  }
  return false;
}

bool LocateGame(GameLocation& location) {
  GameSearch search;
  search.game = GetCommandLineValue(L"--game");
  search.executable_folder = GetExecutableFolder();
  search.prepare = HasCommandLineFlag(L"--prepare");
  search.ask_other_release = [](const std::wstring& text) {
    return MessageBoxW(nullptr, text.c_str(), CurrentTitle.message_caption,
                       MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2) == IDYES;
  };
  search.tell_missing_game = [](const std::wstring& text) {
    MessageBoxW(nullptr, text.c_str(), CurrentTitle.message_caption, MB_ICONERROR);
  };
  search.write_console_line = WriteConsoleLine;
  return SearchGame(search, location);
}
