#pragma once
// Rewrites applied to generated shaders before they are compiled. They find
// their places by exact lines of the generated text and skip a step whose
// line is missing, so the same call works on vertex and pixel shaders.
#include <string>

namespace gpu {

// Adds ReversedClip and makes the position's z reversed depth.
std::string ApplyReversedClip(std::string text);
// Adds the interpolant e that carries the edge snap, and undoes the stretch
// in the pixel shader's first read of each texture coordinate.
std::string AddScreenEdgeOutputs(std::string text);

// First occurrence of anchor becomes before + anchor + after; an empty anchor
// matches at the start.
void ReplaceText(std::string& text, const char* anchor, const char* before, const char* after);
// Inserts directly after the first occurrence of anchor.
void InsertAfterText(std::string& text, const char* anchor, const char* insertion);

}  // namespace gpu
