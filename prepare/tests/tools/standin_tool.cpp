// A stand-in for the build's external tools, for tests and the bench. Copied
// into a compiler folder as quarlex.exe, clang.exe and lld-link.exe, it acts
// as the tool its file name says: it checks its command line the way the
// real tool would read it, writes the files the real tool leaves, and ends
// with the real tool's exit codes. Its arguments go to standard output
// (compile.log), one per line, so tests see how the command line was split.
//
// Behaviour is chosen by "standin.txt" beside it: lines "<tool>.<key>=<value>":
//   quarlex.mode      = ok | fail | missing-runtime | no-output | hang
//   quarlex.source_bytes = size of each translated source (default 2048)
//   clang.work_us_per_kb = busy work per KB of source, to act like a compiler
//   clang.fail        = source file name whose compile fails (exit 1)
//   clang.crash       = source file name whose compile crashes midway
//   clang.hang        = source file name whose compile never ends
//   lld-link.library  = a file copied as the linked library (the real sample library)
//   lld-link.fail     = 1: write part of the library, then fail
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::map<std::string, std::string> settings;

std::string Narrow(const std::wstring& text) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(size_t(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), n, nullptr, nullptr);
  return out;
}

fs::path OwnPath() {
  wchar_t buffer[32768];
  const DWORD n = GetModuleFileNameW(nullptr, buffer, DWORD(std::size(buffer)));
  return fs::path(std::wstring(buffer, n));
}

void LoadSettings(const fs::path& folder) {
  std::ifstream in(folder / "standin.txt");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const size_t eq = line.find('=');
    if (eq != std::string::npos) settings[line.substr(0, eq)] = line.substr(eq + 1);
  }
}

std::string Setting(const std::string& key, const std::string& fallback = "") {
  const auto it = settings.find(key);
  return it == settings.end() ? fallback : it->second;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes only when the content changed, as a translator that keeps file
// times of unchanged outputs does; an unchanged source is not compiled again.
void WriteIfChanged(const fs::path& path, const std::string& content) {
  std::error_code ec;
  if (fs::exists(path, ec) && ReadAll(path) == content) return;
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

void Hang() {
  for (;;) Sleep(1000);
}

int Fail(const std::string& message) {
  std::printf("%s\n", message.c_str());
  std::fflush(stdout);
  return 1;
}

// "partitions = N" from the [xbe] table; enough of TOML for the stand-in.
int PartitionsOf(const fs::path& config) {
  std::istringstream text(ReadAll(config));
  std::string line;
  while (std::getline(text, line)) {
    const size_t at = line.find("partitions");
    const size_t eq = line.find('=');
    if (at != std::string::npos && eq != std::string::npos && at < eq) return std::atoi(line.c_str() + eq + 1);
  }
  return 0;
}

int Translator(const std::vector<std::wstring>& args) {
  const std::string mode = Setting("quarlex.mode", "ok");
  if (mode == "missing-runtime") return int(0xC0000135);  // what the loader reports without msvcp140.dll
  if (args.size() != 6 || args[4] != L"--xdk") return Fail("quarlex: usage: quarlex <config> <xbe> <work> --xdk <xdk>");
  const fs::path config = args[1], xbe = args[2], work = args[3], xdk = args[5];
  if (!fs::is_regular_file(config)) return Fail("quarlex: cannot read the configuration " + Narrow(config.wstring()));
  if (!fs::is_regular_file(xbe)) return Fail("quarlex: cannot read the image " + Narrow(xbe.wstring()));
  if (!fs::is_directory(work) || !fs::equivalent(work, fs::current_path()))
    return Fail("quarlex: the work folder is not the current folder");
  if (mode == "hang") Hang();
  if (mode == "fail") return Fail("quarlex: error: the image does not match its configuration");
  if (mode == "no-output") return 0;

  const int partitions = PartitionsOf(config);
  const size_t bytes = size_t(std::atoi(Setting("quarlex.source_bytes", "2048").c_str()));
  const std::string xbe_bytes = ReadAll(xbe);
  auto source = [&](const std::string& name) {
    std::string text = "// " + name + " translated from an image of " + std::to_string(xbe_bytes.size()) + " bytes\n";
    while (text.size() < bytes) text += "static int filler_" + std::to_string(text.size()) + ";\n";
    return text;
  };
  WriteIfChanged(work / "x86_func_mapping.cpp", source("x86_func_mapping"));
  for (int i = 0; i < partitions; ++i)
    WriteIfChanged(work / ("x86_xalt." + std::to_string(i) + ".cpp"), source("x86_xalt." + std::to_string(i)));
  WriteIfChanged(work / "x86_xalt_shared.h", "// shared declarations\n");
  WriteIfChanged(work / "exports.def", "EXPORTS\n  X86FuncMappings\n");
  return 0;
}

int Compiler(const std::vector<std::wstring>& args) {
  std::wstring source, output;
  bool system_include = false, include = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == L"-c" && i + 1 < args.size()) source = args[++i];
    else if (args[i] == L"-o" && i + 1 < args.size()) output = args[++i];
    else if (args[i] == L"-isystem" && i + 1 < args.size()) system_include = fs::is_directory(args[++i]);
    else if (args[i].rfind(L"-I", 0) == 0) include = fs::is_directory(args[i].substr(2));
  }
  if (source.empty() || output.empty()) return Fail("clang: error: no input or output file");
  if (!system_include || !include) return Fail("clang: error: include folder not found");
  const std::string name = Narrow(source);
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) return Fail("clang: error: no such file or directory: '" + name + "'");
  const std::string text = ReadAll(source);
  // Busy work in proportion to the source, as a compiler spends it.
  const long long work_us = std::atoll(Setting("clang.work_us_per_kb", "0").c_str()) * (long long)(text.size() / 1024 + 1);
  const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(work_us);
  volatile unsigned spin = 0;
  while (std::chrono::steady_clock::now() < until) spin = spin + 1;
  if (Setting("clang.hang") == name) Hang();
  if (Setting("clang.fail") == name) return Fail(name + ":1:1: error: unknown type name 'x86_bad'");
  std::ofstream object(fs::path(output), std::ios::binary | std::ios::trunc);
  object << "OBJ " << name << "\n";
  if (Setting("clang.crash") == name) {
    object.flush();
    *static_cast<volatile int*>(nullptr) = 1;  // dies the way a crashing compiler does
  }
  object << text;
  return object ? 0 : Fail("clang: error: cannot write " + Narrow(output));
}

