// Shader objects: vertex shaders from declarations and programs, the 136
// program slots and the shaders selected from them, pixel shaders from the
// game's register-combiner descriptions, and the shader constants.
#include "gpu/d3d_shaders.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "gpu/d3d_calls.h"
#include "gpu/d3d_device.h"
#include "gpu/device_rules.h"
#include "gpu/draw_state.h"
#include "gpu/pixel_constants.h"
#include "gpu/push_buffer.h"
#include "gpu/pushed_draw.h"
#include "gpu/vertex_declarations.h"
#include "host/log.h"
#include "kernel/memory.h"
#include "runtime/override.h"

namespace gpu {

// Keyed by the handle given to the game, which has bit 0 set. The draw state shares ownership, so
// a shader deleted while bound lives on until another replaces it. The overrides below hold
// D3DMutex while they use these maps.
std::unordered_map<uint32_t, std::shared_ptr<VertexShader>> VertexShaders;
std::unordered_map<uint32_t, std::shared_ptr<PixelShader>> PixelShaders;
// Shaders built from records the game made itself, keyed by the record's address; an entry is
// replaced when its definition bytes change.
std::unordered_map<uint32_t, std::shared_ptr<PixelShader>> GuestPixelShaders;
// 1 while the constant mode has bit 4 set; PublishViewport then leaves the vertex constants alone.
uint8_t NoReservedConstants = 0;

namespace {

using call::Arg;
using call::CheckRange;
using call::Return;
using Lock = std::lock_guard<GraphicsMutex>;

// Bounds the scan of a declaration that lacks its end token.
constexpr uint32_t kMaxTokens = 1024;
constexpr uint32_t kSlots = 136;
constexpr uint32_t kBufferTooSmall = 0x88760867;
constexpr uint32_t kRenderStateArray = 0x004C5DB8;

std::atomic<uint32_t> g_created_logs{0}, g_unknown_set_logs{0}, g_unknown_load_logs{0}, g_select_logs{0},
    g_pointer_logs{0};

// Program words of a function: its header word, then (header >> 16)
// instructions of four words. False when they are not guest memory.
bool ReadProgram(uint32_t function, uint32_t& type, std::vector<uint32_t>& words) {
  if (!CheckRange(g_pointer_logs, function, 4, "vertex program")) return false;
  const uint32_t header = kernel::ReadGuest32(function);
  const uint32_t count = (header >> 16) * 4;
  // A program without instructions still checks one byte, so the range is never empty.
  if (!CheckRange(g_pointer_logs, function + 4, 4ull * count + (count == 0), "vertex program words")) return false;
  // The outputs are written after both checks have passed. On failure the caller's type and words
  // stay as they were, which CreateVertexShader relies on when it ignores the result.
  type = header & 0xFFFF;
  words.resize(count);
  std::memcpy(words.data(), kernel::GuestBase + function + 4, 4ull * count);
  return true;
}

void LoadSlots(const std::vector<uint32_t>& words, uint32_t slot) {
  // Advances even when the slot is out of range or the program is empty and nothing is copied.
  ++ProgramSlotGeneration;
  if (slot >= kSlots) return;
  // Clips the program at the last slot: from slot 130 there is room for 6 instructions, so one of
  // 10 loses its last 4.
  const size_t n = std::min<size_t>(4 * (kSlots - slot), words.size());
  std::memcpy(&ProgramSlots[slot][0], words.data(), 4 * n);
}

void WriteConstants(uint32_t reg, uint32_t data, uint32_t count) {
  // The register is unsigned, so a negative one counts as too large and is refused too. This also
  // keeps 192 - reg below from wrapping.
  if (reg > 191 || count == 0) return;
  // Register 190 with a count of 4 writes registers 190 and 191 and drops the rest.
  count = std::min(count, 192 - reg);
  if (!CheckRange(g_pointer_logs, data, 16ull * count, "vertex shader constants")) return;
  std::memcpy(CurrentDrawState.constants[reg], kernel::GuestBase + data, 16ull * count);
  MarkStateWrite(CurrentDrawState, CurrentDrawState.constants[reg], 16ull * count);
}

// Bytes of an element of the game's own vertex-shader record.
uint32_t RecordElementSize(uint32_t type) {
  // The low four bits are the kind, the bits above them the component count. Type 0x32 is kind 2
  // with 3 components, 12 bytes; 0x25 is kind 5 with 2, 4 bytes. Kinds 0 and 6 take 4 bytes
  // whatever the count.
  const uint32_t count = type >> 4;
  switch (type & 0xF) {
    case 0: case 6: return 4;
    case 1: case 5: return 2 * count;
    case 4: return count;
    default: return 4 * count;
  }
}

// Where SetPixelShader writes each definition word: {offset, words, method}.
struct DefinitionRun {
  // offset is in bytes into the definition, words counts 32-bit words, and method is the register
  // of the first one; later words go to successive registers 4 apart.
  uint32_t offset, words, method;
};
// The run {40, 8, 0xA60} sends bytes 40 to 71 to methods 0xA60 to 0xA7C. Bytes 216 to 219 and
// those from 228 on have no run; the texture modes are handled separately in ApplyPixelShader.
constexpr DefinitionRun kDefinitionRuns[] = {
    {0, 8, 0x260},    {32, 1, 0x288},   {36, 1, 0x28C},   {40, 8, 0xA60},   {72, 8, 0xA80},
    {104, 8, 0xAA0},  {136, 8, 0xAC0},  {168, 1, 0x17F8}, {172, 1, 0x1E20}, {176, 1, 0x1E24},
    {180, 8, 0x1E40}, {212, 1, 0x1E60}, {220, 1, 0x1E74}, {224, 1, 0x1E78},
};

void ApplyPixelShader(DrawState& state, const PixelShader& shader) {
  for (const DefinitionRun& run : kDefinitionRuns)
    for (uint32_t i = 0; i < run.words; ++i) {
      uint32_t word;
      // The definition is held as raw bytes, so words are copied out rather than read through a
      // cast pointer.
      std::memcpy(&word, shader.definition + run.offset + 4 * i, 4);
      MarkRegisterWrite(state, run.method + 4 * i, word);
    }
  uint32_t modes;
  std::memcpy(&modes, shader.definition + PixelShader::TextureModes, 4);
  // The texture modes are kept as render state 136, both in the draw state and in the game's own
  // array, so that the two agree.
  state.renderStates[136] = modes;
  MarkStateWrite(state, state.renderStates[136]);
  kernel::WriteGuest32(kRenderStateArray + 4 * 136, modes);
}

}  // namespace

// Brings everything derived from the viewport up to date after a change of viewport, depth scale
// or constant mode. It takes no lock itself: the caller holds D3DMutex.
void PublishViewport() {
  DrawState& state = CurrentDrawState;
  MarkStateWrite(state, state.viewport);
  // With the reserved constants given up to the game, writing here would overwrite its own values.
  if (!NoReservedConstants) WriteViewportConstants(state);
  const uint32_t at = device::Address + device::Viewport;
  const DrawState::Viewport& v = state.viewport;
  // The device block holds six words: x, y, width and height as integers, then the depth range as
  // two floats.
  kernel::WriteGuest32(at, v.x);
  kernel::WriteGuest32(at + 4, v.y);
  kernel::WriteGuest32(at + 8, v.width);
  kernel::WriteGuest32(at + 12, v.height);
  call::WriteFloat(at + 16, v.minZ);
  call::WriteFloat(at + 20, v.maxZ);
}

}  // namespace gpu

