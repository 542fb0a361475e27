// The port's options kept in step with the game's menus: a confirmed menu
// event marks the options for taking over, every menu update of the game
// synchronises the game's option registry with the host's settings, and the
// game's "Mode:" line is rewritten with the port's display state.
#include <cstdio>
#include <cstring>

#include "gpu/graphics_settings.h"
#include "host/log.h"
#include "host/settings.h"
#include "kernel/guest_check.h"
#include "runtime/delay_imports.h"
#include "runtime/override.h"
#include "runtime/runtime.h"
#include "title/gui_injection.h"
#include "title/menu_sync.h"
#include "title/option_items.h"

namespace {

using kernel::IsGuestRangeValid;
using kernel::ReadGuest32;

// The game's menu record: text rows of 20 six-byte groups, two columns each.
constexpr uint32_t kRows = 276, kRowBytes = 120, kColumns = 40, kNoteBytes = 240;
constexpr const char kModeText[] = "Mode:";

bool OptionsApplyPending = false;
uint32_t OptionKeyStrings[11] = {};
bool HostWritingMenu = false;
int32_t ModeLineMatch = 0;

struct ModeLine {
  uint32_t menu = 0;
  uint32_t first_word = 0;
  uint32_t row = 0;
  uint32_t column = 0;
  uint32_t third = 0;
  uint32_t fourth = 0;
  uint8_t rows[kNoteBytes] = {};
  uint16_t cell = 0;  // the noted cell's value (the note only)
};

ModeLine ModeLineCandidate;
ModeLine ModeLineNote;

uint32_t RowAddress(uint32_t menu, uint32_t row) { return menu + kRows + kRowBytes * row; }
uint32_t GroupAddress(uint32_t menu, uint32_t row, uint32_t column) {
  return RowAddress(menu, row) + 6 * (column / 2);
}
uint32_t CellAddress(uint32_t menu, uint32_t row, uint32_t column) {
  return GroupAddress(menu, row, column) + 2 + 2 * (column % 2);
}

// A method of a guest object: its address from the object's table, `ecx`
// the object for the call and as it was afterwards.
uint32_t CallMethod(X86Context& ctx, uint32_t object, uint32_t slot, const uint32_t* args, uint32_t count) {
  const uint32_t table = ReadGuest32(object);
  if (!IsGuestRangeValid(table + slot, 4)) return 0;
  const uint32_t ecx = ctx.ecx;
  ctx.ecx = object;
  const uint32_t result = x86_call(ctx, ReadGuest32(table + slot), args, count);
  ctx.ecx = ecx;
  return result;
}

// Guest copies of the item keys, made once; false while one is missing (a key
// is never written at guest address 0: the next update tries again).
bool MakeKeyStrings(std::span<const OptionItem> items) {
  bool all = true;
  for (size_t i = 0; i < items.size() && i < 11; ++i) {
    if (OptionKeyStrings[i]) continue;
    const uint32_t size = uint32_t(std::strlen(items[i].key)) + 1;
    const uint32_t at = kernel::AllocatePool(size, 16);
    if (at == 0) {
      all = false;
      continue;
    }
    std::memcpy(kernel::GuestBase + at, items[i].key, size);
    OptionKeyStrings[i] = at;
  }
  return all;
}

// One character into a menu cell through the game's own routine, called as
// x86_call calls (arguments, the return sentinel, registers kept) but
// straight to the game's body: the dispatch of its address leads back here.
void WriteCell(X86Context& ctx, uint32_t row, uint32_t column, char c) {
  const uint32_t args[4] = {ModeLineNote.menu, uint32_t(uint8_t(c)), ModeLineNote.third, ModeLineNote.fourth};
  const X86Context saved = ctx;
  for (int i = 4; i-- > 0;) {
    ctx.esp -= 4;
    kernel::WriteGuest32(ctx.esp, args[i]);
  }
  ctx.esp -= 4;
  kernel::WriteGuest32(ctx.esp, 0xFFFFFFF0);
  ctx.ecx = row;
  ctx.eax = column;
  __imp__sub_001BD740(ctx, kernel::GuestBase);
  ctx = saved;
}

void WriteLine(X86Context& ctx, uint32_t row, const char* text) {
  for (uint32_t column = ModeLineNote.column, i = 0; text[i] && column < kColumns; ++i, ++column)
    WriteCell(ctx, row, column, text[i]);
}

const char* DisplayModeText(uint32_t mode) {
  if (mode == DisplayWindowed) return "Windowed";
  if (mode == DisplayBorderless) return "Windowed Fullscreen";
  return "Fullscreen";
}

}  // namespace

void RewriteModeLine(X86Context& ctx) {
  const ModeLine& note = ModeLineNote;
  if (note.menu == 0 || !IsGuestRangeValid(note.menu, 4) ||
      !IsGuestRangeValid(RowAddress(note.menu, note.row), kNoteBytes))
    return;
  if (ReadGuest32(note.menu) != note.first_word) return;
  if (kernel::LoadGuest8(GroupAddress(note.menu, note.row, note.column)) != 2) return;
  if (kernel::LoadGuest16(CellAddress(note.menu, note.row, note.column)) != note.cell) return;
  const Settings& settings = GetSettings();
  char first[64], second[64];
  std::snprintf(first, sizeof first, "Mode: %u%%, %s,", unsigned(settings.render_percent),
                DisplayModeText(uint32_t(settings.display_mode)));
  static const char* const Upscalers[] = {"", "FSR", "XeSS"};
  static const char* const Presets[] = {"Performance", "Balanced", "Quality", "Full Size"};
  if (gpu::UpscalerMode == 0)
    std::snprintf(second, sizeof second, "Upscaler Off");
  else
    std::snprintf(second, sizeof second, "%s %s", Upscalers[gpu::UpscalerMode < 2 ? gpu::UpscalerMode : 2],
                  Presets[gpu::UpscalePreset < 3 ? (gpu::UpscalePreset < 0 ? 0 : gpu::UpscalePreset) : 3]);
  std::memcpy(kernel::GuestBase + RowAddress(note.menu, note.row), note.rows, kNoteBytes);
  const X86Context saved = ctx;
  HostWritingMenu = true;
  WriteLine(ctx, note.row, first);
  WriteLine(ctx, note.row + 1, second);
  HostWritingMenu = false;
  ctx = saved;
  ModeLineNote.cell = kernel::LoadGuest16(CellAddress(note.menu, note.row, note.column));
}

