/*
 * Gathers facts about the machine from the registry, cpuid and Win32 calls and writes them to the
 * log as a header. LogSystemInfo drives it in a fixed order, one topic after another, and ends
 * with the settings. The helpers here only fetch raw values; turning them into text is left to the
 * functions of system_info_text.h. A source that cannot be read yields an empty or "unknown" text,
 * so the remaining lines still follow.
 */
#include "host/system_info.h"

#include <cpuid.h>

#include <cstring>
#include <ctime>
#include <vector>

#include "host/display_modes.h"
#include "host/folders.h"
#include "host/log.h"
#include "host/settings.h"
#include "host/system_info_text.h"
#include "title/title_descriptor.h"

namespace {

// Wine's ntdll names its version; Windows' has no such export.
const char* WineVersion() {
  // This only looks up the loaded module and takes no reference, so there is nothing to free.
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  if (!ntdll) return nullptr;
  using WineGetVersion = const char*(CDECL*)();
  const auto get_version =
      reinterpret_cast<WineGetVersion>(reinterpret_cast<void*>(GetProcAddress(ntdll, "wine_get_version")));
  return get_version ? get_version() : nullptr;
}

std::string OsText() {
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return "unknown";
  // A value that cannot be read comes back empty, and ComposeOsText then leaves its part out.
  const std::string name = ReadRegistryString(key, "ProductName");
  const std::string version = ReadRegistryString(key, "DisplayVersion");
  const std::string build = ReadRegistryString(key, "CurrentBuildNumber");
  DWORD revision = 0;
  DWORD size = sizeof revision;
  if (RegQueryValueExA(key, "UBR", nullptr, nullptr, reinterpret_cast<BYTE*>(&revision), &size) != ERROR_SUCCESS)
    revision = 0;
  RegCloseKey(key);
  return ComposeOsText(name, version, build, revision, WineVersion());
}

std::string ProcessorBrand() {
  // The brand text occupies leaves 0x80000002 to 0x80000004, so the processor must report at least
  // the last of them.
  if (__get_cpuid_max(0x80000000, nullptr) < 0x80000004) return "unknown";
  // Three leaves of 16 bytes fill this exactly, possibly without a closing zero; TrimBrandString
  // stops at the array's end.
  char bytes[48];
  for (unsigned leaf = 0; leaf < 3; ++leaf) {
    unsigned registers[4];
    __cpuid(0x80000002 + leaf, registers[0], registers[1], registers[2], registers[3]);
    std::memcpy(bytes + 16 * leaf, registers, 16);
  }
  return TrimBrandString(bytes);
}

std::vector<DisplayDeviceEntry> DisplayDevices() {
  std::vector<DisplayDeviceEntry> devices;
  DISPLAY_DEVICEA device = {};
  device.cb = sizeof device;
  for (DWORD index = 0; EnumDisplayDevicesA(nullptr, index, &device, 0); ++index) {
    devices.push_back({device.DeviceString, (device.StateFlags & DISPLAY_DEVICE_PRIMARY_DEVICE) != 0});
    // The structure is cleared and its size set again for each call, so nothing of the previous
    // device remains.
    device = {};
    device.cb = sizeof device;
  }
  return devices;
}

}  // namespace

std::string ReadRegistryString(HKEY key, const char* value_name) {
  // One byte more than declared: the text always ends in a zero.
  char buffer[256] = {};
  DWORD size = 255;
  // A value too long for the buffer makes the query fail, so it gives an empty text and not a cut
  // one.
  if (RegQueryValueExA(key, value_name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS)
    return std::string();
  return std::string(buffer);
}

void LogSystemInfo() {
  const std::time_t now = std::time(nullptr);
  char date[32] = "";
  // If the local time is unavailable, the date stays an empty string.
  if (const std::tm* local = std::localtime(&now)) std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", local);
  Log(LogInfo, "%ls (%s), %s", CurrentTitle.full_title, "default.xbe", date);
  Log(LogInfo, "Path: %ls", GetExecutableFolder().c_str());
  Log(LogInfo, "OS: %s", OsText().c_str());

  SYSTEM_INFO system = {};
  GetNativeSystemInfo(&system);
  Log(LogInfo, "CPU: %s (%lu threads)", ProcessorBrand().c_str(), system.dwNumberOfProcessors);

  MEMORYSTATUSEX memory = {};
  memory.dwLength = sizeof memory;
  GlobalMemoryStatusEx(&memory);
  // Divides by 2^30: 17179869184 bytes print as 16.0 GB.
  Log(LogInfo, "RAM: %.1f GB", double(memory.ullTotalPhys) / double(1ull << 30));

  for (const std::string& line : AdapterLines(DisplayDevices())) Log(LogInfo, "%s", line.c_str());
  const OutputSize desktop = GetDesktopSize();
  Log(LogInfo, "Desktop: %ux%u", desktop.width, desktop.height);
  LogSettings();
}
