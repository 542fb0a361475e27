// Reading one large file through the guest file exports and through the
// host's own ReadFile, in the same run, in large and in small pieces.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "kernel/devices.h"
#include "kernel/export_table.h"
#include "tests/files/environment.h"
#include "tests/support/guest_setup.h"

namespace {

using namespace filetest;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kFileSize = 64u << 20;

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double HostRead(const std::filesystem::path& path, uint32_t piece, std::vector<char>& buffer) {
  const auto start = Clock::now();
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  uint64_t total = 0;
  DWORD n = 0;
  while (ReadFile(file, buffer.data(), piece, &n, nullptr) && n > 0) total += n;
  CloseHandle(file);
  if (total != kFileSize) std::printf("host read %llu bytes\n", (unsigned long long)total);
  return Seconds(start);
}

// The reads call NtReadFile's thunk as translated code does: the arguments
// pushed on the guest stack of one context and the thunk called directly,
// without the tests' per-call look-up, thread-local context and assertions
// (they cost about as much as the export's own work).
double GuestRead(uint32_t piece, uint32_t buffer) {
  const auto start = Clock::now();
  const uint32_t handle = Block(4), status_block = Block(8);
  Call(202, {handle, 0x80000000, Attributes("D:\\big.bin"), status_block, 1, 0x40});  // NtOpenFile
  static const uint32_t stack = Block(0x1000);
  X86Context ctx{};
  ctx.esp = stack + 0x1000 - 16;
  const X86Function read = kernel::ExportThunk(219);  // NtReadFile
  const uint32_t args[] = {Read(handle), 0, 0, 0, status_block, buffer, piece, 0};
  uint64_t total = 0;
  support::ExportCall call;
  while ((call = support::CallFunction(ctx, read, args, 8, kHostReturnSentinel)).eax == 0)
    total += Read(status_block + 4);
  Call(187, {Read(handle)});  // NtClose
  if (total != kFileSize) std::printf("guest read %llu bytes\n", (unsigned long long)total);
  if (call.popped != 36) std::printf("NtReadFile popped %u bytes\n", call.popped);
  return Seconds(start);
}

}  // namespace

int main() {
  if (!SetUpGuest()) {
    std::printf("no guest\n");
    return 1;
  }
  Drives drives;
  std::vector<char> data(kFileSize);
  for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 2654435761u >> 13);
  drives.Make(drives.game() / "big.bin", std::string(data.begin(), data.end()));
  const uint32_t buffer = Block(1u << 20);
  std::printf("reading a %u MB file (warm cache), best of 3\n", kFileSize >> 20);
  for (uint32_t piece : {1u << 20, 4096u, 512u}) {
    double host = 1e9, guest = 1e9;
    for (int round = 0; round < 3; ++round) {
      host = std::min(host, HostRead(drives.game() / "big.bin", piece, data));
      guest = std::min(guest, GuestRead(piece, buffer));
    }
    std::printf("pieces of %7u bytes: host ReadFile %8.1f MB/s, NtReadFile %8.1f MB/s (%.2fx)\n", piece,
                kFileSize / host / 1e6, kFileSize / guest / 1e6, guest / host);
  }
  return 0;
}
