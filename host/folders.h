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

// Claims the data folder with this instance's log and hard-disk folder pair
// for the life of the process. False when another process holds the claim:
// two processes on one pair would truncate each other's log and write the
// same saves. A relaunch claims beside the instance it replaces, which still
// holds the claim while it hands over; a --prepare run waits for the claim.
bool ClaimDataFolder();
int ParseInstanceNumber();

void WriteConsoleLine(const std::wstring& text);

// Host paths travel inside as UTF-16 or as UTF-8 text (log lines, the boot's
// folders); any name the host's file system takes survives the round trip.
std::string ToUtf8(const std::wstring& text);
std::wstring FromUtf8(const std::string& text);
