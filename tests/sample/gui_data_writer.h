#pragma once
// Test-side writer of GUI data files ("KVD DATAFILE2.0") from a readable
// description, one node a line, two spaces of indent a level below its
// parent, the first line the root:
//
//   ROOT
//     WINDOW = options_main
//       CELLROW7 = 1 1 1
//
// "NAME = value" or just "NAME" (empty value). It lays the file out apart
// from the program's writer (children blocks placed depth-first, every
// string stored anew), so a round trip through both checks the reader.
#include <cstdint>
#include <string>
#include <vector>

std::vector<uint8_t> MakeGuiDataFile(const std::string& description);
