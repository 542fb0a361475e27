// The shader-object, state-setter and resource overrides as the game calls
// them, on the shared device with the recording renderer: shader objects and
// program slots, constants, render and stage states, transforms, viewport and
// scissors, bindings with the guest reference counts, fences, copies, and the
// sample title's draws of every kind.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "gpu/d3d_device.h"
#include "gpu/d3d_resources.h"
#include "gpu/d3d_shaders.h"
#include "gpu/draw_state.h"
#include "gpu/push_buffer.h"
#include "gpu/tests/d3d_fixture.h"
#include "kernel/memory.h"
#include "runtime/runtime.h"
#include "tests/support/guest_setup.h"

extern "C" {
// How an override takes its arguments differs from one to the next: Call pushes them on the stack,
// CallWith also fills registers, in the order eax, ecx, edx, ebx, esi. Result::popped counts the
// return address too, so an override with n stack arguments must pop 4 + 4 * n bytes: 20 for four
// arguments, 4 for one that takes registers only.
void sub_FFFF0014(X86Context&, uint8_t*);  // D3DDevice_CreateVertexShader
void sub_FFFF0016(X86Context&, uint8_t*);  // D3DDevice_DeleteVertexShader
void sub_FFFF0022(X86Context&, uint8_t*);  // D3DDevice_GetVertexShaderFunction
void sub_004B6C50(X86Context&, uint8_t*);  // D3DDevice_SetVertexShader
void sub_FFFF0052(X86Context&, uint8_t*);  // D3DDevice_SetVertexShaderConstant1
void sub_FFFF0053(X86Context&, uint8_t*);  // D3DDevice_SetVertexShaderConstant4
void sub_FFFF0054(X86Context&, uint8_t*);  // D3DDevice_SetVertexShaderConstantNotInline
void sub_FFFF0026(X86Context&, uint8_t*);  // D3DDevice_LoadVertexShader
void sub_FFFF0027(X86Context&, uint8_t*);  // D3DDevice_LoadVertexShaderProgram
void sub_004B6940(X86Context&, uint8_t*);  // D3DDevice_SelectVertexShader
void sub_004B6A00(X86Context&, uint8_t*);  // D3DDevice_SetShaderConstantMode
void sub_FFFF0013(X86Context&, uint8_t*);  // D3DDevice_CreatePixelShader
void sub_004BF920(X86Context&, uint8_t*);  // D3DDevice_SetPixelShader
void sub_FFFF0031(X86Context&, uint8_t*);  // D3DDevice_SetPixelShaderConstant
void sub_004B7960(X86Context&, uint8_t*);  // D3DDevice_SetRenderState_Simple
void sub_FFFF0032(X86Context&, uint8_t*);  // D3DDevice_SetRenderStateNotInline
void sub_004B7990(X86Context&, uint8_t*);  // D3DDevice_SetTextureState_TexCoordIndex
void sub_FFFF004E(X86Context&, uint8_t*);  // D3DDevice_SetTextureState_BumpEnv
void sub_FFFF004D(X86Context&, uint8_t*);  // D3DDevice_SetTextureState_BorderColor
void sub_FFFF004F(X86Context&, uint8_t*);  // D3DDevice_SetTextureState_ColorKeyColor
void sub_FFFF004C(X86Context&, uint8_t*);  // D3DDevice_SetTextureStageStateNotInline
void sub_004B4D40(X86Context&, uint8_t*);  // D3DDevice_SetTransform
void sub_FFFF002F(X86Context&, uint8_t*);  // D3DDevice_SetMaterial
void sub_FFFF002E(X86Context&, uint8_t*);  // D3DDevice_SetLight
void sub_FFFF0025(X86Context&, uint8_t*);  // D3DDevice_LightEnable
void sub_004B4E50(X86Context&, uint8_t*);  // D3DDevice_SetViewport
void sub_004B5480(X86Context&, uint8_t*);  // D3DDevice_SetScissors
void sub_FFFF0049(X86Context&, uint8_t*);  // D3DDevice_SetScreenSpaceOffset
void sub_004B4A80(X86Context&, uint8_t*);  // D3DDevice_SetRenderTarget
void sub_004B5070(X86Context&, uint8_t*);  // D3DDevice_SetTextureRegisterStage
void sub_FFFF0030(X86Context&, uint8_t*);  // D3DDevice_SetPalette
void sub_FFFF0055(X86Context&, uint8_t*);  // D3DDevice_SwitchTexture
void sub_FFFF004B(X86Context&, uint8_t*);  // D3DDevice_SetStreamSource
void sub_FFFF002D(X86Context&, uint8_t*);  // D3DDevice_SetIndices
void sub_FFFF0057(X86Context&, uint8_t*);  // BlockOnResource
void sub_004B6190(X86Context&, uint8_t*);  // D3DResource_IsBusy
void sub_FFFF0072(X86Context&, uint8_t*);  // D3D_LockResource
void sub_FFFF0023(X86Context&, uint8_t*);  // D3DDevice_InsertFence
void sub_004B5A90(X86Context&, uint8_t*);  // D3D_InsertFenceAndStore
void sub_FFFF0012(X86Context&, uint8_t*);  // D3DDevice_CopyRects
void sub_FFFFFE0B(X86Context&, uint8_t*);  // D3D_SetCopyScale
void sub_FFFF002A(X86Context&, uint8_t*);  // D3D_ReturnTrue
void sub_FFFF002B(X86Context&, uint8_t*);  // D3D_Ignore1ArgA
void sub_FFFF004A(X86Context&, uint8_t*);  // D3D_Ignore1ArgB
void sub_FFFF001A(X86Context&, uint8_t*);  // D3D_Ignore1ArgC
void sub_FFFF001D(X86Context&, uint8_t*);  // D3D_Ignore0Args
void sub_FFFF0050(X86Context&, uint8_t*);  // D3D_Ignore2Args
// Declared in the order of the render states they set, 136 to 165 without 149, as the setters
// table in RenderStatesGoToTheRecordAndTheGuestArray pairs them.
void sub_004B7930(X86Context&, uint8_t*);  // the one-value render-state setters
void sub_FFFF0046(X86Context&, uint8_t*);
void sub_004B7000(X86Context&, uint8_t*);
void sub_FFFF0036(X86Context&, uint8_t*);
void sub_FFFF0033(X86Context&, uint8_t*);
void sub_FFFF0045(X86Context&, uint8_t*);
void sub_FFFF003D(X86Context&, uint8_t*);
void sub_004B7180(X86Context&, uint8_t*);
void sub_004B7220(X86Context&, uint8_t*);
void sub_004B72D0(X86Context&, uint8_t*);
void sub_FFFF0037(X86Context&, uint8_t*);
void sub_004B7060(X86Context&, uint8_t*);
void sub_FFFF0044(X86Context&, uint8_t*);
void sub_FFFF0038(X86Context&, uint8_t*);
void sub_FFFF0035(X86Context&, uint8_t*);
void sub_FFFF0039(X86Context&, uint8_t*);
void sub_FFFF003A(X86Context&, uint8_t*);
void sub_FFFF003B(X86Context&, uint8_t*);
void sub_FFFF003C(X86Context&, uint8_t*);
void sub_FFFF0042(X86Context&, uint8_t*);
void sub_004B73B0(X86Context&, uint8_t*);
void sub_FFFF0041(X86Context&, uint8_t*);
void sub_004B7420(X86Context&, uint8_t*);
void sub_FFFF0047(X86Context&, uint8_t*);
void sub_FFFF003E(X86Context&, uint8_t*);
void sub_FFFF0043(X86Context&, uint8_t*);
void sub_FFFF003F(X86Context&, uint8_t*);
void sub_FFFF0040(X86Context&, uint8_t*);
void sub_FFFF0034(X86Context&, uint8_t*);
}

