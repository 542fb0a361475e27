/*
 * Builds the header's texts purely from the arguments, with no system calls, so the results depend
 * on nothing else.
 */
#include "host/system_info_text.h"

#include <cstdio>
#include <cstdlib>

std::string ComposeOsText(const std::string& product_name, const std::string& display_version,
                          const std::string& build, unsigned long revision, const char* wine_version) {
  std::string text = product_name;
  const size_t windows_10 = text.find("Windows 10");
  // An empty build counts as 0 and keeps the name. "Windows 10 Pro" with build 22631 becomes
  // "Windows 11 Pro": only the ten matched characters change, so the edition survives.
  if (windows_10 != std::string::npos && std::atol(build.c_str()) >= 22000)
    text.replace(windows_10, 10, "Windows 11");
  if (!display_version.empty()) text += " " + display_version;
  if (!build.empty()) text += " (build " + build + "." + std::to_string(revision) + ")";
  if (wine_version) text += std::string(" on Wine ") + wine_version;
  return text;
}

std::string TrimBrandString(const char (&bytes)[48]) {
  size_t length = 0;
  while (length < sizeof bytes && bytes[length] != '\0') ++length;
  std::string text(bytes, length);
  const size_t first = text.find_first_not_of(' ');
  // A text of blanks alone has no first character to keep; returning here keeps npos out of the
  // substr arithmetic.
  if (first == std::string::npos) return std::string();
  const size_t last = text.find_last_not_of(' ');
  return text.substr(first, last - first + 1);
}

std::vector<std::string> AdapterLines(const std::vector<DisplayDeviceEntry>& devices) {
  std::vector<std::string> listed;
  std::vector<std::string> lines;
  for (const DisplayDeviceEntry& device : devices) {
    bool seen = false;
    for (const std::string& name : listed) seen = seen || name == device.description;
    if (seen) continue;
    // Added before the line is written, so listed.size() is already this device's number, starting
    // at 1.
    listed.push_back(device.description);
    char line[512];
    std::snprintf(line, sizeof line, "GPU %zu: %s%s", listed.size(), device.description.c_str(),
                  device.primary ? " (primary)" : "");
    lines.push_back(line);
  }
  return lines;
}
