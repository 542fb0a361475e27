/*
 * Turns the argument vector, the raw command line and environment text into plain values. The
 * functions keep no changing state; absent or unusable input yields an empty string, zero or a
 * default instead of an error. The instance number picks the log and hard-disk names, and the
 * claim name hashes that pair together with the folder path.
 */
#include "host/command_line.h"

#include <cwchar>
#include <cwctype>
#include <limits>

std::wstring FindOptionValue(const std::vector<std::wstring>& args, const std::wstring& name) {
  for (size_t i = 1; i < args.size(); ++i) {
    const std::wstring& arg = args[i];
    // A prefix is not yet a match: for "--data", an argument "--database" passes here, fails both
    // tests below and is skipped.
    if (arg.compare(0, name.size(), name) != 0) continue;
    if (arg.size() == name.size()) {
      if (i + 1 < args.size()) return args[i + 1];
      continue;
    }
    if (arg[name.size()] == L'=') return arg.substr(name.size() + 1);
  }
  return std::wstring();
}

bool HasWholeArgument(const std::vector<std::wstring>& args, const std::wstring& flag) {
  for (size_t i = 1; i < args.size(); ++i)
    if (args[i] == flag) return true;
  return false;
}

int64_t WideAtoi(const wchar_t* text) {
  while (*text == L' ' || (*text >= L'\t' && *text <= L'\r')) ++text;
  bool negative = false;
  if (*text == L'+' || *text == L'-') negative = *text++ == L'-';
  int64_t value = 0;
  for (; *text >= L'0' && *text <= L'9'; ++text) {
    // The test precedes the step, so the largest result is 2147483646 * 10 + 9 = 21474836469, past
    // 32 bits but far inside 64.
    if (value < std::numeric_limits<int32_t>::max()) value = value * 10 + (*text - L'0');
  }
  return negative ? -value : value;
}

int InstanceNumberFromArguments(const std::vector<std::wstring>& args) {
  static const std::wstring option = L"--instance";
  for (size_t i = 1; i < args.size(); ++i) {
    const std::wstring& arg = args[i];
    if (arg.compare(0, option.size(), option) != 0) continue;
    int64_t n = 0;
    if (arg.size() == option.size())
      n = i + 1 < args.size() ? WideAtoi(args[i + 1].c_str()) : 0;
    else
      n = WideAtoi(arg.c_str() + option.size());
    // The first match decides even when unusable: "--instance=3" leaves "=3", which reads as 0.
    if (n < 1) return 0;
    return n > 8 ? 8 : int(n);
  }
  return 0;
}

std::wstring ChooseDataFolder(const std::wstring& option_value, const wchar_t* environment_value) {
  if (!option_value.empty()) return option_value;
  if (environment_value && *environment_value) return environment_value;
  return std::wstring();
}

WindowRect WindowRectFromCommandLine(const std::wstring& raw_command_line) {
  WindowRect rect;
  const size_t at = raw_command_line.find(L" --window ");
  if (at == std::wstring::npos) return rect;
  int l = 0, t = 0, r = 0, b = 0;
  const wchar_t* numbers = raw_command_line.c_str() + at + 10;
  // Reading into locals first means that "10,20,300", with only three numbers, leaves the default
  // rectangle whole.
  if (std::swscanf(numbers, L"%d,%d,%d,%d", &l, &t, &r, &b) == 4) rect = {l, t, r, b};
  return rect;
}

std::string InstanceLogName(const std::string& base, int instance) {
  return instance >= 2 ? base + "-" + std::to_string(instance) : base;
}

std::string HardDiskFolderName(int instance) {
  return instance >= 2 ? "hdd" + std::to_string(instance) : "hdd";
}

std::wstring DataFolderClaimName(const std::wstring& short_title, const std::wstring& full_data_folder, int instance) {
  std::wstring key = full_data_folder;
  while (key.size() > 1 && (key.back() == L'\\' || key.back() == L'/')) key.pop_back();
  // With the trim above, "C:/Games/" and "c:\games" both become "c:\games".
  for (wchar_t& c : key) c = c == L'/' ? L'\\' : wchar_t(std::towlower(c));
  // The pair by its names, so that the rule for which instances share stays in one place.
  const std::string pair = InstanceLogName("log", instance) + "|" + HardDiskFolderName(instance);
  // Instances 0 and 1 both append "|log|hdd", instance 2 appends "|log-2|hdd2".
  key += L'|';
  key.append(pair.begin(), pair.end());
  uint64_t hash = 0xCBF29CE484222325ull;  // FNV-1a over the UTF-16 units
  for (wchar_t c : key) {
    hash ^= uint16_t(c);
    hash *= 0x100000001B3ull;
  }
  wchar_t hex[17];
  for (int i = 0; i < 16; ++i) hex[i] = L"0123456789abcdef"[(hash >> (60 - 4 * i)) & 15];
  hex[16] = 0;
  return L"Local\\" + short_title + L"Data-" + hex;
}

std::wstring ReadWholeName(uint32_t (*read)(wchar_t* buffer, uint32_t size, void* context), void* context) {
  std::wstring buffer(260, L'\0');
  for (;;) {
    const uint32_t n = read(buffer.data(), uint32_t(buffer.size()), context);
    if (n == 0) return std::wstring();
    // A result equal to the size means a cut name, so only a smaller one is whole.
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    // Doubling from 260 passes 16640 and reaches 33280, the last size tried before giving up.
    if (buffer.size() >= 32768) return std::wstring();
    buffer.resize(buffer.size() * 2);
  }
}
