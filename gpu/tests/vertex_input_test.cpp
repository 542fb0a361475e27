#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "gpu/draw_state.h"
#include "gpu/tests/fake_guest.h"
#include "gpu/tests/log_capture.h"
#include "gpu/vertex_input.h"

namespace gpu {
namespace {

using namespace gpu::test;

constexpr uint32_t StreamHeader = Virtual + 0x100;
constexpr uint32_t StreamData = Physical;  // the header holds its physical address

struct Draw {
  FakeGuest guest;
  std::unique_ptr<DrawState> state = std::make_unique<DrawState>();
  VertexInput out;

  explicit Draw(uint32_t fvf = 0x002, uint32_t stride = 12) {
    guest.Header(StreamHeader, 0x00010001, StreamData - 0x80000000, 0, 0);
    state->vertexShaderHandle = fvf;
    state->streams[0] = {StreamHeader, stride};
  }
  // A declaration-only vertex shader with one element per entry {register, offset, type}.
  void Declare(std::vector<std::array<uint32_t, 3>> elements, uint32_t stride) {
    auto shader = std::make_shared<VertexShader>();
    for (auto [reg, offset, type] : elements) shader->elements[reg] = {0, offset, type};
    shader->streamStrides[0] = stride;
    state->vertexShader = shader;
    state->vertexShaderHandle = 0x11;
  }
  bool Prepare(uint32_t primitive, uint32_t first, uint32_t count, const uint16_t* indices = nullptr) {
    return PrepareVertexInput(*state, primitive, first, count, indices, out);
  }
  std::vector<uint32_t> List() const { return out.indexList; }
  const float* Converted(uint32_t vertex, uint32_t element, uint32_t used) const {
    return &out.converted[(vertex * used + element) * 4];
  }
};

TEST(VertexInput, ElementTypeTable) {
  struct Case {
    uint32_t type;
    uint8_t format, kind, size;
  };
  const Case cases[] = {{0x11, 58, 0, 2}, {0x16, 42, 4, 4}, {0x31, 13, 1, 8}, {0x35, 14, 3, 8},
                        {0x40, 87, 0, 4}, {0x42, 2, 0, 16}, {0x72, 6, 5, 12}, {0x13, 0, 0, 0},
                        {0x00, 0, 0, 0},  {0x43, 0, 0, 0}};
  for (const Case& c : cases) {
    const VertexTypeInfo info = VertexElementTypeInfo(c.type);
    EXPECT_EQ(c.format, info.format) << c.type;
    EXPECT_EQ(c.kind, info.kind) << c.type;
    EXPECT_EQ(c.size, info.size) << c.type;
  }
}

// The direct path's buffers hold the guest's vertices as they lie, copied:
// the renderer uses them after the hold on guest memory has ended.
::testing::AssertionResult HoldsGuestBytes(const Draw& d, uint32_t address) {
  const VertexInput::Buffer& b = d.out.buffers[0];
  if (b.data == d.guest.At(address)) return ::testing::AssertionFailure() << "the buffer points into guest memory";
  if (std::memcmp(b.data, d.guest.At(address), b.size) != 0)
    return ::testing::AssertionFailure() << "the buffer's bytes differ from the guest's";
  return ::testing::AssertionSuccess();
}

TEST(VertexInput, DirectPathCopiesTheGuestVertices) {
  Draw d(0x002, 24);
  for (uint32_t i = 0; i < 200 * 24; ++i) d.guest.At(StreamData)[i] = uint8_t(i * 7);
  ASSERT_TRUE(d.Prepare(PrimitiveTriangleFan, 10, 5));
  EXPECT_EQ(1u, d.out.bufferCount);
  EXPECT_TRUE(HoldsGuestBytes(d, StreamData + 240));
  EXPECT_EQ(120u, d.out.buffers[0].size);
  EXPECT_EQ(24u, d.out.buffers[0].stride);
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 0, 2, 3, 0, 3, 4}), d.List());
  EXPECT_EQ(d.out.indexList.data(), d.out.indexData);
  EXPECT_EQ(1u, d.out.usedRegisters);
  EXPECT_EQ(6u, d.out.elements[0].format);
  EXPECT_EQ(2u, d.out.topology);

  // The game's own indices with a base vertex.
  const uint16_t indices[] = {100, 101, 102};
  d.state->indices.baseVertex = 10;
  ASSERT_TRUE(d.Prepare(PrimitiveTriangleList, 0, 3, indices));
  EXPECT_TRUE(HoldsGuestBytes(d, StreamData + 110 * 24));
  EXPECT_EQ(72u, d.out.buffers[0].size);
  EXPECT_EQ(indices, d.out.indexData);
  EXPECT_EQ(1, d.out.indices16);
  EXPECT_EQ(3u, d.out.indexCount);
  EXPECT_EQ(-100, d.out.baseVertex);
  EXPECT_EQ(3u, d.out.vertexCount);
}

