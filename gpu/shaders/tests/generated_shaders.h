#pragma once
// A table of generated shaders of every kind the renderers compile: the
// goldens, vertex programs over the operations, fixed-function and pixel
// keys, point sprites and the motion pass, raw and finished.
#include <string>
#include <vector>

namespace gpu {

struct GeneratedShader {
  std::string name, text, profile;  // profile: vs_6_0, ps_6_0 or gs_6_0
};

std::vector<GeneratedShader> GeneratedShaders();

}  // namespace gpu
