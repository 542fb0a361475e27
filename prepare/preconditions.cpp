#include "prepare/preconditions.h"

#include <windows.h>

#include <fstream>

#include "host/log.h"
#include "prepare/log_tail.h"
#include "prepare/progress.h"

bool DeleteCompilerTick = false;

namespace {

constexpr uint64_t RequiredFreeBytes = 0x40000000;

const wchar_t CompilerFolderMessage[] =
    L"The compiler folder is missing files. Extract the whole release again, then start the game.";

std::wstring FromUtf8(const std::string& bytes) {
  if (bytes.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), int(bytes.size()), nullptr, 0);
  std::wstring text(size_t(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, bytes.data(), int(bytes.size()), text.data(), n);
  return text;
}

std::string SystemMessage(DWORD error) {
  char* buffer = nullptr;
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, error, 0, reinterpret_cast<char*>(&buffer), 0, nullptr);
  std::string text = n ? std::string(buffer, n) : "error " + std::to_string(error);
  if (buffer) LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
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
    std::filesystem::create_directories(GetWorkFolder(*entry.image), ec);
    if (ec) return L"The game's folder cannot be written to. Move it somewhere you can write to, such as Documents.";
  }
  ULARGE_INTEGER available;
  if (GetDiskFreeSpaceExW(compiler.c_str(), &available, nullptr, nullptr) && available.QuadPart < RequiredFreeBytes)
    return L"Preparing the game needs 1 GB of free space on the drive it is on.";
  return std::wstring();
}

std::wstring ReadCompileLogTail() {
  std::ifstream in(GetCompileLogPath(), std::ios::binary | std::ios::ate);
  if (!in) return std::wstring();
  const uint64_t size = uint64_t(in.tellg());
  const uint64_t start = CompileLogTailStart(size);
  std::string bytes(size_t(size - start), '\0');
  in.seekg(std::streamoff(start));
  in.read(bytes.data(), std::streamsize(bytes.size()));
  bytes.resize(size_t(in.gcount()));
  return FromUtf8(TrimCompileLogTail(bytes, start > 0));
}

void DeleteCompilerFolder() {
  if (PreparationProgress.phase.load() != PhaseDone || !DeleteCompilerTick) return;
  const std::filesystem::path folder = GetCompilerFolder();
  std::string failure;
  if (!RemoveDirectoryW(folder.c_str())) {
    const DWORD error = GetLastError();
    if (error == ERROR_DIR_NOT_EMPTY) {
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
      if (ec) failure = ec.message();
    } else if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
      // A folder that is already gone counts as deleted.
      failure = SystemMessage(error);
    }
  }
  if (!failure.empty())
    Log(LogError, "Game code: deleting the compiler folder failed: %s", failure.c_str());
  else
    Log(LogInfo, "Game code: compiler folder deleted");
}