TEST(VertexInput, SparseIndicesCopyOnlyTheirVertices) {
  Draw d(0x002, 12);
  for (uint32_t v : {0u, 5000u, 9000u}) d.guest.PutFloat(StreamData + v * 12, float(v));
  const uint16_t indices[] = {0, 5000, 9000};
  ASSERT_TRUE(d.Prepare(PrimitiveTriangleList, 0, 3, indices));
  EXPECT_EQ(3u, d.out.drawCount);
  EXPECT_EQ(nullptr, d.out.indexData);
  EXPECT_EQ(36u, d.out.buffers[0].size);
  const float* copied = static_cast<const float*>(d.out.buffers[0].data);
  EXPECT_EQ(5000.0f, copied[3]);
  EXPECT_EQ(9000.0f, copied[6]);
}

TEST(VertexInput, UnalignedStridesArePadded) {
  Draw d(0x002, 18);
  if (std::getenv("XBE_CONVERT_UNALIGNED")) {
    ASSERT_TRUE(d.Prepare(PrimitiveTriangleList, 0, 3));
    EXPECT_FALSE(d.out.converted.empty());
    return;
  }
  for (uint32_t i = 0; i < 18 * 3; ++i) *d.guest.At(StreamData + i) = uint8_t(i);
  ASSERT_TRUE(d.Prepare(PrimitiveTriangleList, 0, 3));
  EXPECT_EQ(20u, d.out.buffers[0].stride);
  EXPECT_EQ(60u, d.out.buffers[0].size);
  const uint8_t* bytes = static_cast<const uint8_t*>(d.out.buffers[0].data);
  EXPECT_EQ(18, bytes[20]);  // vertex 1 starts at 20 ...
  EXPECT_EQ(0, bytes[18]);   // ... after two bytes of padding
  EXPECT_EQ(3u, d.out.drawCount);
}

TEST(VertexInput, CpuPathConvertsToFloat4) {
  Draw d;
  d.Declare({{0, 2, 0x16}}, 8);  // packed at offset 2: the host cannot fetch it there
  const uint32_t packed = 1023u | (uint32_t(0x401) << 11) | (511u << 22);  // x 1, y -1 (clamped), z 1
  d.guest.Put16(StreamData + 2, uint16_t(packed));
  d.guest.Put16(StreamData + 4, uint16_t(packed >> 16));
  ASSERT_TRUE(d.Prepare(PrimitivePointList, 0, 1));
  ASSERT_EQ(4u, d.out.converted.size());
  EXPECT_FLOAT_EQ(1.0f, d.out.converted[0]);
  EXPECT_FLOAT_EQ(-1.0f, d.out.converted[1]);
  EXPECT_FLOAT_EQ(1.0f, d.out.converted[2]);
  EXPECT_FLOAT_EQ(1.0f, d.out.converted[3]);
  EXPECT_EQ(2u, d.out.elements[0].format);
  EXPECT_EQ(0u, d.out.conversionKinds);
  EXPECT_EQ(1u, d.out.bufferCount);

  d.Declare({{0, 2, 0x11}}, 8);  // a normalized short at offset 2 is fetched directly
  ASSERT_TRUE(d.Prepare(PrimitivePointList, 0, 1));
  EXPECT_TRUE(d.out.converted.empty());

  // A type without a row converts to (0, 0, 0, 1); a colour and shorts beside it.
  d.Declare({{0, 0, 0x40}, {1, 4, 0x13}, {2, 4, 0x21}}, 8);
  d.guest.Put32(StreamData, 0x80FF0000);          // B 0, G 0, R 255, A 128
  d.guest.Put32(StreamData + 4, 0x80000000u | 32767);  // -32768 clamps to -1
  ASSERT_TRUE(d.Prepare(PrimitivePointList, 0, 1));
  ASSERT_EQ(12u, d.out.converted.size());
  EXPECT_EQ((std::vector<float>{1.0f, 0.0f, 0.0f, 128 / 255.0f, 0, 0, 0, 1, 1, -1, 0, 1}), d.out.converted);
  EXPECT_EQ(16u, d.out.elements[1].offset);
  EXPECT_EQ(48u, d.out.buffers[0].stride);

  // A triangle strip of 4 on the CPU path becomes a list.
  d.Declare({{0, 0, 0x13}}, 4);
  ASSERT_TRUE(d.Prepare(PrimitiveTriangleStrip, 0, 4));
  EXPECT_EQ((std::vector<uint32_t>{0, 1, 2, 2, 1, 3}), d.List());
  EXPECT_EQ(0, d.out.strip);
}

