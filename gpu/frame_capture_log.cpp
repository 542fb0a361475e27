// The draw lines of a captured frame's frame.txt, with the small draws' data
// and the shaders each draw used.
#include <algorithm>
#include <cstdio>

#include "gpu/draw_state.h"
#include "gpu/frame_capture.h"
#include "gpu/pipeline_state.h"
#include "gpu/shader_keys.h"
#include "gpu/shaders/draw_constants.h"
#include "gpu/shaders/pixel_shader.h"
#include "gpu/shaders/vertex_finishing.h"
#include "gpu/texture_formats.h"
#include "gpu/vertex_input.h"

namespace gpu {
namespace {

// Draws above this count get only their line end in DumpCaptureDrawData.
constexpr uint32_t kSmallDraw = 6;
constexpr size_t kShownVertices = 4;

// Negative zero counts as zero, but a NaN does not, so constants holding one still appear in the
// dump.
bool AllZero(const float (&v)[4]) { return v[0] == 0 && v[1] == 0 && v[2] == 0 && v[3] == 0; }

}  // namespace

void LogCaptureDraw(CaptureState& capture, const DrawState& state, const CaptureDraw& draw, const StateDesc& desc,
                    const DrawConstants& constants) {
  if (!capture.file) return;
  const float* c0 = constants.pc[0];
  // Leaves the line open for the texture parts and advances the event number, which starts at 0 in
  // each capture. A draw without a pixel shader shows handle 0.
  std::fprintf(capture.file,
               "%04u draw rt %08X ds %08X prim %u count %u vs %08X ps %08X blend %u %X %X zen %u %X zwrite %u "
               "zbias %d %.2f cull %u cw %X c0 %.3f %.3f %.3f %.3f",
               capture.events++, state.target.data, draw.depthData, draw.primitive, draw.count,
               state.vertexShaderHandle, state.pixelShader ? state.pixelShader->handle : 0u, desc.blendEnable,
               desc.sourceFactor, desc.destinationFactor, desc.depthEnable, desc.depthFunction, desc.depthWrite,
               desc.constantDepthBias, double(desc.slopeScaledDepthBias), desc.cullEnable, desc.colorWriteMask,
               double(c0[0]), double(c0[1]), double(c0[2]), double(c0[3]));
}

void LogCaptureTexture(CaptureState& capture, uint32_t stage, const texturedumper::TextureDesc& desc, bool target,
                       bool bound) {
  if (!capture.file) return;
  std::fprintf(capture.file, " | t%u %08X fmt %X %ux%u%s%s", stage, desc.data, desc.format, desc.width, desc.height,
               target ? " target" : "", bound ? "" : " unbound");
}

// Must run for large draws too: its last newline ends the line that LogCaptureDraw began. For
// small draws the data goes on indented lines below it.
void DumpCaptureDrawData(CaptureState& capture, const DrawState& state, const VertexInput& input, uint32_t count,
                         const DrawConstants& constants) {
  if (!capture.file) return;
  std::FILE* f = capture.file;
  if (count <= kSmallDraw) {
    std::fputs("\n     verts", f);
    // Each used register contributes four floats: mask 0x0B has three bits set, so a vertex takes
    // 12. An empty mask gives 0 and skips the division below.
    const size_t floats = 4 * size_t(__builtin_popcount(input.usedRegisters));
    if (floats != 0) {
      // Only whole converted vertices count: 30 floats at 12 each show 2, and 60 hold 5 but show
      // 4.
      const size_t shown = std::min(kShownVertices, input.converted.size() / floats);
      for (size_t v = 0; v < shown; ++v) {
        std::fputs(" [", f);
        for (size_t i = 0; i < floats; ++i) std::fprintf(f, " %g", double(input.converted[v * floats + i]));
        std::fputs(" ]", f);
      }
    }
    // Slot 0 prints as c-96 and slot 96 as c0, so the viewport scale and offset in slots 58 and 59
    // appear as c-38 and c-37.
    for (int k = 0; k < 192; ++k) {
      const float(&c)[4] = state.constants[k];
      if (AllZero(c)) continue;
      std::fprintf(f, "\n     c%d %g %g %g %g", k - 96, double(c[0]), double(c[1]), double(c[2]), double(c[3]));
    }
    std::fputs("\n     pc", f);
    for (const float(&p)[4] : constants.pc)
      std::fprintf(f, " (%.3f %.3f %.3f %.3f)", double(p[0]), double(p[1]), double(p[2]), double(p[3]));
  }
  std::fputs("\n", f);
}

// Relies on both hashes already being stored in the vertex-shader key, since they serve as the
// seen-keys and as part of the file names.
void DumpCaptureShaders(CaptureState& capture, const DrawState& state, const VertexInput& input,
                        const VertexShaderKey& vertexKey, const PixelShaderKey& pixelKey) {
  if (!capture.file) return;
  // A shader already written is only listed again: no need to generate it.
  std::string text;
  // Must be tested before WriteHlslFile, which adds the key to the set. A known key passes empty
  // text, which is never written.
  if (!capture.shaders.count(vertexKey.vertexShaderHash)) {
    text = ApplyReversedClip(GenerateVertexShader(state, input, vertexKey));
    if (vertexKey.screenSpace) text = AddScreenEdgeOutputs(std::move(text));
  }
  WriteHlslFile(capture, "vs", vertexKey.vertexShaderHash, text);
  // Drops the vertex HLSL so that it cannot be passed on under the pixel shader's key.
  text.clear();
  if (!capture.shaders.count(vertexKey.pixelShaderHash)) text = GeneratePixelShader(pixelKey);
  WriteHlslFile(capture, "ps", vertexKey.pixelShaderHash, text);
}

// With no capture open, this returns before calling the texture callback or changing the
// vertex-shader key.
void CaptureDrawRecord(CaptureState& capture, const DrawState& state, const VertexInput& input,
                       const CaptureDraw& draw, const StateDesc& desc, const DrawConstants& constants,
                       VertexShaderKey& vertexKey, uint64_t vertexShader, uint64_t pixelShader,
                       const PixelShaderKey& pixelKey, const std::function<void()>& textures) {
  if (!capture.file) return;
  LogCaptureDraw(capture, state, draw, desc, constants);
  // Runs while the draw's line is still open, so what it writes lands between the state and the
  // newline.
  textures();
  DumpCaptureDrawData(capture, state, input, draw.count, constants);
  // Both hashes go in before DumpCaptureShaders reads them, and they remain in the caller's key
  // afterwards.
  vertexKey.vertexShaderHash = vertexShader;
  vertexKey.pixelShaderHash = pixelShader;
  DumpCaptureShaders(capture, state, input, vertexKey, pixelKey);
}

}  // namespace gpu
