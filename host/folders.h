#pragma once
// Where things live: the executable's folder, the data folder (settings,
// logs, crash dumps, hard disks, game code) and the cache folder; the command
// line as arguments; this copy's instance number; lines for a front end.
#include <filesystem>
#include <string>
#include <vector>

std::filesystem::path GetExecutableFolder();

// The program's arguments, program name first.
std::vector<std::wstring> GetCommandLineArguments();
std::wstring GetCommandLineValue(const std::wstring& name);
bool HasCommandLineFlag(const std::wstring& flag);

void InitDataFolder();
bool HasDataFolder();
std::filesystem::path GetDataFolder();
std::filesystem::path GetCacheFolder();
// Set when the requested data folder could not be created; the executable's
// folder is used instead. The start-up logs it once the log is open.
std::string GetDataFolderError();

int GetInstanceNumber();
int ParseInstanceNumber();

void WriteConsoleLine(const std::wstring& text);

// Host paths travel inside as UTF-16 or as UTF-8 text (log lines, the boot's
// folders); any name the host's file system takes survives the round trip.
std::string ToUtf8(const std::wstring& text);
std::wstring FromUtf8(const std::string& text);