int Linker(const std::vector<std::wstring>& args) {
  fs::path out, def, implib;
  std::vector<fs::path> inputs;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::wstring& a = args[i];
    if (a.rfind(L"/out:", 0) == 0) out = a.substr(5);
    else if (a.rfind(L"/def:", 0) == 0) def = a.substr(5);
    else if (a.rfind(L"/implib:", 0) == 0) implib = a.substr(8);
    else if (a[0] != L'/') inputs.push_back(a);
  }
  if (out.empty()) return Fail("lld-link: error: no output file");
  if (!fs::is_regular_file(def)) return Fail("lld-link: error: cannot open " + Narrow(def.wstring()));
  for (const fs::path& input : inputs)
    if (!fs::is_regular_file(input)) return Fail("lld-link: error: could not open '" + Narrow(input.wstring()) + "'");
  HANDLE file = CreateFileW(out.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE)
    return Fail("lld-link: error: failed to write the output file '" + Narrow(out.wstring()) + "': permission denied");
  std::string library;
  const std::string real = Setting("lld-link.library");
  if (!real.empty()) {
    library = ReadAll(fs::path(real));
    if (library.empty()) {
      CloseHandle(file);
      return Fail("lld-link: error: cannot read " + real);
    }
  } else {
    library = "MZ stand-in library of";
    for (const fs::path& input : inputs) library += " " + Narrow(input.wstring());
  }
  const bool fail = Setting("lld-link.fail") == "1";
  DWORD written = 0;
  WriteFile(file, library.data(), DWORD(fail ? library.size() / 2 : library.size()), &written, nullptr);
  CloseHandle(file);
  if (fail) return Fail("lld-link: error: undefined symbol: x86_missing");
  std::ofstream(implib, std::ios::binary) << "import library";
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  _setmode(_fileno(stdout), _O_BINARY);  // lines end in LF alone, as LLVM's tools write them
  const fs::path self = OwnPath();
  LoadSettings(self.parent_path());
  std::vector<std::wstring> args(argv, argv + argc);
  for (size_t i = 1; i < args.size(); ++i) std::printf("arg: %s\n", Narrow(args[i]).c_str());
  std::fflush(stdout);
  const std::wstring tool = self.filename().wstring();
  if (_wcsicmp(tool.c_str(), L"quarlex.exe") == 0) return Translator(args);
  if (_wcsicmp(tool.c_str(), L"clang.exe") == 0) return Compiler(args);
  if (_wcsicmp(tool.c_str(), L"lld-link.exe") == 0) return Linker(args);
  return Fail("stand-in tool: unknown tool name " + Narrow(tool));
}
