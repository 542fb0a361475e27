/*
 * Supplies the game with a copy of its menu file that has the port's options added. The first
 * matching path given to RedirectGuiDataFile runs InjectOptionsPage, which reads, extends and
 * rewrites the file through an XcrNode tree. The result is passed on in PatchedGuiFilePath, which
 * is set only once the copy is on disk, so every failure leaves it empty.
 */
#include "title/gui_injection.h"

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "host/folders.h"
#include "host/log.h"
#include "kernel/files.h"
#include "title/gui_data.h"
#include "title/option_items.h"
#include "title/options_page.h"

std::string PatchedGuiFilePath;

namespace {

constexpr char GameGuiFile[] = "D:\\Content\\GUI\\CubeWnd.xcr";
constexpr char GuiFileSuffix[] = "\\gui\\cubewnd.xcr";  // 16 characters
std::once_flag GuiInjectionDone;

bool SameBytes(const std::wstring& path, const std::vector<uint8_t>& bytes) {
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  if (!in) return false;
  const std::vector<uint8_t> old((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return old == bytes;
}

void ReportUnchanged(const char* reason, size_t size) {
  Log(LogWarning, "xalt menu: the game's menus could not be %s (%zu bytes), the Options menu is left as it is",
      reason, size);
}

}  // namespace

bool ReplaceFileBytes(const std::wstring& path, const std::vector<uint8_t>& bytes) {
  if (SameBytes(path, bytes)) return true;
  // The process id keeps two instances from writing the same temporary file, and staying beside
  // the target keeps the move within one folder.
  const std::wstring temporary = path + L"." + std::to_wstring(GetCurrentProcessId()) + L".tmp";
  {
    std::ofstream out(std::filesystem::path(temporary), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // Closing flushes the buffered bytes, so a full disk may show only now; the test must come
    // after it.
    out.close();
    if (!out) {
      DeleteFileW(temporary.c_str());
      return false;
    }
  }
  if (MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) return true;
  DeleteFileW(temporary.c_str());
  // Another instance may have moved its equal copy into place meanwhile.
  return SameBytes(path, bytes);
}

void InjectOptionsPage() {
  std::vector<uint8_t> game_file;
  if (!kernel::ReadGuestFile(GameGuiFile, game_file)) return ReportUnchanged("found", 0);
  XcrNode root;
  if (!ReadGuiData(game_file.data(), game_file.size(), root)) return ReportUnchanged("read", game_file.size());
  if (!ExtendMenus(root, GetOptionItems())) return ReportUnchanged("extended", game_file.size());
  std::vector<uint8_t> patched;
  if (!WriteGuiData(root, patched)) return ReportUnchanged("written", game_file.size());

  // A folder that cannot be created shows up below as a failed write.
  std::error_code ignored;
  const std::filesystem::path folder = GetCacheFolder() / "xalt";
  std::filesystem::create_directories(folder, ignored);
  const std::filesystem::path path = folder / "CubeWnd.xcr";
  const std::string narrow = ToUtf8(path.wstring());
  if (!ReplaceFileBytes(path.wstring(), patched)) {
    Log(LogWarning, "xalt menu: cannot write %s", narrow.c_str());
    return;
  }
  PatchedGuiFilePath = narrow;
  Log(LogVerbose, "xalt menu: Options page added (%zu bytes of menus)", patched.size());
}

std::string RedirectGuiDataFile(const std::string& guest_path) {
  constexpr size_t n = sizeof GuiFileSuffix - 1;
  // The length test comes first because the subtraction is unsigned. The game's 26-character path
  // is compared from position 26 - 16 = 10.
  if (guest_path.size() < n || !EqualsIgnoringCase(guest_path.substr(guest_path.size() - n), GuiFileSuffix))
    return {};
  // Other threads wait here until the first attempt ends, and a failed attempt that returns is not
  // repeated.
  std::call_once(GuiInjectionDone, InjectOptionsPage);
  return PatchedGuiFilePath;
}