using namespace gpu;

// D3DDevice_CreateVertexShader(declaration, function, handle out, usage).
VARNIX_OVERRIDE(sub_FFFF0014) {
  // The fourth argument is not read but still has to be popped. The size given to Return includes
  // the return address: 4 + 4 * 4 = 20.
  const uint32_t declaration = Arg(ctx, 0), function = Arg(ctx, 1), out = Arg(ctx, 2);
  {
    Lock lock(D3DMutex);
    auto shader = std::make_shared<VertexShader>();
    // The length is unknown until the end token turns up, so each word is checked before it is
    // read. The end token is stored as well, and a null declaration gives no tokens.
    for (uint32_t i = 0; declaration != 0 && i < kMaxTokens; ++i) {
      if (!CheckRange(g_pointer_logs, declaration + 4 * i, 4, "vertex declaration")) break;
      const uint32_t token = kernel::ReadGuest32(declaration + 4 * i);
      shader->declarationTokens.push_back(token);
      if (token == 0xFFFFFFFF) break;
    }
    // Without a function, or with an unreadable one, the shader keeps its default type and an
    // empty program.
    if (function != 0) ReadProgram(function, shader->programType, shader->programWords);
    ParseVertexShaderDeclaration(*shader);
    // The block reserves a unique address for the handle, and nothing is written into it here. Bit
    // 0 tells a shader handle from an FVF code: a block at 0x80010 gives handle 0x80011. If the
    // allocation fails, the handle is 0 and the shader is not registered.
    const uint32_t block = kernel::AllocatePool(16, 16);
    shader->handle = block ? block | 1 : 0;
    if (shader->handle) VertexShaders[shader->handle] = shader;
    if (kernel::IsGuestRangeValid(out, 4)) kernel::WriteGuest32(out, shader->handle);
    if (g_created_logs.fetch_add(1) < 64)
      Log(LogVerbose, "d3d: vertex shader %08X, %zu decl tokens, %zu instructions, type %X", shader->handle,
          shader->declarationTokens.size(), shader->programWords.size() / 4, shader->programType);
  }
  Return(ctx, 0, 20);
}

