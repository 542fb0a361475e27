/*
 * Prepares the guest world for the file tests and gives them helpers to lay out guest records,
 * call exports and fill the scratch drives. A gtest environment runs SetUpGuest before the tests,
 * which fills the routine addresses behind Guest(). Call keeps one context and guest stack per
 * host thread, so tests may call exports from several threads at once. Drives changes the kernel's
 * device map and disc image, which outlive the object, so one instance should be live at a time.
 */
#include "tests/files/environment.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "kernel/devices.h"
#include "kernel/export_table.h"
#include "kernel/guest_check.h"
#include "kernel/threads.h"
#include "kernel/xdvdfs.h"
#include "runtime/runtime.h"
#include "tests/sample/xdvdfs_writer.h"
#include "tests/support/guest_setup.h"

namespace filetest {
namespace {

Routines g_routines;

const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new support::SetUpOnce(SetUpGuest));

// The guest stack of the calling host thread's context.
X86Context& ThreadContext() {
  thread_local X86Context ctx{};
  thread_local uint32_t stack = 0;
  // The stack is allocated on a thread's first call and kept for later ones; esp starts 16 bytes
  // below its end, at stack + 0xFFF0, and pushes move it down.
  if (!stack) {
    stack = kernel::AllocatePool(0x10000, 16);
    ctx.esp = stack + 0x10000 - 16;
  }
  return ctx;
}

}  // namespace

bool SetUpGuest() {
  HMODULE library = support::LoadSampleLibrary();
  if (!library) return false;
  // The initializers are positional: their order must match the fields save, load, list,
  // read_part.
  g_routines = Routines{support::RegisterRoutine(library, "FsSaveGame"), support::RegisterRoutine(library, "FsLoadGame"),
                        support::RegisterRoutine(library, "FsListFolder"),
                        support::RegisterRoutine(library, "FsReadPart")};
  return true;
}

const Routines& Guest() { return g_routines; }

uint32_t Block(uint32_t size) { return support::PoolBlock(size); }

// One block holds both parts: length at 0, maximum at 2, text pointer at 4 and the characters from
// 16. E:\b.sav has 8 characters, so its block is 24 bytes. No terminator is stored, and
// maximum_extra raises the recorded maximum without adding storage.
uint32_t Ansi(const std::string& text, uint16_t maximum_extra) {
  const uint32_t block = Block(16 + uint32_t(text.size()));
  Put(block + 16, text);
  kernel::WriteGuest16(block, uint16_t(text.size()));
  kernel::WriteGuest16(block + 2, uint16_t(text.size() + maximum_extra));
  Write(block + 4, block + 16);
  return block;
}

uint32_t Attributes(const std::string& name, uint32_t root) {
  const uint32_t block = Block(12);
  Write(block, root);
  Write(block + 4, Ansi(name));
  return block;
}

uint32_t CString(const std::string& text) {
  const uint32_t block = Block(uint32_t(text.size()) + 1);
  Put(block, text);
  return block;
}

uint32_t EdgeOfMemory(uint32_t readable) { return support::EdgeOfMemory(readable); }

// The export must pop the return address and its arguments: five arguments make 4 + 20 = 24 bytes.
// A mismatch fails the test, but eax is still returned.
uint32_t CallOn(X86Context& ctx, uint32_t ordinal, std::initializer_list<uint32_t> args) {
  const support::ExportCall call = support::CallThunk(ctx, ordinal, args.begin(), args.size(), kHostReturnSentinel);
  EXPECT_EQ(call.popped, 4 + 4 * args.size()) << x86_kernel_export_name(ordinal);
  return call.eax;
}

uint32_t Call(uint32_t ordinal, std::initializer_list<uint32_t> args) { return CallOn(ThreadContext(), ordinal, args); }

void OnKernelThread(const std::function<void(X86Context&)>& body) { support::OnKernelThread("files test", body); }

std::string Bytes(uint32_t address, uint32_t length) {
  return std::string(reinterpret_cast<const char*>(kernel::GuestBase + address), length);
}

void Put(uint32_t address, const std::string& bytes) {
  std::memcpy(kernel::GuestBase + address, bytes.data(), bytes.size());
}

Drives::Drives() {
  std::filesystem::create_directories(game());
  kernel::SetDiscImage(nullptr);
  kernel::InitDeviceMap(game().wstring(), hdd().wstring());
}

// This body runs before root_ is destroyed, so the kernel drops the image first; Windows could
// refuse to delete game.iso while it is open.
Drives::~Drives() { kernel::SetDiscImage(nullptr); }

void Drives::Make(const std::filesystem::path& path, const std::string& bytes) const {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

std::string Drives::Slurp(const std::filesystem::path& path) const {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void Drives::UseDisc(const std::vector<std::pair<std::string, std::string>>& files) {
  sample::DiscNode root{"", true, {}, {}};
  for (const auto& [path, bytes] : files) {
    sample::DiscNode* folder = &root;
    size_t start = 0;
    while (true) {
      const size_t stop = path.find('\\', start);
      const std::string name = path.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
      if (stop == std::string::npos) {
        if (!name.empty()) folder->children.push_back({name, false, std::vector<uint8_t>(bytes.begin(), bytes.end()), {}});
        break;
      }
      sample::DiscNode* next = nullptr;
      for (sample::DiscNode& child : folder->children)
        if (child.directory && child.name == name) next = &child;
      if (!next) {
        folder->children.push_back({name, true, {}, {}});
        // Taken after push_back, because growing the vector can move the children.
        next = &folder->children.back();
      }
      folder = next;
      start = stop + 1;
    }
  }
  sample::DiscFile disc;
  std::string error;
  ASSERT_TRUE(sample::WriteDisc(root, disc, error)) << error;
  const std::filesystem::path iso = Drives::root() / "game.iso";
  Make(iso, std::string(disc.bytes.begin(), disc.bytes.end()));
  auto image = std::make_unique<kernel::DiscImage>();
  ASSERT_TRUE(image->Open(iso.wstring(), error)) << error;
  kernel::SetDiscImage(std::move(image));
  kernel::InitDeviceMap(iso.wstring(), hdd().wstring());
}

uint32_t RunChild(const std::string& test_name, const std::wstring& value, std::string& output) {
  const support::ChildRun run = support::RunTestInChild(test_name, {{L"VARNIX_FILES_TEST", value.c_str()}});
  output += run.output;
  return run.exit_code;
}

}  // namespace filetest
