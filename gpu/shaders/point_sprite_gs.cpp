/*
 * Expands a point into a four-vertex triangle strip: the shared declarations come first, then a
 * fixed body that copies the point's outputs to each corner and moves only the position.
 */
#include "gpu/shaders/point_sprite_gs.h"

#include "gpu/shaders/shader_interface.h"

namespace gpu {
namespace {

constexpr char kBody[] =
    "\n"
    "[maxvertexcount(4)]\n"
    "void main(point VOut v[1], inout TriangleStream<VOut> strip) {\n"
    "    float2 half_pixel = v[0].pos.w / surf.xy;  // in clip units, the target spans 2 across "
    "surf.xy pixels\n"
    "    // a target is read half a host pixel back (surf.w host pixels per console pixel): left "
    "and top reach that far\n"
    "    float2 back = (0.5 - 1e-3) * 2 * half_pixel / surf.w;\n"
    "    for (int i = 0; i < 4; i++) {\n"
    "        VOut o = v[0];\n"
    "        o.pos.x += (i & 1) ? half_pixel.x : -half_pixel.x - back.x;\n"
    "        o.pos.y += (i & 2) ? -half_pixel.y : half_pixel.y + back.y;\n"
    "        strip.Append(o);\n"
    "    }\n"
    "}\n";
// Counts the text without its closing zero; an edit that changes the length must change this
// number.
static_assert(sizeof(kBody) - 1 == 589);

}  // namespace

std::string PointSpriteGeometryShader() { return EmitVertexOutputAndConstants() + kBody; }

}  // namespace gpu