// D3DDevice_DeleteVertexShader(handle).
VARNIX_OVERRIDE(sub_FFFF0016) {
  const uint32_t handle = Arg(ctx, 0);
  {
    Lock lock(D3DMutex);
    // Memory is freed only for a handle found in the map, so a second delete or a foreign handle
    // does nothing. Bit 0 is masked off to get back the block's address.
    if (VertexShaders.erase(handle)) kernel::FreePool(handle & ~1u);
  }
  Return(ctx, 0, 8);
}

// D3DDevice_GetVertexShaderFunction(handle, buffer, size word).
VARNIX_OVERRIDE(sub_FFFF0022) {
  const uint32_t handle = Arg(ctx, 0), buffer = Arg(ctx, 1), size = Arg(ctx, 2);
  uint32_t result = 0;
  {
    Lock lock(D3DMutex);
    // Every path below writes the size word, so it is checked before the lookup.
    if (!CheckRange(g_pointer_logs, size, 4, "shader function size")) return Return(ctx, 0, 16);
    auto it = VertexShaders.find(handle);
    if (it == VertexShaders.end() || it->second->programWords.empty()) {
      kernel::WriteGuest32(size, 0);
    } else {
      const VertexShader& shader = *it->second;
      const uint32_t words = uint32_t(shader.programWords.size());
      // The size covers the header word and the program: 5 instructions are 20 words, so 84 bytes.
      // The caller's capacity has to be read before the next line overwrites it.
      const uint32_t need = 4 + 4 * words, previous = kernel::ReadGuest32(size);
      kernel::WriteGuest32(size, need);
      if (previous < need) {
        // A null buffer is a query for the size and succeeds; a buffer that is too small gets the
        // error, and nothing is copied.
        result = buffer != 0 ? kBufferTooSmall : 0;
      } else if (buffer != 0 && CheckRange(g_pointer_logs, buffer, need, "shader function buffer")) {
        // Rebuilds the header in the form ReadProgram takes apart: 20 words of type 0x2078 give
        // 0x00052078.
        kernel::WriteGuest32(buffer, (words / 4) << 16 | shader.programType);
        std::memcpy(kernel::GuestBase + buffer + 4, shader.programWords.data(), 4ull * words);
      }
    }
  }
  Return(ctx, result, 16);
}

