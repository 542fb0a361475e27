/*
 * Sizes, constants and draw calls go in; a quality preset, sub-pixel jitter, matrices and
 * decisions about scene limits come out. SceneTracker keeps its state in scene, which Begin
 * resets, and acts on the renderer only through SceneHooks. Track has to see a draw before
 * CountDraw does, because it may replace the scene that the draw counts towards. PresentCheck
 * closes a scene, so the next tracked call begins another.
 */
#include "gpu/d3d12/xess_rules.h"

#include <cmath>
#include <cstring>

#include "gpu/hash64.h"

namespace gpu::d3d12 {

uint32_t XessQuality(uint32_t renderWidth, uint32_t renderHeight, uint32_t outputWidth, uint32_t outputHeight) {
  if (renderWidth == outputWidth && renderHeight == outputHeight) return 106;
  // The axis stretched most decides: 1130 x 636 to 1920 x 1080 gives about 1.70, hence 103. The
  // limits lie a little above round ratios, so sizes rounded to whole pixels keep their preset.
  const float r = std::max(float(outputHeight) / float(renderHeight), float(outputWidth) / float(renderWidth));
  if (r <= 1.52f) return 104;
  if (r <= 1.72f) return 103;
  if (r <= 2.02f) return 102;
  if (r <= 2.32f) return 101;
  return 100;
}

// Mirrors the digits of index about the point: 6 is 110 in base 2, giving 0.011, or 0.375. Index 0
// gives 0.
float Halton(uint32_t index, uint32_t base) {
  float result = 0, fraction = 1;
  while (index > 0) {
    fraction /= float(base);
    result += fraction * float(index % base);
    index /= base;
  }
  return result;
}

uint32_t JitterPhases(uint32_t outputWidth, uint32_t outputHeight, uint32_t renderWidth, uint32_t renderHeight) {
  const float render = float(std::max(1u, renderWidth)) * float(std::max(1u, renderHeight));
  const float period = std::max(1.0f, std::ceil(float(outputHeight) * float(outputWidth) * 8.0f / render));
  // Bounded before the cast, since converting a float too large for uint32_t is undefined.
  return period < 9.0f ? 8u : uint32_t(std::min(period, 65536.0f));
}

std::array<float, 2> JitterFor(uint32_t counter, uint32_t phases) {
  // Runs from 1 to phases; 0 is left out because it would put both offsets at -0.5.
  const uint32_t n = counter % std::max(1u, phases) + 1;
  return {Halton(n, 2) - 0.5f, Halton(n, 3) - 0.5f};
}

uint64_t TransformKey(const TransformConstants& c) {
  const float* parts[6] = {c.offset, c.scale, c.rows[0], c.rows[1], c.rows[2], c.rows[3]};
  uint64_t key = HashSeed;
  for (const float* part : parts) key = Hash64(part, 16, key);
  return key;
}

Matrix4 TransformMatrix(const TransformConstants& c) {
  const double k = c.scaleWritesW ? double(c.scale[3]) : 1.0;
  Matrix4 m = {};
  for (int i = 0; i < 4; ++i) {
    // Folds scale and offset in ahead of the divide by w: (x * scale + w * offset) / w equals x /
    // w * scale + offset. The factor k is on all four rows, so it cancels in that divide.
    for (int r = 0; r < 3; ++r)
      m[r][i] = (double(c.rows[r][i]) * c.scale[r] + double(c.rows[3][i]) * c.offset[r]) * k;
    m[3][i] = double(c.rows[3][i]) * k;
  }
  return m;
}

// Gives previous * inverse(current) by Gauss-Jordan elimination with row pivoting. Use out only on
// true, as a late failure leaves it partly written, and don't pass previous as out.
bool ComputeXessCamera(const Matrix4& current, const Matrix4& previous, bool wDepth, Matrix4& out) {
  // Putting the w row in place of z would leave two equal rows, which cannot be inverted, so the
  // last row becomes 0, 0, 0, 1.
  Matrix4 n = wDepth ? Matrix4{current[0], current[1], current[3], {0, 0, 0, 1}} : current;
  Matrix4 inv = {};
  for (int i = 0; i < 4; ++i) inv[i][i] = 1;
  for (int col = 0; col < 4; ++col) {
    int pivot = col;
    for (int r = col + 1; r < 4; ++r)
      if (std::fabs(n[r][col]) > std::fabs(n[pivot][col])) pivot = r;
    // A NaN pivot fails here too.
    if (!(std::fabs(n[pivot][col]) >= 1e-300)) return false;
    std::swap(n[pivot], n[col]);
    std::swap(inv[pivot], inv[col]);
    // Copied because the loop overwrites the pivot itself; f below is copied for the same reason.
    const double p = n[col][col];
    for (int i = 0; i < 4; ++i) n[col][i] /= p, inv[col][i] /= p;
    for (int r = 0; r < 4; ++r) {
      if (r == col) continue;
      const double f = n[r][col];
      for (int i = 0; i < 4; ++i) n[r][i] -= f * n[col][i], inv[r][i] -= f * inv[col][i];
    }
  }
  for (int r = 0; r < 4; ++r) {
    for (int i = 0; i < 4; ++i) {
      double sum = 0;
      for (int k = 0; k < 4; ++k) sum += previous[r][k] * inv[k][i];
      if (!std::isfinite(sum)) return false;
      out[r][i] = sum;
    }
  }
  return true;
}

void SceneTransforms::Add(uint64_t key, const TransformConstants& c, uint32_t vertices) {
  auto found = byKey.find(key);
  if (found == byKey.end()) {
    found = byKey.emplace(key, Entry{TransformMatrix(c), 0}).first;
    order.push_back(key);
  }
  found->second.vertices += vertices;
}

const SceneTransforms::Entry* SceneTransforms::Camera() const {
  const Entry* best = nullptr;
  for (uint64_t key : order) {
    const Entry& e = byKey.at(key);
    // The strict comparison over order lets the transform added first win a tie.
    if (!best || e.vertices > best->vertices) best = &e;
  }
  return best;
}

uint64_t SceneTransforms::AllVertices() const {
  uint64_t sum = 0;
  for (const auto& [key, e] : byKey) sum += e.vertices;
  return sum;
}

// Smallest sum of absolute differences wins, or -1 if every record is used. Marking the chosen
// record as used is left to the caller.
int PickPrevious(const std::vector<ObjectRecord>& previous, const float* constants) {
  int best = -1;
  float bestSum = 0;
  for (size_t i = 0; i < previous.size(); ++i) {
    if (previous[i].used) continue;
    float sum = 0;
    for (int k = 0; k < 16; ++k) sum += std::fabs(previous[i].constants[k] - constants[k]);
    if (best < 0 || sum < bestSum) best = int(i), bestSum = sum;
  }
  return best;
}

void SceneTracker::Forget() {
  scene.address = 0;
  scene.presented = true;
  scene.eligible = false;
}

void SceneTracker::RunIfDue(SceneHooks& hooks) {
  if (scene.address != 0 && !scene.presented && !scene.ran && scene.draws > 0) {
    scene.ran = true;
    hooks.RunScene("the start of the next");
  }
}

void SceneTracker::Begin(uint32_t address, bool continued, SceneHooks& hooks) {
  // Reset comes before the hook, so whatever BeginScene sets in scene survives.
  scene = XessScene();
  scene.address = address;
  // A continued scene counts as already run, so RunIfDue passes over it and CountDraw counts its
  // draws as late.
  scene.continued = scene.ran = continued;
  hooks.BeginScene(address, continued);
}

void SceneTracker::Track(const SceneCall& call, SceneHooks& hooks) {
  const uint32_t c = call.target, d = scene.address;
  const bool depthBit = call.clearFlags & 1, colourBits = call.clearFlags & 0xF0;
  if (c == d && d != 0 && !scene.presented) {
    if (call.clear) {
      // Only a clear of both depth and colour after at least one draw ends the scene; others stay
      // inside it.
      if (!(depthBit && colourBits) || scene.draws == 0) {
        scene.depthClears += depthBit ? 1 : 0;
        return;
      }
      // A colour and depth clear after draws: the scene is finished and
      // the next frame starts on the same target.
    } else {
      if (!call.depthTested && scene.drawsSinceTaken > 0 && !scene.ran) {
        // The first 2D draw over the scene ends its 3D part.
        hooks.TakeScene();
      }
      return;
    }
  } else if (c != d && d != 0 && scene.draws > 0 && !call.clear && !scene.continued && !call.depthTested) {
    // A 2D draw into another target; it may post-process the scene.
    RunIfDue(hooks);
    bool valid = false;
    if (call.samplesScene && hooks.FrameEntry(d, valid)) {
      // The result follows the post-processed image.
      Begin(c, valid, hooks);
      // Begin has already changed scene.address, but d still holds the old target.
      if (valid) hooks.MoveFrameEntry(d, c);
    } else {
      Begin(c, false, hooks);
    }
    return;
  }
  RunIfDue(hooks);
  Begin(c, false, hooks);
}

bool SceneTracker::CountDraw() {
  if (scene.ran) {
    scene.drawsAfterRun += 1;
    return false;
  }
  scene.draws += 1;
  scene.drawsSinceTaken += 1;
  return true;
}

bool SceneTracker::PresentCheck(uint32_t address, SceneHooks& hooks) {
  if (address != scene.address || scene.address == 0 || scene.presented) return false;
  // Taken before the scene runs below: true if draws followed an earlier run or depth was cleared
  // within the scene.
  const bool late = scene.eligible && (scene.drawsAfterRun != 0 || scene.depthClears != 0);
  if (scene.eligible && !scene.ran && scene.draws > 0) {
    scene.ran = true;
    hooks.RunScene("its Present");
  }
  scene.presented = true;
  return late;
}

}  // namespace gpu::d3d12
