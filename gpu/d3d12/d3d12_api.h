#pragma once
// The Windows headers of the Direct3D 12 renderer, included first by each of
// its files. Methods that return a structure (descriptor heap starts,
// resource descriptions) use the hidden return pointer of the Microsoft ABI;
// mingw's headers declare them that way only with this switch.
#ifndef WIDL_EXPLICIT_AGGREGATE_RETURNS
#define WIDL_EXPLICIT_AGGREGATE_RETURNS
#endif
#include <windows.h>

#include <d3d12.h>
#include <d3d12sdklayers.h>
#include <d3dcompiler.h>
#include <dxgi1_6.h>
#include <wrl/client.h>

// winuser.h names a function DrawState; the renderer means gpu::DrawState.
#ifdef DrawState
#undef DrawState
#endif

namespace gpu {
template <typename T>
using ComRef = Microsoft::WRL::ComPtr<T>;
}  // namespace gpu
