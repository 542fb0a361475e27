#pragma once
// What is checked before a build starts, the tail of the tools' output after
// it failed, and the removal of the compiler folder once it is not needed.
#include <cstdint>
#include <string>
#include <vector>

#include "prepare/images.h"

// The first failing test's message for the player, or empty. Creates the
// work folders.
std::wstring CheckPreparationPreconditions(const std::vector<ImageToBuild>& build);

// At most the last 1500 bytes of compile.log, from a whole line on; empty when
// there is no log.
std::wstring ReadCompileLogTail();

// The progress window's tick: delete the compiler files after a successful
// build.
extern bool DeleteCompilerTick;

// Removes the compiler folder when the build is done and the tick is set.
void DeleteCompilerFolder();

// The system's text for a Win32 error code, on one line.
std::string SystemMessage(uint32_t error);

// Removes a folder and everything in it without following a junction or a
// symbolic link inside it: the link itself is removed, never what it points
// at. True when the folder is gone (or was not there); otherwise the first
// failure's message.
bool RemoveFolderTree(const std::wstring& folder, std::string& failure);
