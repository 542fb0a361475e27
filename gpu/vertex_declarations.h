#pragma once
// Vertex declarations (the token lists given when a vertex shader is created)
// and FVF codes, both reduced to one layout: per vertex register its stream,
// offset and element type, per stream the bytes a vertex covers, and the
// constants a declaration loads.
#include <cstdint>

#include "gpu/shader_objects.h"

namespace gpu {

// Bytes an element of the type takes in a declaration.
uint32_t DeclarationElementSize(uint32_t type);

// Fills streamStrides, elements and constantLoads from declarationTokens.
// Any token list is accepted: unknown tokens are ignored, a list without an
// end token ends with the vector, and a constant block cut short loads only
// its whole constants.
void ParseVertexShaderDeclaration(VertexShader& shader);

// Fills elements and streamStrides (all in stream 0) from an FVF code;
// constantLoads is left alone.
void DeclarationFromFvf(uint32_t fvf, VertexShader& layout);

}  // namespace gpu
