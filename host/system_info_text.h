#pragma once
// The texts of the system-information header that do not need the system:
// the operating-system line, the processor's brand string and the list of
// display adapters. Platform-free.
#include <string>
#include <vector>

// The operating-system text from the registry's values: the product name
// ("Windows 10" becomes "Windows 11" from build 22000 on, since Windows 11's
// registry still calls itself Windows 10), the display version, the build
// with its revision, and " on Wine <version>" when wine_version is not null.
std::string ComposeOsText(const std::string& product_name, const std::string& display_version,
                          const std::string& build, unsigned long revision, const char* wine_version);

// The 48 bytes of the extended cpuid brand leaves, cut at the first zero byte,
// without leading and trailing blanks.
std::string TrimBrandString(const char (&bytes)[48]);

struct DisplayDeviceEntry {
  std::string description;
  bool primary = false;
};

// "GPU <n>: <description>[ (primary)]" for every device whose description was
// not listed before, numbered from 1 among the listed ones.
std::vector<std::string> AdapterLines(const std::vector<DisplayDeviceEntry>& devices);