// D3DDevice_SetVertexShader(handle): a shader handle (bit 0) or an FVF code.
VARNIX_OVERRIDE(sub_004B6C50) {
  const uint32_t handle = Arg(ctx, 0);
  {
    Lock lock(D3DMutex);
    DrawState& state = CurrentDrawState;
    state.vertexShaderHandle = handle;
    MarkStateWrite(state, state.vertexShaderHandle);
    // Dropped first, so an FVF code or an unknown handle leaves no earlier shader bound.
    state.vertexShader.reset();
    if (handle & 1) {
      auto it = VertexShaders.find(handle);
      if (it != VertexShaders.end()) {
        state.vertexShader = it->second;
        // Constants that came with the shader are loaded again at each bind, over whatever those
        // registers held. Registers beyond 191 are skipped, as the array ends there.
        for (const ConstantLoad& load : it->second->constantLoads)
          if (load.reg <= 191) {
            std::memcpy(state.constants[load.reg], load.value, 16);
            MarkStateWrite(state, state.constants[load.reg]);
          }
      } else if (g_unknown_set_logs.fetch_add(1) < 8) {
        Log(LogVerbose, "d3d: SetVertexShader with unknown handle %08X", handle);
      }
    }
  }
  Return(ctx, 0, 8);
}

// D3DDevice_SetVertexShaderConstant1(ecx register, edx data), and its Fast form.
VARNIX_OVERRIDE(sub_FFFF0052) {
  WriteConstants(ctx.ecx, ctx.edx, 1);
  Return(ctx, 0, 4);
}
VARNIX_OVERRIDE(sub_FFFF0051) {
  WriteConstants(ctx.ecx, ctx.edx, 1);
  Return(ctx, 0, 4);
}

// D3DDevice_SetVertexShaderConstant4(ecx register, edx data).
VARNIX_OVERRIDE(sub_FFFF0053) {
  WriteConstants(ctx.ecx, ctx.edx, 4);
  Return(ctx, 0, 4);
}

// D3DDevice_SetVertexShaderConstantNotInline(ecx register, edx data, dword count).
VARNIX_OVERRIDE(sub_FFFF0054) {
  const uint32_t count = Arg(ctx, 0);
  // The count is in dwords, four to a register: 10 writes two registers and drops the last two
  // dwords, and fewer than 4 write none.
  if (count > 3) WriteConstants(ctx.ecx, ctx.edx, count / 4);
  Return(ctx, 0, 8);
}

// D3DDevice_LoadVertexShader(handle, slot).
VARNIX_OVERRIDE(sub_FFFF0026) {
  const uint32_t handle = Arg(ctx, 0), slot = Arg(ctx, 1);
  {
    Lock lock(D3DMutex);
    auto it = VertexShaders.find(handle);
    if (it != VertexShaders.end()) {
      // Copies the instructions alone; the declaration plays no part until a shader is selected.
      // An unknown handle leaves the slots as they were.
      LoadSlots(it->second->programWords, slot);
    } else if (g_unknown_load_logs.fetch_add(1) < 8) {
      Log(LogVerbose, "d3d: LoadVertexShader with unknown handle %08X", handle);
    }
  }
  Return(ctx, 0, 12);
}

// D3DDevice_LoadVertexShaderProgram(function, slot).
VARNIX_OVERRIDE(sub_FFFF0027) {
  const uint32_t function = Arg(ctx, 0), slot = Arg(ctx, 1);
  {
    Lock lock(D3DMutex);
    uint32_t type = 0;
    std::vector<uint32_t> words;
    // The type is discarded, since the slots hold nothing but instructions; SelectVertexShader
    // supplies one itself.
    if (ReadProgram(function, type, words)) LoadSlots(words, slot);
  }
  Return(ctx, 0, 12);
}