// The game's menu event handler: a confirmed change (event 0xE2 or 0xE3 of
// kind 3) marks the options to be taken over from the game's registry.
VARNIX_OVERRIDE(sub_001BC4A0) {
  const uint32_t event = IsGuestRangeValid(ctx.esp + 4, 4) ? ReadGuest32(ctx.esp + 4) : 0;
  if (event != 0 && IsGuestRangeValid(event, 12) && ReadGuest32(event) == 3 &&
      (ReadGuest32(event + 8) & 0x1FE) == 0xE2)
    OptionsApplyPending = true;
  __imp__sub_001BC4A0(ctx, base);
}

// After every menu update of the game: the registry and the settings in step.
VARNIX_OVERRIDE(sub_0001A900) {
  const uint32_t object = ctx.ecx;
  __imp__sub_0001A900(ctx, base);
  const X86Context saved = ctx;
  [&] {
    if (object == 0 || PatchedGuiFilePath.empty() || !IsGuestRangeValid(object + 20, 4)) return;
    const uint32_t holder = ReadGuest32(object + 20);
    if (holder == 0 || !IsGuestRangeValid(holder, 4)) return;
    const uint32_t zero = 0;
    const uint32_t registry = CallMethod(ctx, holder, 0x6C, &zero, 1);
    if (registry == 0 || !IsGuestRangeValid(registry, 4)) return;
    const std::span<const OptionItem> items = GetOptionItems();
    if (!MakeKeyStrings(items)) return;
    bool changed = false;
    for (size_t i = 0; i < items.size(); ++i) {
      const OptionItem& item = items[i];
      const int v = item.get();
      if (OptionsApplyPending) {
        const uint32_t read[3] = {OptionKeyStrings[i], uint32_t(v), 1};
        const int32_t r = int32_t(CallMethod(ctx, registry, 0x18C, read, 3));
        const int c = r < 1 ? 0 : r > item.last_choice ? item.last_choice : r;
        if (c != v) {
          item.set(c);
          Log(LogVerbose, "xalt menu: %s = %d", item.key, c);
          changed = true;
        }
      }
      const uint32_t write[2] = {OptionKeyStrings[i], uint32_t(item.get())};
      CallMethod(ctx, registry, 0x134, write, 2);
    }
    OptionsApplyPending = false;
    if (changed) SaveSettings();
    RewriteModeLine(ctx);
  }();
  ctx = saved;
}

// The game's routine that writes one character into a menu cell (eax the
// column, ecx the row): watched for the "Mode:" line the port rewrites.
VARNIX_OVERRIDE(sub_001BD740) {
  if (HostWritingMenu) return __imp__sub_001BD740(ctx, base);
  const uint32_t column = ctx.eax, row = ctx.ecx;
  if (!IsGuestRangeValid(ctx.esp + 4, 16)) return __imp__sub_001BD740(ctx, base);
  const uint32_t menu = ReadGuest32(ctx.esp + 4);
  const uint32_t character = ReadGuest32(ctx.esp + 8) & 0xFFFF;
  const uint32_t third = ReadGuest32(ctx.esp + 12);
  const uint32_t fourth = ReadGuest32(ctx.esp + 16) & 0xFF;
  const int32_t signed_row = int32_t(row);
  if (third != 0 && menu != 0 && character == 'M' && signed_row >= -2 && signed_row <= 18 && column < kColumns &&
      IsGuestRangeValid(menu, 4) && IsGuestRangeValid(RowAddress(menu, row), kNoteBytes)) {
    ModeLine& candidate = ModeLineCandidate;
    candidate.menu = menu;
    candidate.first_word = ReadGuest32(menu);
    candidate.row = row;
    candidate.column = column;
    candidate.third = third;
    candidate.fourth = fourth;
    std::memcpy(candidate.rows, kernel::GuestBase + RowAddress(menu, row), kNoteBytes);
    ModeLineMatch = 1;
    return __imp__sub_001BD740(ctx, base);
  }
  const int32_t n = ModeLineMatch;
  if (n > 0 && n < 5 && menu == ModeLineCandidate.menu && row == ModeLineCandidate.row &&
      column == ModeLineCandidate.column + uint32_t(n) && character == uint32_t(uint8_t(kModeText[n]))) {
    ModeLineMatch = n + 1;
    __imp__sub_001BD740(ctx, base);
    if (n + 1 == 5) {
      ModeLineMatch = 0;
      ModeLineNote = ModeLineCandidate;
      ModeLineNote.cell = kernel::LoadGuest16(CellAddress(menu, row, ModeLineCandidate.column));
      Log(LogVerbose, "xalt menu: note on menu %08X, row %u, column %u", menu, row, ModeLineCandidate.column);
      RewriteModeLine(ctx);
    }
    return;
  }
  ModeLineMatch = 0;
  __imp__sub_001BD740(ctx, base);
}
