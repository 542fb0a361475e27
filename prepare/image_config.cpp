/*
 * Reads the [xbe] keys from a configuration's TOML text and picks the configuration that fits an
 * XBE. Values of the wrong type fall back to defaults, so only text that does not parse is
 * rejected.
 */
#include "prepare/image_config.h"

#include <cmath>

#include <toml++/toml.h>

namespace {

// The typed read shared by every integer key: integers as they are, integral
// finite floats as that integer, booleans as 0 or 1, anything else 0.
int64_t ReadInteger(const toml::node* node) {
  if (!node) return 0;
  if (const auto* value = node->as_integer()) return value->get();
  if (const auto* value = node->as_floating_point()) {
    const double d = value->get();
    // Beyond the 64-bit range the conversion is undefined; no real value
    // lies there.
    if (!std::isfinite(d) || d != std::floor(d) || d < -9.2233720368547758e18 || d >= 9.2233720368547758e18)
      return 0;
    // 4.0 arrives here and gives 4; 4.5 has already returned 0.
    return int64_t(d);
  }
  if (const auto* value = node->as_boolean()) return value->get() ? 1 : 0;
  return 0;
}

}  // namespace

std::optional<ImageConfigKeys> ParseImageConfigText(std::string_view text) {
  toml::table parsed;
  try {
    parsed = toml::parse(text);
  } catch (const toml::parse_error&) {
    return std::nullopt;
  }
  ImageConfigKeys keys;
  const toml::table* xbe = parsed["xbe"].as_table();
  // Valid TOML without an [xbe] table still yields keys, with an empty path and zeros.
  if (!xbe) return keys;
  if (const auto* path = xbe->get_as<std::string>("path")) keys.path = path->get();
  keys.entry = ReadInteger(xbe->get("entry"));
  keys.partitions = ReadInteger(xbe->get("partitions"));
  return keys;
}

std::string_view ConfigFileName(std::string_view path) {
  const size_t slash = path.find_last_of("\\/");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

int ChooseImageConfig(const std::vector<ImageConfigKeys>& configs, std::string_view xbe_file,
                      std::optional<uint32_t> entry_point) {
  int remembered = -1;
  for (size_t i = 0; i < configs.size(); ++i) {
    if (ConfigFileName(configs[i].path) != xbe_file) continue;
    // With entries 4096 and 8192 under the same file name, entry point 8192 picks the second; an
    // unknown entry point picks the first. The comparison is 64-bit, so a negative or oversized
    // entry never matches.
    if (entry_point && configs[i].entry == int64_t(*entry_point)) return int(i);
    if (remembered < 0) remembered = int(i);
  }
  return remembered;
}

uint64_t PartitionCountOf(const ImageConfigKeys& keys) {
  // 4294967296 and -1 both give 0, which leaves SourceBaseNames with x86_func_mapping alone.
  if (keys.partitions < 0 || keys.partitions > int64_t(UINT32_MAX)) return 0;
  return uint64_t(keys.partitions);
}