// D3DDevice_SelectVertexShader(eax handle, ebx slot): the program in the
// slots from `slot` to its last instruction, with a layout.
VARNIX_OVERRIDE(sub_004B6940) {
  const uint32_t handle = ctx.eax, slot = ctx.ebx;
  {
    Lock lock(D3DMutex);
    DrawState& state = CurrentDrawState;
    // An FVF code or an unknown handle does not count as bound, so handle 0 below can take its
    // layout from state.vertexShader without a null check.
    const bool bound = state.vertexShader && (state.vertexShaderHandle & 1);
    if (handle == 0 && !bound) {
      if (g_select_logs.fetch_add(1) < 8)
        Log(LogVerbose, "d3d: SelectVertexShader at slot %u without a bound vertex shader", slot);
      return Return(ctx, 0, 4);
    }
    VertexShader shader;
    shader.programType = 0x2078;
    // Collects instructions up to and including the first whose fourth word has bit 0 set. From
    // slot 10 with that bit in slot 14, this gives 5 instructions, 20 words. Without such a bit it
    // stops after slot 135, and a slot of 136 or more gives an empty program.
    for (uint32_t s = slot; s < kSlots; ++s) {
      shader.programWords.insert(shader.programWords.end(), ProgramSlots[s], ProgramSlots[s] + 4);
      if (ProgramSlots[s][3] & 1) break;
    }
    auto known = handle ? VertexShaders.find(handle) : VertexShaders.end();
    // Handle 0 takes the layout of the bound shader, a known handle that of its own shader. Any
    // other handle gives null, and the layout is read from the game's record instead.
    const VertexShader* layout = handle == 0 ? state.vertexShader.get()
                                 : known != VertexShaders.end() ? known->second.get()
                                                                : nullptr;
    if (layout) {
      std::memcpy(shader.elements, layout->elements, sizeof shader.elements);
      std::memcpy(shader.streamStrides, layout->streamStrides, sizeof shader.streamStrides);
    } else if (CheckRange(g_pointer_logs, (handle & ~1u) + 20, 256, "vertex shader record")) {
      // The game's own record: 16 entries {stream, offset, type, unused}.
      const uint32_t record = (handle & ~1u) + 20;
      for (uint32_t i = 0; i < 16; ++i) {
        const uint32_t stream = kernel::ReadGuest32(record + 16 * i);
        const uint32_t offset = kernel::ReadGuest32(record + 16 * i + 4);
        const uint32_t type = kernel::ReadGuest32(record + 16 * i + 8);
        // Type 2 is kind 2 with no components, so the element is left out. A stream above 15 has
        // no place in the stride table.
        if (type == 2 || stream > 15) continue;
        shader.elements[i] = {int32_t(stream), offset, type};
        // A stream's stride is the furthest end of its elements: type 0x32 at offset 0 ends at 12
        // and type 0x40 at offset 12 ends at 16, so the stride is 16.
        shader.streamStrides[stream] = std::max(shader.streamStrides[stream], offset + RecordElementSize(type));
      }
    }
    state.vertexShader = FindOrMakeProgramShader(std::move(shader));
    // With handle 0 the earlier handle stays, bit 0 included, so a further select with handle 0
    // still finds a bound shader.
    if (handle != 0) state.vertexShaderHandle = handle;
    // Marked even when the handle is the same, because the program behind it may have changed.
    MarkStateWrite(state, state.vertexShaderHandle);
  }
  Return(ctx, 0, 4);
}

// D3DDevice_SetShaderConstantMode(eax mode).
VARNIX_OVERRIDE(sub_004B6A00) {
  const uint32_t mode = ctx.eax & 0xFF;
  {
    Lock lock(D3DMutex);
    // Bit 4 of the mode decides: 0x10 gives 1, 0x01 gives 0. It has to be set before
    // PublishViewport, which tests it.
    NoReservedConstants = (mode >> 4) & 1;
    // Computed again together with the viewport, so that a return to reserved constants does not
    // leave the game's values in them.
    CurrentDrawState.depthScale = DepthScaleOfSurface(CurrentDrawState.depthSurface);
    MarkStateWrite(CurrentDrawState, CurrentDrawState.depthScale);
    PublishViewport();
  }
  Return(ctx, 0, 4);
}

