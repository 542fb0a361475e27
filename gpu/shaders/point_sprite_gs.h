#pragma once
// The geometry shader that draws each point as a square of one guest pixel.
// Its declarations end before the first "[maxvertexcount", where the
// size-driven variant of the front end cuts it and appends its own body.
#include <string>

namespace gpu {

std::string PointSpriteGeometryShader();

}  // namespace gpu
