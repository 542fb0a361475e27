// The sample title's draws, in the ways the game's Direct3D library makes
// them: render and texture-stage states, a transform, a vertex program
// loaded into the program slots and selected, a register-combiner pixel
// shader, a texture and vertex and index buffers bound by their headers, and
// then draws from the bound buffers (indexed and not), from its own memory
// (user pointer), in immediate mode, as a block pushed between BeginPush and
// EndPush, and as a recorded block run twice. At the end it unbinds, so the
// game's release function takes back every internal reference.
//
// Guest memory: the ".d3dd" section at 0x004F0000..0x004F2000 holds this
// file's block (0x004F0000) and the game's render-state to method table
// (0x004F19D8); vertex and texel data are in contiguous memory.
#include "tests/game/guest.h"

#define IMPORTED(name) extern "C" __declspec(dllimport) void name(X86Context& ctx, uint8_t* base)
IMPORTED(sub_FFFF0032);  // D3DDevice_SetRenderStateNotInline
IMPORTED(sub_004B7180);  // D3DDevice_SetRenderState143 (depth test)
IMPORTED(sub_FFFF004C);  // D3DDevice_SetTextureStageStateNotInline
IMPORTED(sub_004B7990);  // D3DDevice_SetTextureState_TexCoordIndex
IMPORTED(sub_004B4D40);  // D3DDevice_SetTransform
IMPORTED(sub_FFFF0014);  // D3DDevice_CreateVertexShader
IMPORTED(sub_FFFF0026);  // D3DDevice_LoadVertexShader
IMPORTED(sub_004B6940);  // D3DDevice_SelectVertexShader
IMPORTED(sub_FFFF0053);  // D3DDevice_SetVertexShaderConstant4
IMPORTED(sub_FFFF0013);  // D3DDevice_CreatePixelShader
IMPORTED(sub_004BF920);  // D3DDevice_SetPixelShader
IMPORTED(sub_004B5070);  // D3DDevice_SetTextureRegisterStage
IMPORTED(sub_FFFF004B);  // D3DDevice_SetStreamSource
IMPORTED(sub_FFFF002D);  // D3DDevice_SetIndices
IMPORTED(sub_FFFF0018);  // D3DDevice_DrawVertices
IMPORTED(sub_FFFF0017);  // D3DDevice_DrawIndexedVertices
IMPORTED(sub_FFFF0019);  // D3DDevice_DrawVerticesUP
IMPORTED(sub_FFFFFE0C);  // D3DDevice_DrawIndexedVerticesUP
IMPORTED(sub_FFFF000F);  // D3DDevice_Begin
IMPORTED(sub_FFFF001B);  // D3DDevice_End
IMPORTED(sub_FFFF0010);  // D3DDevice_BeginPush
IMPORTED(sub_FFFF001C);  // D3DDevice_EndPush
IMPORTED(sub_FFFFFE09);  // D3DDevice_RunPushBuffer

namespace {

enum : uint32_t {
  kDevice = 0x004C3900,
  kPut = kDevice + 0x0000,
  kBlock = 0x004F0000,
  kDeclaration = kBlock + 0x000,
  kProgram = kBlock + 0x040,
  kCombiners = kBlock + 0x080,  // 240 bytes
  kShaderOut = kBlock + 0x180,  // vertex shader handle, then pixel shader handle
  kMatrix = kBlock + 0x190,
  kConstants = kBlock + 0x1D0,
  kTexture = kBlock + 0x220,
  kVertexBuffer = kBlock + 0x240,
  kIndexBuffer = kBlock + 0x260,
  kRecordedHeader = kBlock + 0x280,
  kIndices = kBlock + 0x300,
  kUserVertices = kBlock + 0x320,
  kRecorded = kBlock + 0x500,
  kStateMethods = 0x004F19D8,
  kMmAllocateContiguousMemory = 165,
  kReturn = 0x00011FD8,
};

constexpr FunctionCaller<kReturn> Call;
constexpr KernelCaller<kReturn> Kernel;

// A call whose arguments (some) come in registers.
template <typename... A>
uint32_t CallWith(X86Context& ctx, uint8_t* base, uint32_t eax, uint32_t ebx, uint32_t ecx, uint32_t edx,
                  uint32_t esi, void (*function)(X86Context&, uint8_t*), A... args) {
  ctx.eax = eax;
  ctx.ebx = ebx;
  ctx.ecx = ecx;
  ctx.edx = edx;
  ctx.esi = esi;
  return Call(ctx, base, function, args...);
}

void WriteFloat(uint8_t* base, uint32_t address, float value) {
  uint32_t bits;
  __builtin_memcpy(&bits, &value, 4);
  Write32(base, address, bits);
}

// One method header and its words at `at`; returns the address after them.
template <uint32_t N>
uint32_t Method(uint8_t* base, uint32_t at, uint32_t method, const uint32_t (&data)[N]) {
  Write32(base, at, (N << 18) | method);
  for (uint32_t i = 0; i < N; ++i) Write32(base, at + 4 + 4 * i, data[i]);
  return at + 4 + 4 * N;
}

// A triangle list of three vertices {x, y, z, colour}, 16 bytes each.
void WriteTriangle(uint8_t* base, uint32_t at, float offset) {
  const float corners[3][2] = {{0.0f, 0.0f}, {100.0f, 0.0f}, {0.0f, 100.0f}};
  for (uint32_t v = 0; v < 3; ++v) {
    WriteFloat(base, at + 16 * v, corners[v][0] + offset);
    WriteFloat(base, at + 16 * v + 4, corners[v][1] + offset);
    WriteFloat(base, at + 16 * v + 8, 0.5f);
    Write32(base, at + 16 * v + 12, 0xFF00FF00u | v);
  }
}

void WriteHeader(uint8_t* base, uint32_t at, uint32_t common, uint32_t data, uint32_t format, uint32_t size) {
  const uint32_t words[6] = {common, data, 0, format, size, 0};
  for (uint32_t i = 0; i < 6; ++i) Write32(base, at + 4 * i, words[i]);
}

}  // namespace

