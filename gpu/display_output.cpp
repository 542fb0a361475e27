/*
 * Answers two questions about the monitor that shows a window, each by its own system interface.
 * The output search walks DXGI adapters and compares monitor handles. The white level goes through
 * the display configuration, where the monitor's GDI device name leads to an active path and that
 * path's target reports the level.
 */
#include "gpu/display_output.h"

#include <vector>

namespace gpu {
namespace {

constexpr float DefaultSdrWhiteNits = 200.0f;

}  // namespace

bool FindDisplayOutput(IDXGIFactory1* factory, HMONITOR monitor, DXGI_OUTPUT_DESC1& description) {
  IDXGIAdapter1* adapter = nullptr;
  for (UINT a = 0; factory->EnumAdapters1(a, &adapter) == S_OK; ++a) {
    IDXGIOutput* output = nullptr;
    bool found = false;
    // Testing found before EnumOutputs ends the loop without fetching, and so having to release,
    // another output.
    for (UINT o = 0; !found && adapter->EnumOutputs(o, &output) == S_OK; ++o) {
      IDXGIOutput6* output6 = nullptr;
      if (output->QueryInterface(__uuidof(IDXGIOutput6), reinterpret_cast<void**>(&output6)) == S_OK) {
        // GetDesc1 fills the caller's description for each output tried, so its contents count
        // only when the function returns true.
        found = output6->GetDesc1(&description) == S_OK && description.Monitor == monitor;
        output6->Release();
      }
      output->Release();
    }
    adapter->Release();
    adapter = nullptr;
    if (found) return true;
  }
  return false;
}

float SdrWhiteNits(HMONITOR monitor) {
  MONITORINFOEXW info = {};
  info.cbSize = sizeof info;
  if (!GetMonitorInfoW(monitor, &info)) return DefaultSdrWhiteNits;
  UINT32 pathCount = 0, modeCount = 0;
  if (GetDisplayConfigBufferSizes(QDC_ONLY_ACTIVE_PATHS, &pathCount, &modeCount) != ERROR_SUCCESS)
    return DefaultSdrWhiteNits;
  std::vector<DISPLAYCONFIG_PATH_INFO> paths(pathCount);
  std::vector<DISPLAYCONFIG_MODE_INFO> modes(modeCount);
  if (QueryDisplayConfig(QDC_ONLY_ACTIVE_PATHS, &pathCount, paths.data(), &modeCount, modes.data(), nullptr) !=
      ERROR_SUCCESS)
    return DefaultSdrWhiteNits;
  // The query rewrites pathCount with the number of paths it filled in, which can be smaller than
  // the buffer.
  paths.resize(pathCount);
  for (const DISPLAYCONFIG_PATH_INFO& path : paths) {
    DISPLAYCONFIG_SOURCE_DEVICE_NAME source = {};
    source.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SOURCE_NAME;
    source.header.size = sizeof source;
    source.header.adapterId = path.sourceInfo.adapterId;
    source.header.id = path.sourceInfo.id;
    // The name belongs to the path's source, but the white level below is asked of its target.
    if (DisplayConfigGetDeviceInfo(&source.header) != ERROR_SUCCESS ||
        wcscmp(source.viewGdiDeviceName, info.szDevice) != 0)
      continue;
    DISPLAYCONFIG_SDR_WHITE_LEVEL white = {};
    white.header.type = DISPLAYCONFIG_DEVICE_INFO_GET_SDR_WHITE_LEVEL;
    white.header.size = sizeof white;
    white.header.adapterId = path.targetInfo.adapterId;
    white.header.id = path.targetInfo.id;
    if (DisplayConfigGetDeviceInfo(&white.header) != ERROR_SUCCESS) return DefaultSdrWhiteNits;
    // A level of 2500 gives 200 nits.
    return SdrWhiteFromLevel(white.SDRWhiteLevel);
  }
  return DefaultSdrWhiteNits;
}

}  // namespace gpu