TEST(VertexInput, IndexLists) {
  struct Case {
    uint32_t primitive, count;
    std::vector<uint32_t> list;
    uint8_t topology;
  };
  const Case cases[] = {
      {PrimitiveLineLoop, 2, {0, 1}, 1},
      {PrimitiveLineLoop, 3, {0, 1, 1, 2, 2, 0}, 1},
      {PrimitiveQuadList, 7, {0, 1, 2, 0, 2, 3}, 2},
      {PrimitiveQuadStrip, 6, {0, 1, 2, 1, 3, 2, 2, 3, 4, 3, 5, 4}, 2},
      {PrimitivePolygon, 4, {0, 1, 2, 0, 2, 3}, 2},
  };
  for (const Case& c : cases) {
    Draw d;
    ASSERT_TRUE(d.Prepare(c.primitive, 0, c.count)) << c.primitive;
    EXPECT_EQ(c.list, d.List()) << c.primitive;
    EXPECT_EQ(c.topology, d.out.topology) << c.primitive;
  }
  // The CPU path lists every type, also lists and strips the host has.
  Draw d;
  d.Declare({{0, 0, 0x13}}, 4);
  const Case cpu[] = {{PrimitivePointList, 3, {0, 1, 2}, 0}, {PrimitiveLineList, 5, {0, 1, 2, 3}, 1},
                      {PrimitiveLineStrip, 3, {0, 1, 1, 2}, 1}, {PrimitiveTriangleList, 7, {0, 1, 2, 3, 4, 5}, 2}};
  for (const Case& c : cpu) {
    ASSERT_TRUE(d.Prepare(c.primitive, 0, c.count)) << c.primitive;
    EXPECT_EQ(c.list, d.List()) << c.primitive;
    EXPECT_EQ(c.topology, d.out.topology) << c.primitive;
  }
  // Indexed on the CPU path: positions stand for their vertex less the first one.
  const uint16_t indices[] = {7, 5, 6};
  ASSERT_TRUE(d.Prepare(PrimitiveTriangleList, 0, 3, indices));
  EXPECT_EQ((std::vector<uint32_t>{2, 0, 1}), d.List());
  EXPECT_EQ(3u, d.out.vertexCount);
}

TEST(VertexInput, NothingToDraw) {
  Draw d;
  const uint16_t index = 0;
  EXPECT_FALSE(d.Prepare(PrimitiveTriangleList, 0, 0));
  EXPECT_FALSE(d.Prepare(0, 0, 3));
  EXPECT_FALSE(d.Prepare(11, 0, 3));
  EXPECT_FALSE(d.Prepare(PrimitiveTriangleList, 0, 2));  // too few for a triangle
  EXPECT_FALSE(d.Prepare(PrimitiveTriangleFan, 0, 2));   // an empty list
  d.state->vertexShaderHandle = 0x11;                    // a program handle without a shader
  EXPECT_FALSE(d.Prepare(PrimitiveTriangleList, 0, 3, &index));
  EXPECT_EQ(0u, d.out.usedRegisters);
  d.state->vertexShaderHandle = 0x002;
  d.state->streams[0].header = 0;  // no used register
  EXPECT_FALSE(d.Prepare(PrimitiveTriangleList, 0, 3));
  EXPECT_EQ(nullptr, d.out.indexData);
  EXPECT_EQ(2, d.out.topology);
}

