#pragma once
// The first lines of every fresh log: what the game runs on.
#include <windows.h>

#include <string>

// Logs the header (title and time, folder, OS, CPU, RAM, adapters, desktop,
// settings). Once, at start-up, unless relaunched.
void LogSystemInfo();

// A registry value as text, at most 255 bytes; empty when it cannot be read.
std::string ReadRegistryString(HKEY key, const char* value_name);
