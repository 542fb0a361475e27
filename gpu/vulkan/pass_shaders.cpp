/*
 * Looks up SPIR-V embedded in the program by pass text and entry name. The text pointers exported
 * here double as the keys PassSpirv expects. Its result points into static arrays, so the caller
 * frees nothing.
 */
#include "gpu/vulkan/pass_shaders.h"

#include <cstring>

#include "blit_hlsl.h"
#include "blit_psmain.h"
#include "blit_pscopy.h"
#include "blit_vs.h"
#include "depth_copy_hlsl.h"
#include "depth_copy_psmain.h"
#include "depth_copy_vs.h"
#include "clear_hlsl.h"
#include "clear_psmain.h"
#include "clear_vs.h"
#include "hdr_output_hlsl.h"
#include "hdr_output_psmain.h"
#include "hdr_output_vs.h"

namespace gpu::vulkan {

const char* const BlitPassHlsl = kBlitHlsl;
const char* const HdrOutputPassHlsl = kHdrOutputHlsl;
const char* const DepthCopyPassHlsl = kDepthCopyHlsl;
const char* const ClearPassHlsl = kClearHlsl;

Spirv PassSpirv(const char* hlsl, const char* entry) {
  struct Entry {
    const char* hlsl;
    const char* entry;
    Spirv spirv;
  };
  // sizeof counts bytes, not 32-bit words, as Spirv::bytes needs, and works only while the k_
  // names are arrays.
  static const Entry entries[] = {
      {kBlitHlsl, "vs", {k_blit_vs, sizeof(k_blit_vs)}},
      {kBlitHlsl, "psmain", {k_blit_psmain, sizeof(k_blit_psmain)}},
      {kBlitHlsl, "pscopy", {k_blit_pscopy, sizeof(k_blit_pscopy)}},
      {kHdrOutputHlsl, "vs", {k_hdr_output_vs, sizeof(k_hdr_output_vs)}},
      {kHdrOutputHlsl, "psmain", {k_hdr_output_psmain, sizeof(k_hdr_output_psmain)}},
      {kDepthCopyHlsl, "vs", {k_depth_copy_vs, sizeof(k_depth_copy_vs)}},
      {kDepthCopyHlsl, "psmain", {k_depth_copy_psmain, sizeof(k_depth_copy_psmain)}},
      {kClearHlsl, "vs", {k_clear_vs, sizeof(k_clear_vs)}},
      {kClearHlsl, "psmain", {k_clear_psmain, sizeof(k_clear_psmain)}},
  };
  for (const Entry& e : entries) {
    // The text is matched by address, so an equal copy of the HLSL finds nothing; the entry name
    // is matched by content.
    if (e.hlsl == hlsl && std::strcmp(e.entry, entry) == 0) return e.spirv;
  }
  return {};
}

}  // namespace gpu::vulkan
