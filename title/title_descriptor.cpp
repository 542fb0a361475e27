#include "title/title_descriptor.h"

#include <cstdlib>

#include "gpu/graphics_settings.h"
#include "title/title_settings.h"

bool SkipIntroSetting = true;
int32_t WidescreenSetting = 0;
int32_t FovSetting = 80;

TitleDescriptor CurrentTitle;

namespace {

// The order in which the keys are saved. Only the keys that index a table or
// divide have a range; the field of view and the HDR brightness take any
// whole number from 0 to 2147483647, clamped where they are used (50 to 140
// degrees, 1 to 10,000 nits).
const TitleSettingKey TitleKeys[] = {
    {"skip_intro", &SkipIntroSetting, nullptr},
    {"widescreen", nullptr, &WidescreenSetting, 0, 2, 0},
    {"async_shaders", &gpu::AsyncShaders, nullptr},
    {"upscaler", nullptr, &gpu::UpscalerMode, 0, 2, 0},
    {"upscale_preset", nullptr, &gpu::UpscalePreset, 0, 3, 2},
    {"fov", nullptr, &FovSetting},
    {"hdr", &gpu::HdrEnabled, nullptr},
    {"hdr_brightness", nullptr, &gpu::HdrBrightness},
};

struct TitleDescriptorInit {
  TitleDescriptorInit() { InitTitleDescriptor(); }
} g_title_descriptor_init;

}  // namespace

void InitTitleDescriptor() {
  CurrentTitle.full_title = L"Varnix: Iron Hollow";
  CurrentTitle.message_caption = L"Varnix";
  CurrentTitle.short_title = L"Varnix";
  CurrentTitle.log_name = "varnix";
  CurrentTitle.settings_file = "settings.toml";
  CurrentTitle.splash_name = L"splash";
  CurrentTitle.missing_game_text =
      L"Put the game in the assets folder: its disc image (.iso), or default.xbe with its folders beside it.";
  CurrentTitle.images = {{"default.xbe", "Varnix"}};
  CurrentTitle.settings_keys.assign(std::begin(TitleKeys), std::end(TitleKeys));
  CurrentTitle.on_settings_loaded = nullptr;
  CurrentTitle.on_settings_saving = nullptr;
  CurrentTitle.on_start = OnTitleStart;
  CurrentTitle.on_boot = OnTitleBoot;
  CurrentTitle.on_window_created = nullptr;
  CurrentTitle.on_window_message = nullptr;
  CurrentTitle.on_overlay_frame = nullptr;
  CurrentTitle.on_pad_state = FilterPadState;
  CurrentTitle.on_rumble = nullptr;
  CurrentTitle.known_releases.clear();
  CurrentTitle.default_widescreen = -1;
}

TitleDescriptor::~TitleDescriptor() {
  // Freed in this order; the end of play through _Exit never gets here.
  std::vector<KnownRelease>().swap(known_releases);
  std::vector<TitleSettingKey>().swap(settings_keys);
  std::vector<GameImage>().swap(images);
}
