// The device and link maps and the resolution of guest paths to host paths
// or disc-image entries.
#include <map>
#include <mutex>

#include "host/folders.h"
#include "host/log.h"
#include "kernel/devices.h"
#include "kernel/files.h"
#include "kernel/guest_check.h"
#include "kernel/guest_paths.h"
#include "kernel/host_files.h"
#include "kernel/xdvdfs.h"

namespace kernel {

bool (*FileOpenObserver)(const std::string& guest_path) = nullptr;
std::string (*FilePathRedirect)(const std::string& guest_path) = nullptr;

namespace {

constexpr const char* kCdRomDevice = "\\DEVICE\\CDROM0";

struct NameSpace {
  std::mutex mutex;
  std::map<std::string, std::wstring> devices;  // upper-case device name -> host folder
  LinkTable links;
};

// Created on first use, so that resolutions from any static initialiser or
// early host thread find it.
NameSpace& Names() {
  static NameSpace names;
  return names;
}

std::string LinkKey(const std::string& name) { return UpperAscii(NormalizeGuestPath(name)); }

// The host entry for one component inside `folder`: the name as spelled when
// it exists, else an entry that equals it ignoring case, else the name as
// spelled (a file about to be created).
std::wstring MatchHostEntry(const std::wstring& folder, const std::string& component) {
  const std::wstring spelled = hostfs::Join(folder, hostfs::FromCodePage(component));
  if (hostfs::KindOf(spelled) != hostfs::Kind::Missing) return spelled;
  std::vector<std::wstring> names;
  if (!hostfs::ListFolder(folder, names)) return spelled;
  const std::string wanted = UpperAscii(component);
  for (const std::wstring& name : names)
    if (UpperAscii(hostfs::ToCodePage(name)) == wanted) return hostfs::Join(folder, name);
  return spelled;
}

}  // namespace

void InitDeviceMap(const std::wstring& game_source, const std::wstring& hard_disk_root) {
  NameSpace& names = Names();
  {
    std::lock_guard<std::mutex> lock(names.mutex);
    names.devices[kCdRomDevice] = game_source;
    const char* const partitions[] = {"E", "C", "X", "Y", "Z"};
    for (int i = 0; i < 5; ++i)
      names.devices["\\DEVICE\\HARDDISK0\\PARTITION" + std::to_string(i + 1)] =
          hostfs::Join(hard_disk_root, hostfs::FromCodePage(partitions[i]));
    // The disc image's path is a file: creating it as a folder fails harmlessly.
    for (const auto& [name, folder] : names.devices) hostfs::CreateFolders(folder);
    names.links[LinkKey("\\??\\D:")] = "\\Device\\CdRom0";
  }
  const DiscImage* image = GetDiscImage();
  Log(LogVerbose, "files: D: is %s, hard disk under %s",
      ToUtf8(image ? image->Path() : game_source).c_str(), ToUtf8(hard_disk_root).c_str());
}

void InitDeviceMap(const std::string& game_source, const std::string& hard_disk_root) {
  InitDeviceMap(FromUtf8(game_source), FromUtf8(hard_disk_root));
}

bool CreateLink(const std::string& name, const std::string& target) {
  {
    NameSpace& names = Names();
    std::lock_guard<std::mutex> lock(names.mutex);
    names.links[LinkKey(name)] = NormalizeGuestPath(target);
  }
  Log(LogVerbose, "files: link %s -> %s", name.c_str(), target.c_str());
  return true;
}

bool DeleteLink(const std::string& name) {
  NameSpace& names = Names();
  std::lock_guard<std::mutex> lock(names.mutex);
  return names.links.erase(LinkKey(name)) != 0;
}

std::string LookupLink(const std::string& name) {
  NameSpace& names = Names();
  std::lock_guard<std::mutex> lock(names.mutex);
  auto it = names.links.find(LinkKey(name));
  return it == names.links.end() ? std::string() : it->second;
}

ResolvedPath ResolveGuestPath(const std::string& path, uint32_t root) {
  std::string p = NormalizeGuestPath(path);
  if (root != 0) {
    // The handle table's lock, never together with the name-space mutex.
    if (FileRef folder = LookupFile(root)) p = NormalizeGuestPath(folder->guest_path + "\\" + p);
  }
  p = ExpandDriveLetter(std::move(p));

  NameSpace& names = Names();
  std::lock_guard<std::mutex> lock(names.mutex);
  p = SubstituteLinks(std::move(p), names.links);
  auto device = MatchDevice(p, names.devices);
  if (device == names.devices.end()) return {};
  std::vector<std::string> components;
  if (!SplitDeviceComponents(std::string_view(p).substr(device->first.size()), components)) return {};

  if (device->first == kCdRomDevice) {
    if (const DiscImage* image = GetDiscImage()) return {std::wstring(), true, image->FindEntry(components)};
  }
  std::wstring host = device->second;
  for (const std::string& component : components) {
    if (!IsPlainHostName(component)) return {};
    host = MatchHostEntry(host, component);
  }
  return {host, false, nullptr, device->first == kCdRomDevice};
}

std::wstring ResolveGuestHostPath(const std::string& path, uint32_t root) {
  return ResolveGuestPath(path, root).host;
}

uint32_t UnmappedPathStatus(const std::string& path) {
  return NormalizeGuestPath(path).find('\\') != std::string::npos ? kStatusObjectPathNotFound
                                                                  : kStatusObjectNameNotFound;
}

std::string ReadGuestString(uint32_t address, uint64_t max) {
  std::string out;
  if (address == 0) return out;
  uint64_t at = address;
  // One validity test per page; the string ends at the first page the guest
  // does not have, or at the top of the space.
  while (out.size() < max && at <= 0xFFFFFFFFull) {
    if ((at == address || (at & 0xFFF) == 0) && !IsGuestAddressValid(uint32_t(at))) break;
    const char c = char(GuestBase[at]);
    if (c == '\0') break;
    out.push_back(c);
    ++at;
  }
  return out;
}

bool TryReadGuestAnsiString(uint32_t address, std::string& out) {
  out.clear();
  if (address == 0) return true;
  if (!IsGuestRangeValid(address, 8)) return false;
  const uint16_t length = LoadGuest16(address);
  const uint32_t buffer = ReadGuest32(address + 4);
  if (buffer == 0 || length == 0) return true;
  if (!IsGuestRangeValid(buffer, length)) return false;
  out.assign(reinterpret_cast<const char*>(GuestBase + buffer), length);
  return true;
}

std::string ReadGuestAnsiString(uint32_t address) {
  std::string out;
  if (!TryReadGuestAnsiString(address, out)) out.clear();
  return out;
}

bool ReadObjectName(uint32_t attributes, std::string& name, uint32_t& root) {
  name.clear();
  root = 0;
  if (attributes == 0) return true;
  if (!IsGuestRangeValid(attributes, 12)) return false;
  root = ReadGuest32(attributes);
  return TryReadGuestAnsiString(ReadGuest32(attributes + 4), name);
}

}  // namespace kernel
