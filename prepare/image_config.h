#pragma once
// The three keys of an image configuration file's [xbe] table that the
// preparation reads (the rest of the file belongs to the translator), and the
// choice of a configuration for an image.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct ImageConfigKeys {
  std::string path;        // [xbe] path, empty when missing or not a string
  int64_t entry = 0;       // [xbe] entry
  int64_t partitions = 0;  // [xbe] partitions
};

// Null when the text is not TOML.
std::optional<ImageConfigKeys> ParseImageConfigText(std::string_view text);

// The part of a configured XBE path after its last '\' or '/'.
std::string_view ConfigFileName(std::string_view path);

// Index of the configuration to use among those that parsed, in listing order:
// the first whose file name equals xbe_file (letter case included) and whose
// entry equals the XBE's entry point; failing that, the first with the right
// file name. -1 when none names the file.
int ChooseImageConfig(const std::vector<ImageConfigKeys>& configs, std::string_view xbe_file,
                      std::optional<uint32_t> entry_point);

// [xbe] partitions as the count of translated sources. A value outside the
// unsigned 32-bit range is a broken configuration and counts as 0.
uint64_t PartitionCountOf(const ImageConfigKeys& keys);
