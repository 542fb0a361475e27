#pragma once
// HLSL to SPIR-V for the Vulkan renderer, through the shader compiler library
// (dxcompiler.dll, loaded at run time). The SPIR-V comes back in an ID3DBlob,
// held like Direct3D bytecode. All constant buffers, textures and samplers go
// into descriptor set 0: constant buffers at bindings 0 and up, textures at 4
// and up, samplers at 8 and up.
#include <d3dcommon.h>

#include <string>

#include "gpu/shaders/dxc_interface.h"

namespace gpu {

// Compiles source for the profile ("vs_6_0", "ps_6_0", "gs_6_0") with the
// HLSL entry; the SPIR-V entry point is always named "main". On success out
// holds a new blob that the caller owns; on failure out is null and error
// holds the message. Returns out. Any thread may call it: each keeps its own
// compiler object. Logs nothing.
ID3DBlob* CompileHlslToSpirv(ID3DBlob*& out, const std::string& source, const std::string& entry,
                             const std::string& profile, std::string& error);

// DxcCreateInstance of dxcompiler.dll, or null. The library is loaded by full
// path, from the executable's folder or else the system folder, never through
// the general search path; the path loaded is logged. The compile resolves
// it once per process.
dxc::CreateInstanceProc LoadDxcCreateInstance();

}  // namespace gpu