// D3DDevice_CreatePixelShader(definition, handle out).
VARNIX_OVERRIDE(sub_FFFF0013) {
  const uint32_t definition = Arg(ctx, 0), out = Arg(ctx, 1);
  {
    Lock lock(D3DMutex);
    if (CheckRange(g_pointer_logs, definition, 240, "pixel shader definition")) {
      auto shader = std::make_shared<PixelShader>();
      // The whole definition is copied, so the game may change or free its own afterwards.
      std::memcpy(shader->definition, kernel::GuestBase + definition, 240);
      // Unlike a vertex shader's, this handle is the plain block address, and deletion frees it
      // without masking.
      shader->handle = kernel::AllocatePool(16, 16);
      if (shader->handle) PixelShaders[shader->handle] = shader;
      if (kernel::IsGuestRangeValid(out, 4)) kernel::WriteGuest32(out, shader->handle);
    }
  }
  Return(ctx, 0, 12);
}

// D3DDevice_DeletePixelShader(handle).
VARNIX_OVERRIDE(sub_FFFF0015) {
  const uint32_t handle = Arg(ctx, 0);
  {
    Lock lock(D3DMutex);
    if (PixelShaders.erase(handle)) kernel::FreePool(handle);
  }
  Return(ctx, 0, 8);
}

// D3DDevice_SetPixelShader(eax handle): 0 for the fixed-function stages.
VARNIX_OVERRIDE(sub_004BF920) {
  const uint32_t handle = ctx.eax;
  {
    Lock lock(D3DMutex);
    DrawState& state = CurrentDrawState;
    // Handle 0 or an unreadable record thus ends with no pixel shader bound; the registers the
    // last one set are not touched.
    state.pixelShader.reset();
    if (handle != 0) {
      auto it = PixelShaders.find(handle);
      if (it != PixelShaders.end()) {
        state.pixelShader = it->second;
      } else if (CheckRange(g_pointer_logs, handle + 8, 4, "pixel shader record")) {
        // The game's own record: its definition is where the word at +8 points.
        const uint32_t definition = kernel::ReadGuest32(handle + 8);
        if (CheckRange(g_pointer_logs, definition, 240, "pixel shader definition")) {
          std::shared_ptr<PixelShader>& shader = GuestPixelShaders[handle];
          // The game can rewrite a definition in place, so the bytes are compared at each bind. A
          // change makes a new object rather than altering the old one, which others may still
          // share.
          if (!shader || std::memcmp(shader->definition, kernel::GuestBase + definition, 240) != 0) {
            shader = std::make_shared<PixelShader>();
            shader->handle = handle;
            std::memcpy(shader->definition, kernel::GuestBase + definition, 240);
          }
          state.pixelShader = shader;
        }
      }
      // Applied at each bind, even of the same shader, so registers written in between take the
      // definition's values again.
      if (state.pixelShader) ApplyPixelShader(state, *state.pixelShader);
    }
  }
  Return(ctx, 0, 4);
}

// D3DDevice_SetPixelShaderConstant(first register, data, count).
VARNIX_OVERRIDE(sub_FFFF0031) {
  const uint32_t first = Arg(ctx, 0), data = Arg(ctx, 1), count = Arg(ctx, 2);
  {
    Lock lock(D3DMutex);
    DrawState& state = CurrentDrawState;
    // Register 14 with a count of 4 leaves 2. A first register of 16 or more gives 0, which also
    // keeps 16 - first from wrapping.
    const uint32_t n = first < 16 ? std::min(count, 16 - first) : 0;
    if (n != 0 && CheckRange(g_pointer_logs, data, 16ull * n, "pixel shader constants")) {
      std::memcpy(state.pixelConstants[first], kernel::GuestBase + data, 16ull * n);
      MarkStateWrite(state, state.pixelConstants[first], 16ull * n);
      MapPixelConstants(state, first, count);
      // Sets every bit of both words, so no block counts as unchanged after new constants.
      DirtyBlocks[0] = DirtyBlocks[1] = ~uint64_t(0);
    }
  }
  Return(ctx, 0, 16);
}