namespace {

using namespace d3dtest;
using kernel::ReadGuest32;
using kernel::WriteGuest32;
namespace device = gpu::device;

// One word per render state, so state 136 is at 0x004C5DB8 + 4 * 136 = 0x004C5FD8. This address
// and the four below must stay inside the two ranges that D3DDevice::SetUpTestSuite commits.
constexpr uint32_t kRenderStates = 0x004C5DB8;
// 32 words, 128 bytes, for each stage: state 28 of stage 2 is at 256 + 4 * 28.
constexpr uint32_t kStageStates = 0x004C36F8;
// Word k holds the register method that render state k is written through. A test that needs an
// entry stores it first.
constexpr uint32_t kStateMethods = 0x004F19D8;
// 12 bytes for each stream, with the stride at offset 0 and the buffer's header at offset 8.
constexpr uint32_t kStreamTable = 0x004C6D80;
constexpr uint32_t kIndexData = 0x004C6C58;

// Asks for one word more than the list holds, so even an empty list allocates 4 bytes; that last
// word is left unwritten. The block is not freed here, and the tests let it live on.
uint32_t Words(std::initializer_list<uint32_t> words) {
  const uint32_t at = kernel::AllocatePool(uint32_t(words.size() * 4) + 4, 16);
  uint32_t i = 0;
  for (uint32_t w : words) WriteGuest32(at + 4 * i++, w);
  return at;
}

// A 24-byte resource header with the Common word and data.
uint32_t Header(uint32_t common, uint32_t data = 0, uint32_t parent = 0) {
  // Cleared first, because the words not set here, such as the format word at offset 12, would
  // otherwise keep whatever the pool block held. A parent of 0 means the resource belongs to no
  // other.
  const uint32_t h = kernel::AllocatePool(24, 16);
  std::memset(kernel::GuestBase + h, 0, 24);
  WriteGuest32(h, common);
  WriteGuest32(h + 4, data);
  WriteGuest32(h + 20, parent);
  return h;
}
// The internal reference count is bits 19 to 22 of the Common word, 0 to 15. 0x00040001 has only
// bit 18 above the low word and gives 0; one reference adds 0x80000, and 0x000C0001 gives 1.
uint32_t Internal(uint32_t h) { return (ReadGuest32(h) >> 19) & 0xF; }

// Separate suite names only: SetUpTestSuite returns early once the device exists, so all three
// work on the same device and the same CurrentDrawState. What a test leaves bound or set is still
// there for the next one.
class D3DShaders : public D3DDevice {};
class D3DStates : public D3DDevice {};
class D3DResources : public D3DDevice {};

// Follows one shader through its life: created from tokens and a program, its function read back,
// bound, then deleted while bound.
TEST_F(D3DShaders, VertexShadersFromDeclarationsAndPrograms) {
  // A declaration without its end token is read up to 1,024 tokens.
  const uint32_t tokens = kernel::AllocatePool(4 * 1100, 16);
  // None of the 1,100 tokens is the end token 0xFFFFFFFF, so only the limit can stop the reader.
  for (uint32_t i = 0; i < 1100; ++i) WriteGuest32(tokens + 4 * i, 0x20000000);
  // The first word holds the instruction count, 3, above the program type, 0x2078. Each
  // instruction is four words, which makes the 12 that programWords must hold.
  const uint32_t program = Words({0x00032078, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  const uint32_t out = kernel::AllocatePool(4, 16);
  EXPECT_EQ(Call(sub_FFFF0014, {tokens, program, out, 0}).popped, 20u);
  const uint32_t handle = ReadGuest32(out);
  // Bit 0 tells a shader handle from an FVF code such as 0x142, which has it clear. The assertion
  // stops the test before the lookup below could fail on a bad handle.
  ASSERT_EQ(handle & 1, 1u);
  const auto& shader = gpu::VertexShaders.at(handle);
  EXPECT_EQ(shader->declarationTokens.size(), 1024u);
  EXPECT_EQ(shader->programWords.size(), 12u);
  EXPECT_EQ(shader->programType, 0x2078u);

  // The function: a size query, a buffer too small, one large enough.
  const uint32_t size = kernel::AllocatePool(4, 16), buffer = kernel::AllocatePool(64, 16);
  WriteGuest32(size, 0);
  // A null buffer asks only for the size: the header word and 12 program words, 13 * 4 = 52 bytes.
  EXPECT_EQ(Call(sub_FFFF0022, {handle, 0, size}).eax, 0u);
  EXPECT_EQ(ReadGuest32(size), 52u);
  WriteGuest32(size, 8);
  // The call that fails for lack of room still writes the needed size, so the next call can pass
  // the same size word, now 52, without setting it again.
  EXPECT_EQ(Call(sub_FFFF0022, {handle, buffer, size}).eax, 0x88760867u);
  EXPECT_EQ(ReadGuest32(size), 52u);
  const Result full = Call(sub_FFFF0022, {handle, buffer, size});
  EXPECT_EQ(full.eax, 0u);
  EXPECT_EQ(full.popped, 16u);
  EXPECT_EQ(ReadGuest32(buffer), 0x00032078u);
  // Offset 48 is the thirteenth and last word, so the whole function was copied, header included.
  EXPECT_EQ(ReadGuest32(buffer + 48), 12u);

  // An FVF code binds no shader; the handle binds this one.
  Call(sub_004B6C50, {0x142});
  EXPECT_FALSE(gpu::CurrentDrawState.vertexShader);
  EXPECT_EQ(gpu::CurrentDrawState.vertexShaderHandle, 0x142u);
  Call(sub_004B6C50, {handle});
  EXPECT_EQ(gpu::CurrentDrawState.vertexShader, shader);
  // Deleting it leaves the bound reference alive.
  EXPECT_EQ(Call(sub_FFFF0016, {handle}).popped, 8u);
  // The map has dropped its entry by now, so the checks below go through the draw state's own
  // shared pointer and not through the reference taken from the map.
  EXPECT_EQ(gpu::VertexShaders.count(handle), 0u);
  ASSERT_TRUE(gpu::CurrentDrawState.vertexShader);
  EXPECT_EQ(gpu::CurrentDrawState.vertexShader->programWords.size(), 12u);
}

TEST_F(D3DShaders, ProgramSlotsLoadAndSelect) {
  // Three instructions into slot 135: only one fits.
  const uint32_t program = Words({0x00032078, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  // Read before the load, since the counter must rise by exactly one for a load, however many
  // instructions it stores.
  const uint32_t generation = gpu::ProgramSlotGeneration;
  EXPECT_EQ(Call(sub_FFFF0027, {program, 135}).popped, 12u);
  EXPECT_EQ(gpu::ProgramSlotGeneration, generation + 1);
  // Slot 135 is the last one. It takes the first instruction, words 1 to 4, and the other two have
  // nowhere to go.
  EXPECT_EQ(gpu::ProgramSlots[135][3], 4u);
  // Two instructions at slot 20, the second marked last.
  const uint32_t last = Words({0x00022078, 1, 2, 3, 0, 5, 6, 7, 1});
  Call(sub_FFFF0027, {last, 20});
  const uint32_t out = kernel::AllocatePool(4, 16);
  // Stream 0, then one element of type 0x32 for register 0, which takes 12 bytes, then the end
  // token.
  const uint32_t declaration = Words({0x20000000, 0x40320000, 0xFFFFFFFF});
  // Created with a program address of 0, so the handle brings only the declaration and the
  // instructions have to come from the slots.
  Call(sub_FFFF0014, {declaration, 0, out, 0});
  const uint32_t handle = ReadGuest32(out);
  // The handle goes in eax and the slot in ebx; with nothing on the stack only the return address
  // is popped.
  EXPECT_EQ(CallWith(sub_004B6940, {}, {handle, 0, 0, 20}).popped, 4u);
  const auto first = gpu::CurrentDrawState.vertexShader;
  ASSERT_TRUE(first);
  EXPECT_EQ(first->programWords.size(), 8u);
  EXPECT_EQ(first->programType, 0x2078u);
  EXPECT_EQ(first->elements[0].type, 0x32u);
  EXPECT_EQ(first->streamStrides[0], 12u);
  EXPECT_EQ(gpu::CurrentDrawState.vertexShaderHandle, handle);
  CallWith(sub_004B6940, {}, {handle, 0, 0, 20});
  EXPECT_EQ(gpu::CurrentDrawState.vertexShader, first) << "the same slot program twice: the same object";
  // Handle 0 without a bound program shader does nothing.
  Call(sub_004B6C50, {0x142});
  // With an FVF code bound there is no declaration to join to the slot's program, so the binding
  // has to stay empty.
  CallWith(sub_004B6940, {}, {0, 0, 0, 20});
  EXPECT_FALSE(gpu::CurrentDrawState.vertexShader);
}

TEST_F(D3DShaders, VertexConstantsStopAtRegister191) {
  const uint32_t data = kernel::AllocatePool(128, 16);
  for (uint32_t i = 0; i < 32; ++i) WriteGuest32(data + 4 * i, Bits(float(i + 1)));
  // The reference matters: it keeps the array type, so sizeof c below is the size of the whole
  // constant array and not of a pointer.
  auto& c = gpu::CurrentDrawState.constants;
  std::memset(c, 0, sizeof c);
  // The count on the stack is in words, four to a register, while ecx holds the first register and
  // edx the data. Three words do not fill a register.
  EXPECT_EQ(CallWith(sub_FFFF0054, {3}, {0, 10, data}).popped, 8u);
  EXPECT_EQ(c[10][0], 0.0f) << "a count of 3 writes nothing";
  // Eight words from register 190 fill 190 and 191, the last two, so the eighth value ends up in
  // c[191][3].
  CallWith(sub_FFFF0054, {8}, {0, 190, data});
  EXPECT_EQ(c[190][0], 1.0f);
  EXPECT_EQ(c[191][3], 8.0f);
  // Four registers from 4 on take the first 16 values, so c[7][3] is the sixteenth.
  EXPECT_EQ(CallWith(sub_FFFF0053, {}, {0, 4, data}).popped, 4u);
  EXPECT_EQ(c[7][3], 16.0f);
  // Register 192 is one past the end. The call after it writes the first four values to register
  // 0, where c[0][1] is 2.
  CallWith(sub_FFFF0052, {}, {0, 192, data});
  CallWith(sub_FFFF0052, {}, {0, 0, data});
  EXPECT_EQ(c[0][1], 2.0f);
}

TEST_F(D3DShaders, PixelShadersWriteTheCombinerRegisters) {
  const uint32_t definition = kernel::AllocatePool(240, 16);
  // Each word carries its own index, so a register's value tells which word of the definition it
  // came from.
  for (uint32_t i = 0; i < 60; ++i) WriteGuest32(definition + 4 * i, 0x1000 + i);
  const uint32_t out = kernel::AllocatePool(4, 16);
  EXPECT_EQ(Call(sub_FFFF0013, {definition, out}).popped, 12u);
  const uint32_t handle = ReadGuest32(out);
  ASSERT_NE(handle, 0u);
  EXPECT_EQ(CallWith(sub_004BF920, {}, {handle}).popped, 4u);
  const gpu::DrawState& s = gpu::CurrentDrawState;
  EXPECT_EQ(s.pixelShader->handle, handle);
  // Pairs a register method with the definition word it must receive. Several rows are the ends of
  // a run: words 0 to 7 go to 0x260 to 0x27C. The register array is indexed by method / 4.
  struct Case {
    uint32_t method, word;
  } cases[] = {{0x260, 0}, {0x27C, 7}, {0x288, 8}, {0x28C, 9}, {0xA60, 10}, {0xA80, 18}, {0xAA0, 26}, {0xAC0, 34},
               {0x17F8, 42}, {0x1E20, 43}, {0x1E24, 44}, {0x1E40, 45}, {0x1E60, 53}, {0x1E74, 55}, {0x1E78, 56}};
  for (const Case& c : cases) EXPECT_EQ(s.kelvin[c.method / 4], 0x1000 + c.word) << std::hex << c.method;
  // Word 54 has no row above because it goes to render state 136, both in the record and in the
  // guest's array.
  EXPECT_EQ(s.renderStates[136], 0x1000u + 54);
  EXPECT_EQ(ReadGuest32(kRenderStates + 4 * 136), 0x1000u + 54);

  // A game-made shader: its record points at its definition; a changed
  // definition makes a new object.
  const uint32_t record = Words({0, 0, definition});
  CallWith(sub_004BF920, {}, {record});
  // This copy keeps the object alive while the definition changes, so a new object cannot turn up
  // at the old address and pass for the same one.
  const auto made = s.pixelShader;
  ASSERT_TRUE(made);
  EXPECT_EQ(made->handle, record);
  CallWith(sub_004BF920, {}, {record});
  EXPECT_EQ(s.pixelShader, made);
  // Offset 136 is word 34, the one that goes to method 0xAC0, so the new value can be looked for
  // there.
  WriteGuest32(definition + 136, 0x5555);
  CallWith(sub_004BF920, {}, {record});
  EXPECT_NE(s.pixelShader, made);
  EXPECT_EQ(s.kelvin[0xAC0 / 4], 0x5555u);
  CallWith(sub_004BF920, {}, {0});
  EXPECT_FALSE(s.pixelShader);

  // Pixel constants: at most up to register 15.
  const uint32_t data = kernel::AllocatePool(64, 16);
  for (uint32_t i = 0; i < 16; ++i) WriteGuest32(data + 4 * i, Bits(0.5f));
  // Four registers from 14 on would reach 17; only 14 and 15 exist, and the rest of the data is
  // left out.
  EXPECT_EQ(Call(sub_FFFF0031, {14, data, 4}).popped, 16u);
  EXPECT_EQ(s.pixelConstants[15][3], 0.5f);
}

TEST_F(D3DStates, RenderStatesGoToTheRecordAndTheGuestArray) {
  // A state below the directly stored ones is written through this table: with the entry at 0x354
  // the value goes to kelvin[0x354 / 4] and the guest's array, while renderStates[20] keeps the 0
  // set here.
  WriteGuest32(kStateMethods + 4 * 20, 0x354);
  gpu::CurrentDrawState.renderStates[20] = 0;
  EXPECT_EQ(Call(sub_FFFF0032, {20, 0x203}).popped, 12u);
  EXPECT_EQ(gpu::CurrentDrawState.kelvin[0x354 / 4], 0x203u);
  EXPECT_EQ(gpu::CurrentDrawState.renderStates[20], 0u);
  EXPECT_EQ(ReadGuest32(kRenderStates + 4 * 20), 0x203u);
  Call(sub_FFFF0032, {100, 9});
  EXPECT_EQ(gpu::CurrentDrawState.renderStates[100], 9u);
  // State 166 is one past the last, so the whole array of states is compared with a copy taken
  // before the call.
  const gpu::DrawState before = gpu::CurrentDrawState;
  Call(sub_FFFF0032, {166, 1});
  EXPECT_EQ(std::memcmp(&before.renderStates, &gpu::CurrentDrawState.renderStates, sizeof before.renderStates), 0);
  // The method is in ecx and the value in edx. The low two bits of the method are dropped: 0x1E27
  // writes the register of 0x1E24.
  EXPECT_EQ(CallWith(sub_004B7960, {}, {0, 0x1E27, 0x77}).popped, 4u);
  EXPECT_EQ(gpu::CurrentDrawState.kelvin[0x1E24 / 4], 0x77u);

  struct Case {
    Override function;
    uint32_t k;
  } setters[] = {
      {sub_004B7930, 136}, {sub_FFFF0046, 137}, {sub_004B7000, 138}, {sub_FFFF0036, 139}, {sub_FFFF0033, 140},
      {sub_FFFF0045, 141}, {sub_FFFF003D, 142}, {sub_004B7180, 143}, {sub_004B7220, 144}, {sub_004B72D0, 145},
      {sub_FFFF0037, 146}, {sub_004B7060, 147}, {sub_FFFF0044, 148}, {sub_FFFF0038, 150}, {sub_FFFF0035, 151},
      {sub_FFFF0039, 152}, {sub_FFFF003A, 153}, {sub_FFFF003B, 154}, {sub_FFFF003C, 155}, {sub_FFFF0042, 156},
      {sub_004B73B0, 157}, {sub_FFFF0041, 158}, {sub_004B7420, 159}, {sub_FFFF0047, 160}, {sub_FFFF003E, 161},
      {sub_FFFF0043, 162}, {sub_FFFF003F, 163}, {sub_FFFF0040, 164}, {sub_FFFF0034, 165},
  };
  for (const Case& c : setters) {
    // The value contains the state's number, 0xAB88 for state 136, so a setter that stored to
    // another setter's state would leave a value that does not match.
    EXPECT_EQ(Call(c.function, {0xAB00 + c.k}).popped, 8u) << c.k;
    EXPECT_EQ(gpu::CurrentDrawState.renderStates[c.k], 0xAB00 + c.k);
    EXPECT_EQ(ReadGuest32(kRenderStates + 4 * c.k), 0xAB00 + c.k);
  }
}

TEST_F(D3DStates, TextureStageStates) {
  auto& stages = gpu::CurrentDrawState.stageStates;
  // The stage wraps to 0 to 3, so stage 5 is stage 1 in the record and, 128 bytes in, in the
  // guest's array.
  EXPECT_EQ(Call(sub_FFFF004C, {5, 1, 0x44}).popped, 16u);
  EXPECT_EQ(stages[1][1], 0x44u) << "stage 5 & 3";
  EXPECT_EQ(ReadGuest32(kStageStates + 128 + 4), 0x44u);
  // In the guest's flat array state 32 of stage 0 would be at 4 * 32 = 128, which is state 0 of
  // stage 1.
  Call(sub_FFFF004C, {0, 32, 1});  // no state 32
  // The value is on the stack and the stage, 2, in esi, the fifth register of the list.
  EXPECT_EQ(CallWith(sub_004B7990, {0x10002}, {0, 0, 0, 0, 2}).popped, 8u);
  EXPECT_EQ(stages[2][28], 0x10002u);
  EXPECT_EQ(ReadGuest32(kStageStates + 256 + 4 * 28), 0x10002u);
  Call(sub_FFFF004E, {3, 22, 0x3F800000});
  Call(sub_FFFF004E, {3, 28, 7});  // not a bump-environment state
  EXPECT_EQ(stages[3][22], 0x3F800000u);
  EXPECT_NE(stages[3][28], 7u);
  // The border colour is state 29 and the colour key state 30 of the stage; the checks below read
  // them from the record.
  EXPECT_EQ(Call(sub_FFFF004D, {0, 0xFF00FF00}).popped, 12u);
  EXPECT_EQ(Call(sub_FFFF004F, {0, 0x00FF00FF}).popped, 12u);
  EXPECT_EQ(stages[0][29], 0xFF00FF00u);
  EXPECT_EQ(stages[0][30], 0x00FF00FFu);
}

TEST_F(D3DStates, TransformsMaterialAndLights) {
  // One block of 26 floats, each equal to its index, serves as a matrix (16 floats), a material
  // (17) and a light (26 floats, 104 bytes).
  const uint32_t matrix = kernel::AllocatePool(104, 16);
  for (uint32_t i = 0; i < 26; ++i) WriteGuest32(matrix + 4 * i, Bits(float(i)));
  // The game's transform number and its place in the record: 0 and 1 go to 2 and 3, 2 to 5 go to
  // 16 to 19, and 6 to 9 go to 256 to 259.
  struct Case {
    uint32_t number, index;
  } cases[] = {{0, 2}, {1, 3}, {2, 16}, {5, 19}, {6, 256}, {9, 259}};
  for (const Case& c : cases) {
    // Cleared so that a matrix left by an earlier call cannot pass for this one.
    std::memset(gpu::CurrentDrawState.transforms[c.index], 0, 64);
    EXPECT_EQ(CallWith(sub_004B4D40, {}, {c.number, 0, matrix}).popped, 4u);
    EXPECT_EQ(gpu::CurrentDrawState.transforms[c.index][15], 15.0f) << c.number;
    // The guest's copy is packed by the game's number, 64 bytes each, not by the record's index;
    // offset 60 is the last element.
    EXPECT_EQ(Float(0x004C4560 + 64 * c.number + 60), 15.0f);
  }
  const gpu::DrawState before = gpu::CurrentDrawState;
  // Transform 10 is one past the last number and must leave the whole array as it was.
  CallWith(sub_004B4D40, {}, {10, 0, matrix});
  EXPECT_EQ(std::memcmp(before.transforms, gpu::CurrentDrawState.transforms, sizeof before.transforms), 0);

  EXPECT_EQ(Call(sub_FFFF002F, {matrix}).popped, 8u);
  EXPECT_EQ(gpu::CurrentDrawState.material[3][3], 15.0f);
  // The power follows the four colours: float 16 of the block.
  EXPECT_EQ(gpu::CurrentDrawState.materialPower, 16.0f);
  // The light setters run the game's own function after their store.
  const Result light = Call(sub_FFFF002E, {7, matrix});
  // The game's own function behind the override answers with its address here, which shows that it
  // ran.
  EXPECT_EQ(light.eax, 0xFFFF002Eu);
  float power;
  // A light is kept as raw bytes, so its float is copied out. Offset 100 is float 25, the last of
  // the 104 bytes.
  std::memcpy(&power, &gpu::CurrentDrawState.lights[7][100], 4);
  EXPECT_EQ(power, 25.0f);
  EXPECT_EQ(Call(sub_FFFF0025, {3, 1}).eax, 0xFFFF0025u);
  Call(sub_FFFF0025, {9, 1});
  // Light 3 is bit 3 of the mask. It must still be on after the call for light 9.
  EXPECT_EQ(gpu::CurrentDrawState.lightEnableMask & 0x8, 0x8u);
  Call(sub_FFFF0025, {3, 0});
  EXPECT_EQ(gpu::CurrentDrawState.lightEnableMask & 0x8, 0u);
}

TEST_F(D3DStates, ViewportScissorsAndScreenOffset) {
  gpu::DrawState& s = gpu::CurrentDrawState;
  const uint32_t rects = kernel::AllocatePool(16 * 12, 16);
  for (uint32_t i = 0; i < 48; ++i) WriteGuest32(rects + 4 * i, i);
  EXPECT_EQ(Call(sub_004B5480, {12, 0, rects}).popped, 16u);
  // Twelve rectangles are passed and eight kept. The words count up from 0, so the bottom of the
  // last one kept is word 7 * 4 + 3 = 31.
  EXPECT_EQ(s.scissorCount, 8u);
  EXPECT_EQ(s.scissors[7].bottom, 31);
  const uint32_t viewport = Words({10, 20, 300, 200, Bits(0.0f), Bits(0.5f)});
  EXPECT_EQ(Call(sub_004B4E50, {viewport}).popped, 8u);
  EXPECT_EQ(s.scissorCount, 0u);
  EXPECT_EQ(s.viewport.width, 300u);
  // c[58] holds half the viewport's size, 300 / 2 = 150, and c[59] its centre: 20 + 200 / 2 = 120
  // for y, and 10 + 150 = 160 for x, as checked further down.
  EXPECT_EQ(s.constants[58][0], 150.0f);
  EXPECT_EQ(s.constants[59][1], 120.0f);
  EXPECT_EQ(ReadGuest32(device::Address + device::Viewport + 4), 20u);
  // Viewport 0 keeps the viewport but clears the scissors and rewrites c[58], c[59].
  Call(sub_004B5480, {1, 0, rects});
  // Zeroed so that the values checked after the call can only come from its rewrite.
  s.constants[58][0] = s.constants[59][0] = 0;
  Call(sub_004B4E50, {0});
  EXPECT_EQ(s.scissorCount, 0u);
  EXPECT_EQ(s.viewport.x, 10u);
  EXPECT_EQ(s.constants[58][0], 150.0f);
  EXPECT_EQ(s.constants[59][0], 160.0f);
  EXPECT_EQ(Call(sub_FFFF0049, {Bits(0.5f), Bits(0.25f)}).popped, 12u);
  // The offset is added to the centre at once, without another viewport call: 160 + 0.5.
  EXPECT_EQ(s.constants[59][0], 160.5f);
  // With the shader constant mode's bit 4 the game keeps c[58] and c[59].
  CallWith(sub_004B6A00, {}, {0x10});
  s.constants[58][0] = -1;
  Call(sub_004B4E50, {viewport});
  EXPECT_EQ(s.constants[58][0], -1.0f);
  // Leaving the mode rewrites the constants by itself: the -1 becomes 150 with no new viewport
  // call.
  CallWith(sub_004B6A00, {}, {0});
  EXPECT_EQ(s.constants[58][0], 150.0f);
  // The device is shared, so the offset goes back to zero before other tests read c[59].
  Call(sub_FFFF0049, {0, 0});
}

// The wrapper sends only the state blocks its writers mark. Each setter here
// changes the record, then a draw must show the render thread the game's
// record byte for byte (registers and every compared region): a write left
// unmarked would stay behind. The unmarked-write check is off, as in the
// program, so that it cannot send the missed block itself.
TEST_F(D3DStates, EveryWriterReachesTheRenderThread) {
  ASSERT_EQ(gpu::StateTracking, 1) << "device creation turns tracking on";
  // Off for this test only; SetUp turns it on again before the next one.
  gpu::StateWriteCheck = 0;
  // Static so that the lambda below can fill it without a capture.
  static gpu::DrawState seen;
  // Empties the queue first, so no draw from before is still under way when the inspector is put
  // in place.
  Flush();
  g_inner->inspect = [](const gpu::DrawState& state) { seen = state; };
  const uint32_t matrix = kernel::AllocatePool(104, 16);
  // The added half makes these values differ from those the transform test leaves in the shared
  // state, so the setters below really change it.
  for (uint32_t i = 0; i < 26; ++i) WriteGuest32(matrix + 4 * i, Bits(float(i) + 0.5f));
  const uint32_t rects = Words({1, 2, 3, 4, 5, 6, 7, 8});
  const uint32_t viewport = Words({8, 16, 320, 240, Bits(0.25f), Bits(0.75f)});
  const uint32_t definition = kernel::AllocatePool(240, 16);
  for (uint32_t i = 0; i < 60; ++i) WriteGuest32(definition + 4 * i, 0x2000 + i);
  const uint32_t out = kernel::AllocatePool(4, 16);
  Call(sub_FFFF0013, {definition, out});
  const uint32_t pixelShader = ReadGuest32(out);
  const uint32_t indices = Header(0x00010001, 0x00300000);
  // One setter call with its stack arguments and registers. A new row needs values that differ
  // from the state at its turn, or the "changed nothing" check fails.
  struct Writer {
    const char* name;
    Override function;
    std::initializer_list<uint32_t> args;
    Registers registers;
  } writers[] = {
      {"render state", sub_FFFF0032, {100, 0x77}, {}},
      {"one-value render state", sub_004B7930, {0x1234}, {}},
      {"render state through its method", sub_FFFF0032, {20, 0x204}, {}},
      {"stage state", sub_FFFF004C, {1, 1, 0x45}, {}},
      {"bump environment", sub_FFFF004E, {3, 23, 0x40000000}, {}},
      {"border colour", sub_FFFF004D, {2, 0xFF00FF00}, {}},
      {"view transform", sub_004B4D40, {}, {0, 0, matrix}},
      {"texture transform", sub_004B4D40, {}, {2, 0, matrix}},
      {"world transform", sub_004B4D40, {}, {6, 0, matrix}},
      {"material", sub_FFFF002F, {matrix}, {}},
      {"light", sub_FFFF002E, {5, matrix}, {}},
      {"light enable", sub_FFFF0025, {5, 1}, {}},
      {"viewport", sub_004B4E50, {viewport}, {}},
      {"scissors", sub_004B5480, {2, 0, rects}, {}},
      {"screen offset", sub_FFFF0049, {Bits(0.5f), Bits(0.25f)}, {}},
      {"vertex constants", sub_FFFF0054, {12}, {0, 10, matrix}},
      {"one vertex constant", sub_FFFF0052, {}, {0, 40, matrix}},
      {"fixed-function vertex shader", sub_004B6C50, {0x152}, {}},
      {"pixel shader", sub_004BF920, {}, {pixelShader}},
      {"pixel constants", sub_FFFF0031, {12, matrix, 3}, {}},
      {"indices", sub_FFFF002D, {indices, 7}, {}},
      {"render target", sub_004B4A80, {0, 0}, {}},
  };
  const gpu::Threaded::Region* regions = gpu::Threaded::StateRegions();
  // Equality as the wrapper sees it: the register array and the eight regions it compares. Bytes
  // outside them are not looked at.
  auto same = [&](const gpu::DrawState& a, const gpu::DrawState& b) {
    const uint8_t* x = reinterpret_cast<const uint8_t*>(&a);
    const uint8_t* y = reinterpret_cast<const uint8_t*>(&b);
    bool equal = std::memcmp(a.kelvin, b.kelvin, sizeof a.kelvin) == 0;
    // The count must match the number of regions StateRegions returns.
    for (int r = 0; r < 8; ++r)
      equal = equal && std::memcmp(x + regions[r].offset, y + regions[r].offset, regions[r].size) == 0;
    return equal;
  };
  // The row that sets render state 20 goes through this entry to the registers.
  WriteGuest32(kStateMethods + 4 * 20, 0x354);
  for (const Writer& w : writers) {
    const gpu::DrawState before = gpu::CurrentDrawState;
    CallWith(w.function, w.args, w.registers);
    // Without a change in the compared bytes, the comparison after the draw would pass even if
    // nothing had been sent.
    EXPECT_FALSE(same(before, gpu::CurrentDrawState)) << w.name << " changed nothing";
    // The draw itself does not matter: it makes the wrapper pass the marked blocks on. The flush
    // then waits until the inspector has copied what the renderer saw.
    gpu::CurrentBackend->Draw(gpu::CurrentDrawState, 4, 0, 3, nullptr);
    Flush();
    EXPECT_TRUE(same(seen, gpu::CurrentDrawState)) << w.name << " did not reach the render thread";
  }
  g_inner->inspect = nullptr;
}

TEST_F(D3DResources, BindingsKeepTheInternalReferences) {
  const uint32_t a = Header(0x00040001), b = Header(0x00040001);
  const uint32_t dirty = device::Address + 0x24B0;
  // Cleared so that the value checked below comes from this one binding.
  WriteGuest32(dirty, 0);
  EXPECT_EQ(CallWith(sub_004B5070, {a}, {1}).popped, 8u);
  EXPECT_EQ(Internal(a), 1u);
  EXPECT_EQ(ReadGuest32(dirty), 0x4800u);
  CallWith(sub_004B5070, {a}, {1});
  EXPECT_EQ(Internal(a), 1u) << "the same texture again: no change";
  // Stage 5 wraps to stage 1, so b takes the place of a, and a's reference is given back.
  CallWith(sub_004B5070, {b}, {5});
  EXPECT_EQ(Internal(a), 0u) << "released by the game's function";
  EXPECT_EQ(Internal(b), 1u);
  EXPECT_EQ(gpu::CurrentDrawState.textures[1], b);
  EXPECT_EQ(CallWith(sub_004B6190, {}, {0, b}).eax, 1u) << "bound: busy without asking the renderer";
  EXPECT_EQ(CallWith(sub_004B6190, {}, {0, a}).eax, 0u);
  CallWith(sub_004B5070, {0}, {1});
  EXPECT_EQ(Internal(b), 0u);

  // A surface of a texture without internal references gives the parent one.
  const uint32_t parent = Header(0x00040001), child = Header(0x00050001, 0, parent);
  EXPECT_EQ(Call(sub_FFFF0030, {2, child}).popped, 12u);
  EXPECT_EQ(Internal(child), 1u);
  EXPECT_EQ(Internal(parent), 1u);
  EXPECT_EQ(gpu::CurrentDrawState.palettes[2], child);
  Call(sub_FFFF0030, {2, 0});

  // Streams and indices: the game's stream table and index-data word.
  const uint32_t vb = Header(0x00000001), ib = Header(0x00010001, 0x1230);
  // Stream 17 wraps to stream 1, whose table entry starts 12 bytes in: the stride first, the
  // header 8 bytes further.
  EXPECT_EQ(Call(sub_FFFF004B, {17, vb, 24}).popped, 16u);
  EXPECT_EQ(ReadGuest32(kStreamTable + 12), 24u);
  EXPECT_EQ(ReadGuest32(kStreamTable + 12 + 8), vb);
  EXPECT_EQ(Internal(vb), 1u);
  EXPECT_EQ(gpu::CurrentDrawState.streams[1].stride, 24u);
  EXPECT_EQ(Call(sub_FFFF002D, {ib, 7}).popped, 12u);
  // The index-data word holds the buffer's data address, not its header; the second argument, 7,
  // goes to the device block.
  EXPECT_EQ(ReadGuest32(kIndexData), 0x1230u);
  EXPECT_EQ(ReadGuest32(device::Address + 0x1C), 7u);
  EXPECT_EQ(gpu::CurrentDrawState.indices.data, 0x1230u);
  // Unbinding both must return the counts to 0 and clear the index-data word, and it leaves
  // nothing of this test bound.
  Call(sub_FFFF004B, {1, 0, 0});
  Call(sub_FFFF002D, {0, 0});
  EXPECT_EQ(Internal(vb), 0u);
  EXPECT_EQ(Internal(ib), 0u);
  EXPECT_EQ(ReadGuest32(kIndexData), 0u);
}

TEST_F(D3DResources, TargetsFencesCopiesAndReadBacks) {
  const uint32_t back = gpu::SwapChain.headers[1];
  const uint32_t depth16 = Header(0x00050001);
  // Bits 8 to 15 of the format word hold the format, here 0x30, a 16-bit depth format; it is what
  // makes the depth scale in c[58] 65535.
  WriteGuest32(depth16 + 12, (0x30 << 8) | 0x10021);
  // A colour target of 0 leaves the back buffer as the target, and the viewport is set to the
  // target's full size.
  EXPECT_EQ(Call(sub_004B4A80, {0, depth16}).popped, 12u);
  EXPECT_EQ(gpu::CurrentDrawState.viewport.width, 640u);
  EXPECT_EQ(gpu::CurrentDrawState.target.header, back);
  EXPECT_EQ(gpu::CurrentDrawState.constants[58][2], 65535.0f) << "a 16-bit depth surface";
  // Going back to the swap chain's depth surface releases the reference on depth16.
  Call(sub_004B4A80, {0, gpu::SwapChain.depth});
  EXPECT_EQ(Internal(depth16), 0u);

  const Result fence = Call(sub_FFFF0023, {});
  EXPECT_NE(fence.eax, 0u);
  const Result stored = Call(sub_004B5A90, {0});
  // Nothing promises a new number for the second fence, only that it does not go backwards.
  EXPECT_GE(stored.eax, fence.eax);
  EXPECT_EQ(ReadGuest32(device::Address + 0x2C), stored.eax);
  EXPECT_NE(ReadGuest32(device::Address + 0x30), 0u);

  // 2 x 1 supersampling and a copy scale of 0.5, 1.0 out of the back buffer.
  const gpu::SuperSampleScaleState scale = gpu::SuperSampleScale;
  gpu::SuperSampleScale = {2, 1};
  EXPECT_EQ(Call(sub_FFFFFE0B, {Bits(0.5f), Bits(1.0f)}).popped, 12u);
  const size_t before = CallCount();
  EXPECT_EQ(Call(sub_FFFF0012, {back, 0, 0, gpu::SwapChain.headers[2], 0}).popped, 24u);
  // The source is not a back buffer, so neither scale applies and the renderer must get 1.0, where
  // the copy scale alone would give 0.5.
  Call(sub_FFFF0012, {Header(0x00050001), 0, 0, back, 0});
  Call(sub_FFFFFE0B, {Bits(1.0f), Bits(1.0f)});
  gpu::SuperSampleScale = scale;
  // A drawn surface is read back; the lock with flag 0x20 asks for the
  // renderer's copy.
  gpu::CurrentBackend->Clear(gpu::CurrentDrawState, 0, nullptr, 0xF0, 0, 1.0f, 0);
  EXPECT_EQ(Call(sub_FFFF0057, {back}).popped, 8u);
  EXPECT_EQ(Call(sub_FFFF0072, {back, 0, 0, 0, 0, 0x20}).eax, 0xFFFF0072u);
  const auto calls = CallsSince(before);
  std::vector<std::string> ops;
  for (const auto& c : calls) ops.push_back(c.op);
  // The checks below index the first two calls, so a short list has to end the test here.
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0].op, "CopyRects");
  // The two scales multiply: 0.5 * 2 across and 1.0 * 1 down, both 1.0.
  EXPECT_EQ(calls[0].e, 1.0f);
  EXPECT_EQ(calls[0].f, 1.0f);
  EXPECT_EQ(calls[1].op, "CopyRects");
  EXPECT_EQ(calls[1].e, 1.0f);
  EXPECT_NE(std::find(ops.begin(), ops.end(), "ReadBack"), ops.end());
  EXPECT_NE(std::find(ops.begin(), ops.end(), "StartCopy"), ops.end());
}

TEST_F(D3DResources, AnswersAndIgnoredCalls) {
  struct Case {
    // The number of stack arguments, not their values: it picks the call below and gives the pop,
    // 4 + 4 * args.
    Override function;
    uint32_t args;
    uint32_t eax;
  } cases[] = {{sub_FFFF002A, 0, 1}, {sub_FFFF002B, 1, 0}, {sub_FFFF004A, 1, 0},
               {sub_FFFF001A, 1, 0}, {sub_FFFF001D, 0, 0}, {sub_FFFF0050, 2, 0}};
  for (const Case& c : cases) {
    const Result r = c.args == 0 ? Call(c.function, {}) : c.args == 1 ? Call(c.function, {5}) : Call(c.function, {5, 6});
    EXPECT_EQ(r.eax, c.eax);
    EXPECT_EQ(r.popped, 4 + 4 * c.args);
  }
}

// The sample title's own Direct3D library draws every way the game does.
TEST_F(D3DResources, TheSampleLibraryDrawsEveryWay) {
  const uint32_t routine = support::RegisterRoutine(GetModuleHandleW(L"Varnix.dll"), "D3dDraws");
  ASSERT_NE(routine, 0u);
  // What the renderer's snapshot held at one draw, copied there and then, since the record has
  // moved on by the time the checks run.
  struct Seen {
    uint32_t texture, stream, indices, handle, programWords, renderState150, stage1;
    bool pixelShader;
  };
  std::vector<Seen> seen;
  g_inner->inspect = [&](const gpu::DrawState& s) {
    seen.push_back({s.textures[0], s.streams[0].stride, s.indices.header, s.vertexShaderHandle,
                    s.vertexShader ? uint32_t(s.vertexShader->programWords.size()) : 0u, s.renderStates[150],
                    s.stageStates[1][28], bool(s.pixelShader)});
  };
  const size_t before = CallCount();
  // Starts at a value that fails the check, so a routine that never returned its count cannot pass
  // for one that returned 0.
  uint32_t left = ~0u;
  support::OnKernelThread("sample draws", [&](X86Context& ctx) { left = x86_call(ctx, routine, nullptr, 0); });
  // Flushes before returning, so seen is complete and the inspector can be removed. It has to go
  // before this function ends, since it refers to a local.
  const auto calls = CallsSince(before);
  g_inner->inspect = nullptr;
  EXPECT_EQ(left, 0u) << "every internal reference released";
  std::vector<gpu::test::Call> draws;
  for (const auto& c : calls)
    if (c.op == "Draw") draws.push_back(c);
  // {primitive, start, count, indexed} of each draw in order.
  const uint32_t expected[][4] = {{5, 3, 3, 0}, {5, 0, 6, 1}, {5, 0, 3, 0}, {5, 0, 3, 1},
                                  {6, 0, 4, 0}, {5, 0, 6, 0}, {5, 0, 6, 0}, {5, 0, 6, 0}};
  ASSERT_EQ(draws.size(), std::size(expected));
  // One snapshot for each draw is what lets the loop use the same index for both lists.
  ASSERT_EQ(seen.size(), std::size(expected));
  for (size_t i = 0; i < draws.size(); ++i) {
    EXPECT_EQ(draws[i].a, expected[i][0]) << i;
    EXPECT_EQ(draws[i].b, expected[i][1]) << i;
    EXPECT_EQ(draws[i].c, expected[i][2]) << i;
    EXPECT_EQ(draws[i].d, expected[i][3]) << i;
    EXPECT_NE(seen[i].texture, 0u) << i;
    // Draw 4, the one of primitive 6, is the immediate-mode draw: two attributes of 16 bytes give
    // 32.
    EXPECT_EQ(seen[i].stream, i == 4 ? 32u : 16u) << i << ": immediate mode packs two attributes";
    EXPECT_TRUE(seen[i].pixelShader) << i;
    EXPECT_EQ(seen[i].renderState150, 7u) << i;
    EXPECT_EQ(seen[i].stage1, 0x10001u) << i;
    // Bit 0 set means a shader handle was bound, not an FVF code.
    EXPECT_NE(seen[i].handle & 1, 0u) << i;
  }
  EXPECT_EQ(seen[0].programWords, 8u) << "the program selected from the slots";
  EXPECT_NE(seen[0].indices, 0u);
  EXPECT_EQ(seen[4].programWords, 8u) << "immediate mode keeps the bound program";
  // Six 16-bit indices are 12 bytes, and byte 10 is the low half of the last index, 5.
  ASSERT_EQ(draws[1].data.size(), 12u);
  EXPECT_EQ(draws[1].data[10], 5);
  EXPECT_EQ(gpu::CurrentDrawState.kelvin[0xA60 / 4], 0x80808080u) << "the pushed block's register word";
}

}  // namespace
