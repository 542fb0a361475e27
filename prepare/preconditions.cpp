/*
 * Guards both ends of a build: it tests tools, configurations, work folders and free space
 * beforehand, and afterwards reads the log's tail and can delete the compiler folder. The check
 * returns its first failure as text for the player, and an empty string lets the build go ahead.
 * Deletion runs through RemoveFolderTree, which calls itself for subfolders and passes one message
 * string down, worded by SystemMessage.
 */
#include "prepare/preconditions.h"

#include <windows.h>

#include <fstream>

#include "host/log.h"
#include "prepare/log_tail.h"
#include "prepare/progress.h"

bool DeleteCompilerTick = false;

namespace {

// 2 to the power of 30 bytes, the 1 GB that the message names.
constexpr uint64_t RequiredFreeBytes = 0x40000000;

const wchar_t CompilerFolderMessage[] =
    L"The compiler folder is missing files. Extract the whole release again, then start the game.";

// The first call only measures and the second converts. Empty input returns early because
// MultiByteToWideChar fails on a length of 0.
std::wstring FromUtf8(const std::string& bytes) {
  if (bytes.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), int(bytes.size()), nullptr, 0);
  std::wstring text(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, bytes.data(), int(bytes.size()), text.data(), n);
  return text;
}


}  // namespace

std::wstring CheckPreparationPreconditions(const std::vector<ImageToBuild>& build) {
  const std::filesystem::path compiler = GetCompilerFolder();
  for (const wchar_t* tool : {L"clang.exe", L"lld-link.exe", L"quarlex.exe"}) {
    // Any error, not found included, means the tool cannot be run.
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(compiler / tool, ec);
    if (ec || !std::filesystem::exists(status)) return CompilerFolderMessage;
  }
  for (const ImageToBuild& entry : build) {
    if (entry.image->config_path.empty()) return CompilerFolderMessage;
    std::error_code ec;
    // Creating the folders is also the test for write access; a folder that already exists leaves
    // ec clear.
    std::filesystem::create_directories(GetWorkFolder(*entry.image), ec);
    if (ec) return L"The game's folder cannot be written to. Move it somewhere you can write to, such as Documents.";
  }
  ULARGE_INTEGER available;
  // Counts the bytes available to this user, quotas included. If the query itself fails, the build
  // is not held back.
  if (GetDiskFreeSpaceExW(compiler.c_str(), &available, nullptr, nullptr) && available.QuadPart < RequiredFreeBytes)
    return L"Preparing the game needs 1 GB of free space on the drive it is on.";
  return std::wstring();
}

std::wstring ReadCompileLogTail() {
  std::ifstream in(GetCompileLogPath(), std::ios::binary | std::ios::ate);
  if (!in) return std::wstring();
  // The file was opened at its end, so the position is the size.
  const uint64_t size = uint64_t(in.tellg());
  const uint64_t start = CompileLogTailStart(size);
  std::string bytes(size_t(size - start), '\0');
  in.seekg(std::streamoff(start));
  in.read(bytes.data(), std::streamsize(bytes.size()));
  // Drops the zero padding when fewer bytes were read than the size promised.
  bytes.resize(size_t(in.gcount()));
  return FromUtf8(TrimCompileLogTail(bytes, start > 0));
}

std::string SystemMessage(uint32_t error) {
  char* buffer = nullptr;
  // The system allocates the buffer, hence LocalFree below. Inserts such as %1 stay as they are
  // because no arguments are passed.
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, error, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string text = n ? std::string(buffer, n) : "error " + std::to_string(error);
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

bool RemoveFolderTree(const std::wstring& folder, std::string& failure) {
  auto fail = [&failure](DWORD error) {
    // Later errors often follow from the first, so only the first is kept.
    if (failure.empty()) failure = SystemMessage(error);
    return false;
  };
  WIN32_FIND_DATAW entry;
  HANDLE search = FindFirstFileExW((folder + L"\\*").c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    // A folder that is already gone counts as removed.
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND || fail(error);
  }
  bool removed = true;
  do {
    const std::wstring name = entry.cFileName;
    if (name == L"." || name == L"..") continue;
    const std::wstring path = folder + L"\\" + name;
    const DWORD attributes = entry.dwFileAttributes;
    // Must come before the directory test: a junction carries both attributes, and recursing into
    // it would delete the files it points at.
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
      // A junction or a link: only the link goes, whatever it points at.
      const bool gone = (attributes & FILE_ATTRIBUTE_DIRECTORY) ? RemoveDirectoryW(path.c_str()) || DeleteFileW(path.c_str())
                                                                 : DeleteFileW(path.c_str());
      if (!gone) removed = fail(GetLastError());
    } else if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
      // The loop goes on after a failure, so as much as possible is deleted.
      if (!RemoveFolderTree(path, failure)) removed = false;
    } else {
      // DeleteFileW refuses a read-only file.
      if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
      if (!DeleteFileW(path.c_str())) removed = fail(GetLastError());
    }
  } while (FindNextFileW(search, &entry));
  // Closed before the folder is removed, since an open search still holds the folder.
  FindClose(search);
  if (removed && !RemoveDirectoryW(folder.c_str())) removed = fail(GetLastError());
  return removed;
}

void DeleteCompilerFolder() {
  if (PreparationProgress.phase.load() != PhaseDone || !DeleteCompilerTick) return;
  std::string failure;
  RemoveFolderTree(GetCompilerFolder().wstring(), failure);
  if (!failure.empty())
    Log(LogError, "Game code: deleting the compiler folder failed: %s", failure.c_str());
  else
    Log(LogInfo, "Game code: compiler folder deleted");
}
