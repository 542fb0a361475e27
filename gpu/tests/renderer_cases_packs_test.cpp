// Renderer cases of texture dumps and replacement packs, driven through the
// front end, which takes the dump and pack folders in at a renderer's start
// and before every present, whichever renderer runs.
#include "gpu/tests/renderer_cases.h"

#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <tuple>
#include <vector>

#include "gpu/texture_dumper.h"
#include "host/folders.h"
#include "host/settings.h"

namespace renderercases {
namespace {

constexpr uint32_t FrontData = 0x00100000;  // physical
constexpr uint32_t TextureData = 0x00700000;
constexpr uint32_t Red = 0xFFFF0000, Green = 0xFF00FF00, Blue = 0xFF0000FF, White = 0xFFFFFFFF;

void UseFolders(bool pack, bool dump) {
  GetSettings().custom_textures = pack;
  GetSettings().dump_textures = dump;
  GetSettings().texture_dump_format = 1;  // DDS
}

// The program's data folder without the dumps and packs of an earlier case,
// and the pack index indexed again from the empty folder: a texture the
// index holds is not dumped, whether packs are on or off.
void FreshTextureFolders() {
  UseFolders(false, false);
  gpu::texturedumper::RefreshFolders();  // closes the folder's watch
  std::error_code ec;
  const std::filesystem::path textures = GetDataFolder() / "textures";
  std::filesystem::remove_all(textures, ec);
  std::filesystem::create_directories(textures / "replacement", ec);
  UseFolders(true, false);
  EXPECT_TRUE(gpu::texturedumper::RefreshFolders()) << "the empty pack indexed";
  UseFolders(false, false);
  gpu::texturedumper::RefreshFolders();
}

// The one DDS dump in the data folder's dumps.
std::filesystem::path TheDump() {
  std::filesystem::path dump;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(GetDataFolder() / "textures" / "dumps", ec))
    if (entry.path().extension() == ".dds") dump = entry.path();
  return dump;
}

// The dump put into the pack under its own name, its 2 x 2 texels all of
// one colour (the B8G8R8A8 texels end the file).
void PackCopy(const std::filesystem::path& dump, uint32_t colour) {
  std::ifstream in(dump, std::ios::binary);
  std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  ASSERT_GE(bytes.size(), 128u + 16u);
  for (size_t at = bytes.size() - 16; at < bytes.size(); at += 4) std::memcpy(&bytes[at], &colour, 4);
  const std::filesystem::path pack = GetDataFolder() / "textures" / "replacement";
  std::filesystem::create_directories(pack);
  std::ofstream(pack / dump.filename(), std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

#define EXPECT_QUADRANTS(picture, a, b, c, d)                                                          \
  for (const auto& [x, y, colour] : {std::tuple{160u, 120u, a}, {480u, 120u, b}, {160u, 360u, c}, \
                                     {480u, 360u, d}})                                                 \
  EXPECT_TRUE(PixelIs(picture, x, y, colour))

// The texture of the cases: a swizzled 2 x 2 of four colours (Morton order
// is row order), its header's address.
uint32_t PutTexture() {
  const uint32_t texels[4] = {Red, Green, Blue, White};
  std::memcpy(Guest(Virtual(TextureData)), texels, sizeof texels);
  return TextureHeader(1, TextureData, 0x06, 1, 1);
}

// A frame of the game through the front end: the texture over the whole
// front buffer, presented.
Picture Frame(CaseRenderer& r, gpu::Backend& game, uint32_t texture) {
  const gpu::SurfaceRef front = Surface(0, FrontData, 640, 480);
  game.Clear(StateFor(front), 0, nullptr, ColourFlags, 0xFF000000, 0, 0);
  PutQuad(0, 0, 640, 480);
  game.Draw(QuadState(front, texture), 6, 0, 4, nullptr);
  game.Present(front);
  game.WaitIdle();
  return r.Presented();
}

// Frames until one shows `colour` (the pack is indexed half a second after
// its folder's last change), for at most three seconds: the last one.
Picture FrameShowing(CaseRenderer& r, gpu::Backend& game, uint32_t texture, uint32_t colour) {
  Picture p;
  for (int i = 0; i < 300; ++i) {
    p = Frame(r, game, texture);
    if (PixelIs(p, 160, 120, colour)) break;
    Sleep(10);
  }
  return p;
}

// A sampled texture is dumped; the dump put back blue as a pack image
// replaces it once the pack is indexed and the image loaded; the pack image
// made green shows once the pack is indexed again; with packs off, the
// game's own texels come back.
void PacksAndDumpsThroughTheFrontEnd(CaseRenderer& r) {
  FreshTextureFolders();
  const uint32_t texture = PutTexture();
  UseFolders(false, true);
  const std::unique_ptr<gpu::Backend> game = FrontEnd(r);
  auto frame = [&] { return Frame(r, *game, texture); };
  auto frameShowing = [&](uint32_t colour) { return FrameShowing(r, *game, texture, colour); };
  Picture p = frame();
  EXPECT_QUADRANTS(p, Red, Green, Blue, White);
  gpu::texturedumper::WaitForJobs();
  const std::filesystem::path dump = TheDump();
  ASSERT_FALSE(dump.empty()) << "the sampled texture was dumped";

  PackCopy(dump, Blue);
  UseFolders(true, false);
  p = frameShowing(Blue);
  EXPECT_QUADRANTS(p, Blue, Blue, Blue, Blue);

  PackCopy(dump, Green);
  p = frameShowing(Green);
  EXPECT_QUADRANTS(p, Green, Green, Green, Green);

  // The present after the change takes it in, the next draw lets the
  // replacement go, and the one after it makes the game's image again.
  UseFolders(false, false);
  for (int i = 0; i < 3; ++i) p = frame();
  EXPECT_QUADRANTS(p, Red, Green, Blue, White);
}
RENDERER_CASE(PacksAndDumpsThroughTheFrontEnd);

// With packs on before the renderer starts, the pack image taken during its
// first frame shows in that frame and stays in the frames after it.
void PackImageFromTheFirstFrame(CaseRenderer& r) {
  FreshTextureFolders();
  const uint32_t texture = PutTexture();
  const gpu::SurfaceRef front = Surface(0, FrontData, 640, 480);
  auto draw = [&](gpu::Backend& game) {
    PutQuad(0, 0, 640, 480);
    game.Draw(QuadState(front, texture), 6, 0, 4, nullptr);
    game.WaitIdle();
  };
  {
    UseFolders(false, true);
    const std::unique_ptr<gpu::Backend> dumping = FrontEnd(r);
    draw(*dumping);
    gpu::texturedumper::WaitForJobs();
  }
  const std::filesystem::path dump = TheDump();
  ASSERT_FALSE(dump.empty()) << "the sampled texture was dumped";
  PackCopy(dump, Blue);

  UseFolders(true, false);
  r.Stop();
  r.Start();
  const std::unique_ptr<gpu::Backend> game = FrontEnd(r);
  for (int frame = 1; frame <= 3; ++frame) {
    game->Clear(StateFor(front), 0, nullptr, ColourFlags, 0xFF000000, 0, 0);
    draw(*game);
    if (frame == 1) {
      // The first use asked for the image; the next one in the frame takes it.
      gpu::texturedumper::WaitForJobs();
      draw(*game);
    }
    game->Present(front);
    game->WaitIdle();
    const Picture p = r.Presented();
    SCOPED_TRACE(frame);
    EXPECT_QUADRANTS(p, Blue, Blue, Blue, Blue);
  }
}
RENDERER_CASE(PackImageFromTheFirstFrame);

// A pack image shows; while the renderer is switched it is replaced in the
// pack: the renderer started after the switch shows the new image, not the
// one the renderer before it had made.
void PackImageReplacedOnARendererSwitch(CaseRenderer& r) {
  FreshTextureFolders();
  const uint32_t texture = PutTexture();
  UseFolders(false, true);
  {
    const std::unique_ptr<gpu::Backend> dumping = FrontEnd(r);
    Frame(r, *dumping, texture);
    gpu::texturedumper::WaitForJobs();
  }
  const std::filesystem::path dump = TheDump();
  ASSERT_FALSE(dump.empty()) << "the sampled texture was dumped";
  PackCopy(dump, Blue);
  UseFolders(true, false);
  {
    const std::unique_ptr<gpu::Backend> game = FrontEnd(r);
    const Picture p = FrameShowing(r, *game, texture, Blue);
    EXPECT_QUADRANTS(p, Blue, Blue, Blue, Blue);
  }
  r.Stop();
  PackCopy(dump, Green);
  r.Start();
  const std::unique_ptr<gpu::Backend> game = FrontEnd(r);
  const Picture p = FrameShowing(r, *game, texture, Green);
  EXPECT_QUADRANTS(p, Green, Green, Green, Green);
}
RENDERER_CASE(PackImageReplacedOnARendererSwitch);

}  // namespace
}  // namespace renderercases
