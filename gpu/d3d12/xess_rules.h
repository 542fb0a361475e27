#pragma once
// XeSS's side of the renderer that needs no GPU: the quality preset for a
// render/output pair, the sub-pixel jitter sequence, the scene's camera
// transforms and the reprojection between two cameras, the matching of
// objects with the previous frame, and the scene tracker that decides from
// the replayed clears and draws when the 3D scene's colour is taken, when
// XeSS runs and where the next scene begins.
#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace gpu::d3d12 {

// XESS_QUALITY_SETTING_*: 100 ultra performance .. 104 ultra quality, 106 AA.
uint32_t XessQuality(uint32_t renderWidth, uint32_t renderHeight, uint32_t outputWidth, uint32_t outputHeight);

// The radical inverse of index in base.
float Halton(uint32_t index, uint32_t base);
// Phases of the jitter cycle: ceil(8 x output pixels / render pixels), at
// least 1; 8 when that is below 9.
uint32_t JitterPhases(uint32_t outputWidth, uint32_t outputHeight, uint32_t renderWidth, uint32_t renderHeight);
// The jitter in render pixels, in [-0.5, 0.5), for a phase counter that was
// just raised.
std::array<float, 2> JitterFor(uint32_t counter, uint32_t phases);

using Matrix4 = std::array<std::array<double, 4>, 4>;

// A draw's clip transform from its vertex program's constants: rows
// x, y, z, w, the viewport scale and offset (each four floats), and whether
// the scaling also wrote w.
struct TransformConstants {
  const float* rows[4];
  const float* scale;
  const float* offset;
  bool scaleWritesW;
};
uint64_t TransformKey(const TransformConstants& c);
Matrix4 TransformMatrix(const TransformConstants& c);

// R = previous x inverse(current), the current matrix taken with its w row
// as depth for a w-buffer; false for a singular matrix or a result that is
// not finite.
bool ComputeXessCamera(const Matrix4& current, const Matrix4& previous, bool wDepth, Matrix4& out);

// The transforms of one scene and their vertex counts; the camera is the
// one with the most vertices (the first found on ties).
struct SceneTransforms {
  struct Entry {
    Matrix4 matrix;
    uint64_t vertices = 0;
  };
  std::unordered_map<uint64_t, Entry> byKey;
  std::vector<uint64_t> order;  // keys in the order they were found
  void Add(uint64_t key, const TransformConstants& c, uint32_t vertices);
  const Entry* Camera() const;
  uint64_t AllVertices() const;
  void Clear() { byKey.clear(), order.clear(); }
};

// An object draw's constants (c[0] .. c[191]) and whether a draw of this
// frame already took it as its previous self.
struct ObjectRecord {
  std::array<float, 192 * 4> constants;
  bool used = false;
};
// The unused record whose c[0] .. c[3] are nearest (sum of absolute
// differences, first on ties) to constants; -1 when none is left.
int PickPrevious(const std::vector<ObjectRecord>& previous, const float* constants);

// The scene the tracker follows.
struct XessScene {
  uint32_t address = 0;  // 0: no scene
  bool presented = false, ran = false, eligible = false, continued = false, taken = false;
  uint32_t draws = 0, drawsSinceTaken = 0, takes = 0, plainDraws = 0, drawsAfterRun = 0, depthClears = 0;
};

// What the tracker needs done by the renderer.
class SceneHooks {
 public:
  virtual ~SceneHooks() = default;
  // Takes the scene's colour; false when it could not.
  virtual bool TakeScene() = 0;
  // Runs XeSS on the scene (already marked as run).
  virtual void RunScene(const char* where) = 0;
  // The frame entry of an address: whether it exists and holds a result.
  virtual bool FrameEntry(uint32_t address, bool& valid) = 0;
  virtual void MoveFrameEntry(uint32_t from, uint32_t to) = 0;
  // A new scene's GPU side (its counters are already reset): sets eligible.
  virtual void BeginScene(uint32_t address, bool continued) = 0;
};

// Xbox clear flags: bit 0 depth, bit 1 stencil, bits 4-7 colour.
struct SceneCall {
  bool clear = false;
  uint32_t clearFlags = 0;
  bool depthTested = false;  // a draw with D3DRS_ZENABLE set
  uint32_t target = 0;       // guest address of the colour target
  bool samplesScene = false; // a draw with the scene's colour among its textures
};

class SceneTracker {
 public:
  XessScene scene;
  // One clear or draw into a colour target of the guest's full size.
  void Track(const SceneCall& call, SceneHooks& hooks);
  // Counts a depth-tested draw into the scene; false when XeSS already ran
  // for it (the draw is counted as one after the run).
  bool CountDraw();
  // At Present of the target at address: runs XeSS when the scene still
  // waits for it; true when the line about late draws is due.
  bool PresentCheck(uint32_t address, SceneHooks& hooks);
  // The upscaler changed away from XeSS: no scene.
  void Forget();

 private:
  void Begin(uint32_t address, bool continued, SceneHooks& hooks);
  void RunIfDue(SceneHooks& hooks);
};

}  // namespace gpu::d3d12
