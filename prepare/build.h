#pragma once
// The whole build of the game-code libraries: translate every image, compile
// what is not current, link image by image, write each image's stamp.
#include <vector>

#include "prepare/images.h"

// True when every library was linked and its stamp written; false on a
// failure (PreparationProgress.text says why) or a stop (text left empty).
bool BuildGameCode(const std::vector<ImageToBuild>& images);

// Where the translator's command line is made; exposed for its tests.
std::wstring MakeTranslatorCommandLine(const GameImageInfo& image);
std::wstring MakeLinkCommandLine(const GameImageInfo& image);
