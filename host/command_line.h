#pragma once
// Reading the command line and the environment into the few decisions the
// shell makes from them. Platform-free: the Windows side hands in the
// argument vector (program name first) and the raw command line.
#include <cstdint>
#include <string>
#include <vector>

// The value of an option given as "--name value" or "--name=value"; empty when
// the option is absent or has no value. The first matching argument decides.
std::wstring FindOptionValue(const std::vector<std::wstring>& args, const std::wstring& name);

// Some argument after the program name equals flag exactly.
bool HasWholeArgument(const std::vector<std::wstring>& args, const std::wstring& flag);

// The instance number, 0 to 8, from an argument that begins with "--instance":
// "--instance 3" (value in the next argument) or "--instance3". Only arguments
// of their own count, so a game path that merely contains the word does not
// change the instance, its save folder or its log.
int InstanceNumberFromArguments(const std::vector<std::wstring>& args);

// The C runtime's atoi over wide text: leading blanks, an optional sign,
// decimal digits; 0 when there are none. Saturates instead of overflowing.
int64_t WideAtoi(const wchar_t* text);

// The data folder the player or a launcher asked for: the --data value, else
// the TOVRIGAN_DATA value (null when unset); empty values count as not given.
std::wstring ChooseDataFolder(const std::wstring& option_value, const wchar_t* environment_value);

// The game window's first rectangle: " --window l,t,r,b" in the raw command
// line; the default stands unless all four numbers are read.
struct WindowRect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 1280;
  int32_t bottom = 720;
};
WindowRect WindowRectFromCommandLine(const std::wstring& raw_command_line);

// A name read by a system call that cuts it to the buffer (GetModuleFileNameW):
// read(buffer, size) returns the characters written, size when it was cut.
// The buffer grows until the whole name fits, up to 32768 characters; an
// empty result means the name could not be read whole.
std::wstring ReadWholeName(uint32_t (*read)(wchar_t* buffer, uint32_t size, void* context), void* context);

// Per-instance names: instance 2 and up get their own log and hard disk;
// instance 1 shares instance 0's.
std::string InstanceLogName(const std::string& base, int instance);
std::string HardDiskFolderName(int instance);

// The name of the object one process holds while it uses a data folder with
// one log and hard-disk folder pair (instances 0 and 1 share theirs): the
// same for the same full folder path in any letter case, for any instance of
// one pair. "Local\" + short title + "Data-" + 16 hex digits.
std::wstring DataFolderClaimName(const std::wstring& short_title, const std::wstring& full_data_folder, int instance);