// Each skipped draw says so in a counted line, written with no guest memory
// held.
TEST(VertexInput, StreamsOutsideGuestMemorySkipTheDraw) {
  const size_t linesBefore = logcapture::Lines().size();
  Draw d;
  // Vertices past the end of memory, a header outside it, indices far past the data.
  EXPECT_FALSE(d.Prepare(PrimitiveTriangleList, PhysicalSize / 12 - 2, 3));
  const uint16_t far[] = {0, 65535, 65534};
  d.state->indices.baseVertex = 0x7FFFFFFF;
  EXPECT_FALSE(d.Prepare(PrimitiveTriangleList, 0, 3, far));
  d.Declare({{0, 0x200000, 0x12}}, 4);  // an offset past the data, through the CPU path
  EXPECT_FALSE(d.Prepare(PrimitiveTriangleList, 0, 3));
  EXPECT_TRUE(d.out.converted.empty());
  d.state->streams[0].header = 0x12345678;
  EXPECT_FALSE(d.Prepare(PrimitiveTriangleList, 0, 3));
  ASSERT_GT(logcapture::Lines().size(), linesBefore);
  for (size_t i = linesBefore; i < logcapture::Lines().size(); ++i)
    EXPECT_FALSE(logcapture::Lines()[i].underHold) << logcapture::Lines()[i].text;
}

TEST(VertexInput, HugeDrawsAreCheckedBeforeAnythingIsAllocated) {
  // 2^24 vertices from a stream that ends with guest memory: the copy of an
  // unaligned stride and the CPU conversion would each need hundreds of MB.
  struct Case {
    const char* what;
    uint32_t offset, type, stride;
  } cases[] = {{"copied", 0, 0x12, 18}, {"converted", 2, 0x16, 8}};
  for (const Case& c : cases) {
    Draw d;
    d.Declare({{0, c.offset, c.type}}, c.stride);
    d.state->streams[0].stride = c.stride;
    EXPECT_FALSE(d.Prepare(PrimitivePointList, 0, 1u << 24)) << c.what;
    EXPECT_LT(d.out.converted.capacity() * sizeof(float), size_t(1) << 20) << c.what;
    EXPECT_LT(d.out.bufferStorage[0].capacity(), size_t(1) << 20) << c.what;
  }
}

// A stride of 0 reads one vertex for all of them, so guest memory does not
// bound the count of such a draw (converted on the CPU): a count whose
// converted vertices or index list would outgrow the buffers a draw keeps
// (16 MB) is refused, with a counted line, before anything is allocated.
TEST(VertexInput, AStrideOfZeroCannotMakeTheDrawAllocateWithoutBound) {
  struct Case {
    uint32_t primitive, count;
    bool drawn;
  } cases[] = {
      {PrimitivePointList, 1u << 20, true},  // 16 MB of float4: the most a draw keeps
      {PrimitivePointList, (1u << 20) + 1, false},
      {PrimitivePointList, 1u << 25, false},
      {PrimitiveTriangleList, 0xFFFFFFFFu, false},
  };
  const size_t linesBefore = logcapture::Lines().size();
  for (const Case& c : cases) {
    Draw d;
    d.Declare({{0, 0, 0x12}}, 0);
    d.state->streams[0].stride = 0;
    EXPECT_EQ(c.drawn, d.Prepare(c.primitive, 0, c.count)) << c.count;
    EXPECT_LE(d.out.converted.capacity() * sizeof(float), size_t(16) << 20) << c.count;
    EXPECT_LE(d.out.indexList.capacity() * sizeof(uint32_t), size_t(16) << 20) << c.count;
  }
  size_t refused = 0;
  for (size_t i = linesBefore; i < logcapture::Lines().size(); ++i)
    refused += logcapture::Lines()[i].text.find("converted on the CPU needs") != std::string::npos;
  EXPECT_EQ(3u, refused);
}