// The game's release of an internal reference: resource header in esi.
SUB(004B6400) {
  const uint32_t common = Read32(base, ctx.esi);
  if (common & 0x00780000) Write32(base, ctx.esi, common - 0x80000);
  ctx.esp += 4;
}

// stdcall (): makes every kind of draw once (the recorded block twice);
// returns the internal references left on the three bound resources, 0 when
// every one was released.
extern "C" __declspec(dllexport) void D3dDraws(X86Context& ctx, uint8_t* base) {
  // The game's table from render states to NV2A methods, as far as used.
  Write32(base, kStateMethods + 4 * 20, 0x0354);  // z-enable's method here: depth function

  // Render and texture-stage states.
  Call(ctx, base, sub_FFFF0032, 20, 0x203);
  Call(ctx, base, sub_FFFF0032, 150, 7);
  Call(ctx, base, sub_004B7180, 1);
  Call(ctx, base, sub_FFFF004C, 0, 1, 4);  // stage 0 colour operation
  CallWith(ctx, base, 0, 0, 0, 0, 1, sub_004B7990, 0x10001);

  // A transform: the view is a scale by 2.
  for (uint32_t i = 0; i < 16; ++i) WriteFloat(base, kMatrix + 4 * i, i % 5 == 0 ? 2.0f : 0.0f);
  CallWith(ctx, base, 0, 0, 0, kMatrix, 0, sub_004B4D40);

  // A vertex program of two instructions with its declaration, loaded into
  // slot 10 and selected from there.
  const uint32_t declaration[] = {0x20000000, 0x40320000, 0x40400003, 0xFFFFFFFF};
  for (uint32_t i = 0; i < 4; ++i) Write32(base, kDeclaration + 4 * i, declaration[i]);
  const uint32_t program[] = {0x00022078, 0, 0x0020001B, 0x0836106C, 0x2F800FF8,
                              0, 0x0020001B, 0x0836106C, 0x2070F819};
  for (uint32_t i = 0; i < 9; ++i) Write32(base, kProgram + 4 * i, program[i]);
  Call(ctx, base, sub_FFFF0014, kDeclaration, kProgram, kShaderOut, 0);
  const uint32_t vertexShader = Read32(base, kShaderOut);
  Call(ctx, base, sub_FFFF0026, vertexShader, 10);
  CallWith(ctx, base, vertexShader, 10, 0, 0, 0, sub_004B6940);
  for (uint32_t i = 0; i < 16; ++i) WriteFloat(base, kConstants + 4 * i, float(i));
  CallWith(ctx, base, 0, 0, 4, kConstants, 0, sub_FFFF0053);

  // A register-combiner pixel shader: one stage, texture 0 times the
  // diffuse colour.
  for (uint32_t i = 0; i < 240; i += 4) Write32(base, kCombiners + i, 0);
  Write32(base, kCombiners + 136, 0x08040000);  // colour inputs of stage 0: A texture 0, B diffuse
  Write32(base, kCombiners + 180, 0x00000C00);  // colour output of stage 0: AB to r0
  Write32(base, kCombiners + 212, 0x00000001);  // one combiner stage
  Write32(base, kCombiners + 216, 0x00000001);  // stage 0 samples a 2D texture
  Call(ctx, base, sub_FFFF0013, kCombiners, kShaderOut + 4);
  CallWith(ctx, base, Read32(base, kShaderOut + 4), 0, 0, 0, 0, sub_004BF920);

  // Texels, vertices and indices in contiguous memory; the headers name
  // them by physical address.
  const uint32_t memory = Kernel(ctx, base, kMmAllocateContiguousMemory, 0x2000);
  const uint32_t texels = memory, vertices = memory + 0x1000;
  for (uint32_t i = 0; i < 16; ++i) Write32(base, texels + 4 * i, 0xFF000000u | i * 0x111111u);
  WriteTriangle(base, vertices, 0.0f);
  WriteTriangle(base, vertices + 48, 200.0f);
  WriteHeader(base, kTexture, 0x00040001, texels & 0x3FFFFFF, 0x02210621, 0);  // 4 x 4 A8R8G8B8, one level
  WriteHeader(base, kVertexBuffer, 0x00000001, vertices & 0x3FFFFFF, 0, 0);
  WriteHeader(base, kIndexBuffer, 0x00010001, 0, 0, 0);
  Write32(base, kIndices, 0x00010000);
  Write32(base, kIndices + 4, 0x00030002);
  Write32(base, kIndices + 8, 0x00050004);
  CallWith(ctx, base, 0, 0, 0, 0, 0, sub_004B5070, kTexture);  // stage 0 in eax
  Call(ctx, base, sub_FFFF004B, 0, kVertexBuffer, 16);
  Call(ctx, base, sub_FFFF002D, kIndexBuffer, 0);

  // From the bound buffers: three vertices from vertex 3, then six by index.
  Call(ctx, base, sub_FFFF0018, 5, 3, 3);
  Call(ctx, base, sub_FFFF0017, 5, 6, kIndices);
  // From the title's own memory.
  WriteTriangle(base, kUserVertices, 50.0f);
  Call(ctx, base, sub_FFFF0019, 5, 3, kUserVertices, 16);
  Call(ctx, base, sub_FFFFFE0C, 5, 3, kIndices, kUserVertices, 16);

  // Immediate mode: Begin, a colour and a position per vertex pushed as
  // attribute methods, End.
  Call(ctx, base, sub_FFFF000F, 6);
  uint32_t put = Read32(base, kPut);
  for (uint32_t v = 0; v < 4; ++v) {
    const uint32_t colour[] = {0xFF0000FFu | v << 8};
    put = Method(base, put, 0x194C, colour);  // attribute 3 as four bytes
    uint32_t position[3];
    const float xyz[3] = {float(v & 1) * 50.0f, float(v >> 1) * 50.0f, 0.25f};
    __builtin_memcpy(position, xyz, 12);
    put = Method(base, put, 0x1500, position);
  }
  Write32(base, kPut, put);
  Call(ctx, base, sub_FFFF001B);

  // A block written between BeginPush and EndPush: a register word and a
  // draw of vertices 0 to 5 from the vertex arrays.
  uint32_t at = Call(ctx, base, sub_FFFF0010, 16);
  const uint32_t begin[] = {5}, range[] = {0x05000000}, end[] = {0}, factor[] = {0x80808080u};
  at = Method(base, at, 0x0A60, factor);
  at = Method(base, at, 0x17FC, begin);
  at = Method(base, at, 0x1810, range);
  at = Method(base, at, 0x17FC, end);
  Call(ctx, base, sub_FFFF001C, at);

  // The same draw recorded once and run twice; the recording's last word is
  // not a command.
  uint32_t recorded = Method(base, kRecorded, 0x17FC, begin);
  recorded = Method(base, recorded, 0x1810, range);
  recorded = Method(base, recorded, 0x17FC, end);
  Write32(base, recorded, 0);
  WriteHeader(base, kRecordedHeader, 0x00020001, kRecorded, 0, 0);
  Write32(base, kRecordedHeader + 12, recorded + 4 - kRecorded);
  Call(ctx, base, sub_FFFFFE09, kRecordedHeader, 0);
  Call(ctx, base, sub_FFFFFE09, kRecordedHeader, 0);

  // Unbinding releases the internal references the bindings took.
  CallWith(ctx, base, 0, 0, 0, 0, 0, sub_004B5070, 0);
  Call(ctx, base, sub_FFFF004B, 0, 0, 0);
  Call(ctx, base, sub_FFFF002D, 0, 0);
  ctx.eax = ((Read32(base, kTexture) | Read32(base, kVertexBuffer) | Read32(base, kIndexBuffer)) >> 19) & 0xF;
  ctx.esp += 4;
}
