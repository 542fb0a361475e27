/*
 * Runs frame captures into a scratch folder and compares the files they leave with exact expected
 * text and bytes. Each test opens a capture on a folder, sends it shaders, an image or draws, and
 * closes it before reading anything back. frame.txt collects the lines in call order, while
 * shaders and images go to files of their own beside it. The last test checks the bitmap header
 * alone and needs no capture.
 */
#include "gpu/frame_capture.h"

#include "gpu/draw_state.h"
#include "gpu/pipeline_state.h"
#include "gpu/shader_keys.h"
#include "gpu/shaders/draw_constants.h"
#include "gpu/vertex_input.h"
#include "host/tests/temp_folder.h"
#include "tests/support/text_count.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace gpu {
namespace {

namespace fs = std::filesystem;

// frame.txt is a text file: line ends as the system writes them.
std::string ReadAll(const fs::path& path, bool text = false) {
  // Text mode turns the system's line ends back into \n, so one expected string serves every
  // platform; the other files are compared byte for byte.
  std::ifstream in(path, text ? std::ios::in : std::ios::in | std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Capture : public ::testing::Test {
 protected:
  // Runs even when an ASSERT leaves a test early, so no capture stays open. After a test that
  // closed its own, this is a second close of the same state.
  void TearDown() override { CloseCapture(capture_); }
  const TempFolder scratch_{"capture"};
  // Initialised from scratch_, so it must stay declared after it.
  const fs::path data_ = scratch_.path();
  CaptureState capture_;
};

TEST_F(Capture, FolderUnderTheDataFolder) {
  EXPECT_EQ(CaptureFolder(data_, "captures", "201502"), fs::weakly_canonical(data_ / "captures" / "201502"));
  const fs::path absolute = fs::weakly_canonical(data_ / "elsewhere");
  // An absolute captures folder takes the place of the data folder instead of being joined to it.
  EXPECT_EQ(CaptureFolder(data_, absolute, "201502"), absolute / "201502");
  EXPECT_EQ(CaptureFolder(data_, "a/../b", "x"), fs::weakly_canonical(data_ / "b" / "x"));
}

TEST_F(Capture, FrameTextShadersAndImages) {
  const fs::path folder = CaptureFolder(data_, "captures", "101010");
  ASSERT_TRUE(OpenCapture(capture_, folder));
  // The same hash three times gives three lines in frame.txt, but the shader file holds its text
  // once.
  for (int draw = 0; draw < 3; ++draw) WriteHlslFile(capture_, "vs", 0xABCDEF0123456789ull, "float4 main() {}");
  WriteHlslFile(capture_, "ps", 0x12, "ps text");
  const uint8_t pixels[2 * 3 * 4] = {1, 2, 3, 4, 5, 6, 7, 8};
  WriteBmp(capture_, "final", pixels, 2, 3);
  CloseCapture(capture_);

  EXPECT_EQ(ReadAll(folder / "frame.txt", true),
            "     vs_ABCDEF0123456789.hlsl\n     vs_ABCDEF0123456789.hlsl\n     vs_ABCDEF0123456789.hlsl\n"
            "     ps_0000000000000012.hlsl\n");
  EXPECT_EQ(ReadAll(folder / "vs_ABCDEF0123456789.hlsl"), "float4 main() {}");
  const std::string bmp = ReadAll(folder / "final.bmp");
  // Rows of 4-byte pixels need no padding, so the file is the 54-byte header plus 2 * 3 * 4 = 24
  // bytes.
  ASSERT_EQ(bmp.size(), 54u + sizeof pixels);
  uint8_t header[54];
  BmpHeader(header, 2, 3, sizeof pixels);
  EXPECT_EQ(std::memcmp(bmp.data(), header, 54), 0);
  EXPECT_EQ(std::memcmp(bmp.data() + 54, pixels, sizeof pixels), 0);

  // A second capture in the same folder replaces frame.txt and writes shaders again.
  ASSERT_TRUE(OpenCapture(capture_, folder));
  WriteHlslFile(capture_, "ps", 0x12, "ps text");
  CloseCapture(capture_);
  EXPECT_EQ(ReadAll(folder / "frame.txt", true), "     ps_0000000000000012.hlsl\n");
}

// A small draw gets its data lines, a larger one only its draw line.
TEST_F(Capture, DrawLinesAndTheDataOfSmallDraws) {
  const fs::path folder = CaptureFolder(data_, "captures", "111111");
  ASSERT_TRUE(OpenCapture(capture_, folder));
  DrawState state;
  state.target.data = 0x1000;
  state.vertexShaderHandle = 0x142;
  state.constants[0][1] = 2.5f;   // the game's c-96
  state.constants[96][0] = -1;    // c0
  StateDesc desc{};
  desc.blendEnable = 1;
  desc.sourceFactor = 0x302;
  desc.destinationFactor = 0x303;
  desc.depthEnable = 1;
  desc.depthFunction = 4;
  desc.depthWrite = 1;
  desc.constantDepthBias = -3;
  desc.slopeScaledDepthBias = 0.5f;
  desc.cullEnable = 1;
  desc.colorWriteMask = 0xF;
  DrawConstants constants{};
  constants.pc[0][0] = 0.25f;
  constants.pc[17][3] = 1;
  VertexInput input;
  input.usedRegisters = 0x1;
  // One used register takes four floats per vertex, so 4 vertices print the first 16 values and 17
  // to 20 must not appear.
  input.converted = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  LogCaptureDraw(capture_, state, {5, 4, 0x2000}, desc, constants);
  DumpCaptureDrawData(capture_, state, input, 4, constants);
  // The same state with 7 vertices and no depth target: DumpCaptureDrawData is called again but
  // must add nothing.
  LogCaptureDraw(capture_, state, {5, 7, 0}, desc, constants);
  DumpCaptureDrawData(capture_, state, input, 7, constants);
  CloseCapture(capture_);

  std::string pcLine = "     pc (0.250 0.000 0.000 0.000)";
  for (int i = 1; i < 17; ++i) pcLine += " (0.000 0.000 0.000 0.000)";
  pcLine += " (0.000 0.000 0.000 1.000)";
  // The c0 at the end of this line is pc[0], 0.25, from the draw constants; the c0 of -1 in the
  // data lines is the game's own, from state.constants[96].
  const std::string draw = " draw rt 00001000 ds %s prim 5 count %s vs 00000142 ps 00000000 blend 1 302 303 zen 1 4 "
                           "zwrite 1 zbias -3 0.50 cull 1 cw F c0 0.250 0.000 0.000 0.000";
  // The number in front counts the capture's draws from 0000.
  auto line = [&](const char* number, const char* ds, const char* count) {
    char text[256];
    std::snprintf(text, sizeof text, draw.c_str(), ds, count);
    return number + std::string(text);
  };
  EXPECT_EQ(ReadAll(folder / "frame.txt", true),
            line("0000", "00002000", "4") +
                "\n     verts [ 1 2 3 4 ] [ 5 6 7 8 ] [ 9 10 11 12 ] [ 13 14 15 16 ]"
                "\n     c-96 0 2.5 0 0\n     c0 -1 0 0 0\n" + pcLine + "\n" +
                line("0001", "00000000", "7") + "\n");
}

TEST_F(Capture, EachShaderIsWrittenOncePerCapture) {
  const fs::path folder = CaptureFolder(data_, "captures", "121212");
  ASSERT_TRUE(OpenCapture(capture_, folder));
  DrawState state;
  VertexInput input;
  input.usedRegisters = 0x1;
  VertexShaderKey vertexKey{};
  vertexKey.vertexShaderHash = 0x51;
  // Names the pixel shader's file too: the ps_ name expected below comes from this hash in the
  // vertex key, as pixelKey is left zeroed.
  vertexKey.pixelShaderHash = 0x52;
  PixelShaderKey pixelKey{};
  for (int draw = 0; draw < 3; ++draw) DumpCaptureShaders(capture_, state, input, vertexKey, pixelKey);
  CloseCapture(capture_);
  EXPECT_NE(ReadAll(folder / "vs_0000000000000051.hlsl").find("ReversedClip"), std::string::npos)
      << "the vertex shader as the renderers compile it";
  EXPECT_NE(ReadAll(folder / "ps_0000000000000052.hlsl").find("main"), std::string::npos);
  // Each of the three draws still names its shader in frame.txt, so a draw can be matched to its
  // file.
  EXPECT_EQ(Count(ReadAll(folder / "frame.txt", true), "vs_0000000000000051.hlsl"), 3u);
}

TEST(CaptureBmp, Header) {
  // Checked only when the environment names no capture folder, so the test also passes on a
  // machine where one is set.
  if (CaptureDirFromEnv().empty()) EXPECT_FALSE(CaptureEnabled());
  uint8_t h[54];
  BmpHeader(h, 640, 480, 640 * 480 * 4);
  // Copies the bytes out because fields such as the one at offset 2 are not aligned for a 32-bit
  // read.
  auto u32 = [&](size_t o) {
    uint32_t v;
    std::memcpy(&v, h + o, 4);
    return v;
  };
  EXPECT_EQ(h[0], 'B');
  EXPECT_EQ(h[1], 'M');
  EXPECT_EQ(u32(2), 640u * 480 * 4 + 54);
  EXPECT_EQ(u32(6), 0u);
  EXPECT_EQ(u32(10), 54u);
  EXPECT_EQ(u32(14), 40u);
  EXPECT_EQ(int32_t(u32(18)), 640);
  // A negative height marks the rows as stored top to bottom, so pixels can be written in the
  // order they are given.
  EXPECT_EQ(int32_t(u32(22)), -480);
  // The two 16-bit fields, low byte first: one plane, then 32 bits per pixel.
  EXPECT_EQ(h[26] | h[27] << 8, 1);
  EXPECT_EQ(h[28] | h[29] << 8, 32);
  EXPECT_EQ(u32(30), 0u);
  EXPECT_EQ(u32(34), 640u * 480 * 4);
  for (size_t o = 38; o < 54; ++o) EXPECT_EQ(h[o], 0) << o;
}

}  // namespace
}  // namespace gpu