// Guest memory that watches its holds: the most bytes its checks looked at
// within one hold, and, once `loseAfterAHold` is set, the vertices gone as
// soon as one hold has looked at them, as when another guest thread frees
// them between two pieces.
class WatchedHolds final : public FakeGuest {
 public:
  bool loseAfterAHold = false;
  mutable uint64_t mostPerHold = 0;
  void HoldMemory() const override {
    if (depth_++ == 0) looked_ = 0;
  }
  void ReleaseMemory() const override {
    if (--depth_ != 0) return;
    mostPerHold = std::max(mostPerHold, looked_);
    lost_ = lost_ || (loseAfterAHold && looked_ > 4);
  }
  uint8_t* Span(uint32_t address, uint32_t size) const override {
    if (lost_ && address >= Physical) return nullptr;
    if (depth_ && address >= Physical) looked_ += size;
    return FakeGuest::Span(address, size);
  }

 private:
  mutable uint32_t depth_ = 0;
  mutable uint64_t looked_ = 0;
  mutable bool lost_ = false;
};

// A draw of 1 MB of vertices, copied whole, copied vertex by vertex (an
// unaligned stride) or converted on the processor, reads guest memory a
// piece at a time: no hold looks at half of it. Vertices freed after the
// first piece skip the draw, with a line written outside any hold.
TEST(VertexInput, LargeDrawsHoldAPieceAtATime) {
  struct Case {
    const char* what;
    uint32_t offset, type, stride;
  } cases[] = {{"copied whole", 0, 0x12, 16}, {"copied vertex by vertex", 0, 0x12, 18}, {"converted", 2, 0x16, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t vertices = (1u << 20) / c.stride;
    auto state = std::make_unique<DrawState>();
    auto shader = std::make_shared<VertexShader>();
    shader->elements[0] = {0, c.offset, c.type};
    shader->streamStrides[0] = c.stride;
    state->vertexShader = shader;
    state->vertexShaderHandle = 0x11;
    state->streams[0] = {StreamHeader, c.stride};
    WatchedHolds guest;
    guest.Header(StreamHeader, 0x00010001, StreamData - 0x80000000, 0, 0);
    for (uint32_t i = 0; i < vertices; ++i) guest.PutFloat(StreamData + i * c.stride + 8, float(i));
    VertexInput out;
    ASSERT_TRUE(PrepareVertexInput(*state, PrimitivePointList, 0, vertices, nullptr, out));
    EXPECT_GT(guest.mostPerHold, 0u);
    EXPECT_LE(guest.mostPerHold, uint64_t(vertices) * c.stride / 2) << "bytes looked at under one hold";

    const size_t linesBefore = logcapture::Lines().size();
    guest.loseAfterAHold = true;
    EXPECT_FALSE(PrepareVertexInput(*state, PrimitivePointList, 0, vertices, nullptr, out));
    for (size_t i = linesBefore; i < logcapture::Lines().size(); ++i)
      EXPECT_FALSE(logcapture::Lines()[i].underHold) << logcapture::Lines()[i].text;
  }
}

TEST(VertexInput, BuffersShrinkAfterAnOutsizedDraw) {
  // A fan of 2^21 indices, all of one vertex: its index list of 24 MB is not
  // kept by the next, ordinary draw.
  Draw d;
  const std::vector<uint16_t> indices(size_t(1) << 21, 0);
  ASSERT_TRUE(d.Prepare(PrimitiveTriangleFan, 0, uint32_t(indices.size()), indices.data()));
  EXPECT_GT(d.out.indexList.capacity() * sizeof(uint32_t), size_t(16) << 20);
  ASSERT_TRUE(d.Prepare(PrimitiveTriangleFan, 0, 3));
  EXPECT_EQ(3u, d.out.indexList.size());
  EXPECT_LT(d.out.indexList.capacity() * sizeof(uint32_t), size_t(16) << 20);
}

}  // namespace
}  // namespace gpu
