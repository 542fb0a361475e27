// The option items bound to the settings they show: the host's settings
// record, the title's own variables and the graphics side's.
#include "title/option_items.h"

#include "host/display_modes.h"
#include "host/game_window.h"
#include "host/settings.h"
#include "gpu/graphics_settings.h"
#include "title/title_settings.h"

namespace {

using namespace options;

// Widescreen changes are saved; the host's decision follows at the next start.
int GetWidescreen() { return WidescreenChoice(WidescreenSetting, IsWidescreen()); }
void SetWidescreen(int c) { WidescreenSetting = WidescreenFromChoice(c); }
// Getters answer a choice number and setters take one, and the two must agree: the menu sync
// writes get() back to the game's registry right after set(c), so a mismatch would change what the
// menu shows.
int GetFpsCap() { return FpsCapChoice(GetSettings().fps_cap); }
void SetFpsCap(int c) { GetSettings().fps_cap = FpsCapFromChoice(c); }
int GetVsync() { return GetSettings().vsync ? 1 : 0; }
void SetVsync(int c) { GetSettings().vsync = c != 0; }
int GetDisplayMode() { return DisplayModeChoice(GetSettings().display_mode); }
void SetDisplayMode(int c) {
  // Stored before the request is posted, so the new mode is in place whenever the request is
  // handled.
  GetSettings().display_mode = DisplayModeFromChoice(c);
  PostApplyDisplayMode();
}
int GetRenderScale() { return RenderPercentChoice(GetSettings().render_percent); }
void SetRenderScale(int c) { GetSettings().render_percent = RenderPercentFromChoice(c); }
int GetSkipIntro() { return SkipIntroSetting ? 1 : 0; }
void SetSkipIntro(int c) { SkipIntroSetting = c != 0; }
int GetUpscaler() { return gpu::UpscalerMode; }
// The mode is its own choice number. The upper limit must match the item's last choice in the
// table, here 2 and for the preset 3.
void SetUpscaler(int c) { gpu::UpscalerMode = Clamp(c, 0, 2); }
int GetUpscalePreset() { return gpu::UpscalePreset; }
void SetUpscalePreset(int c) { gpu::UpscalePreset = Clamp(c, 0, 3); }
int GetFov() { return FovChoice(FovSetting); }
void SetFov(int c) { FovSetting = FovFromChoice(c); }
int GetHdr() { return gpu::HdrEnabled ? 1 : 0; }
void SetHdr(int c) { gpu::HdrEnabled = c != 0; }
int GetHdrBrightness() { return HdrBrightnessChoice(gpu::HdrBrightness); }
void SetHdrBrightness(int c) { gpu::HdrBrightness = HdrBrightnessFromChoice(c); }

// The number after the label is the last choice, counted from 0; the menu sync limits registry
// values to it, so 7 for XALT_RESSCALE becomes 6. That code also keeps guest copies of the keys by
// position in an array of 11, so a further row needs a larger array there.
const OptionItem OptionItems[] = {
    {"XALT_WIDESCREEN", "Widescreen", 1, "4:3", "16:9", GetWidescreen, SetWidescreen, 0},
    {"XALT_FPSCAP", "Framerate Cap", 2, "30", "120", GetFpsCap, SetFpsCap, 0},
    {"XALT_VSYNC", "VSync", 1, "Off", "On", GetVsync, SetVsync, 0},
    {"XALT_DISPLAYMODE", "Display Mode", 2, "Win", "Full", GetDisplayMode, SetDisplayMode, 0},
    {"XALT_RESSCALE", "Resolution Scale", 6, "50", "400", GetRenderScale, SetRenderScale, 0},
    {"XALT_SKIPINTRO", "Skip Intro Videos", 1, "Off", "On", GetSkipIntro, SetSkipIntro, 0},
    {"XALT_UPSCALER", "Upscaler", 2, "Off", "XeSS", GetUpscaler, SetUpscaler, 1},
    {"XALT_UPSCALEPRESET", "Upscaler Preset", 3, "Perf", "Full", GetUpscalePreset, SetUpscalePreset, 1},
    {"XALT_FOV", "Field of View", 10, "70", "120", GetFov, SetFov, 1},
    {"XALT_HDR", "HDR", 1, "Off", "On", GetHdr, SetHdr, 1},
    {"XALT_HDRBRIGHT", "HDR Brightness", 6, "100", "400", GetHdrBrightness, SetHdrBrightness, 1},
};

}  // namespace

// The array lives as long as the program, so the span may be kept.
std::span<const OptionItem> GetOptionItems() { return OptionItems; }
