// The [xbe] keys of image configuration files and the choice among them.
#include <gtest/gtest.h>

#include "prepare/image_config.h"

namespace {

// These tests feed TOML text through ParseImageConfigText and check the keys read from its [xbe]
// table, the partition count taken from them, and which configuration is chosen for an image by
// file name and entry point. Parse reports text that fails to parse but carries on with default
// keys, so the comparisons after it still run.
ImageConfigKeys Parse(const std::string& text) {
  const std::optional<ImageConfigKeys> keys = ParseImageConfigText(text);
  EXPECT_TRUE(keys.has_value()) << text;
  return keys.value_or(ImageConfigKeys{});
}

TEST(ImageConfig, TypedReadsOfEntryAndPartitions) {
  // A float counts only when it is whole and fits the integer: 12.0 reads 12, but 12.5, inf, nan
  // and 1e300 read 0. A quoted number is a string and also reads 0.
  struct Case {
    const char* value;
    int64_t read;
  } cases[] = {
      {"12", 12}, {"12.0", 12}, {"12.5", 0}, {"\"12\"", 0}, {"true", 1}, {"false", 0},
      {"2097152.0", 0x200000}, {"inf", 0}, {"nan", 0}, {"1e300", 0}, {"[1]", 0}, {"-3", -3},
  };
  for (const Case& c : cases) {
    const std::string value = c.value;
    EXPECT_EQ(Parse("[xbe]\npartitions = " + value).partitions, c.read) << value;
    EXPECT_EQ(Parse("[xbe]\nentry = " + value).entry, c.read) << value;
  }
}

TEST(ImageConfig, MissingTableOrKeysReadAsNothing) {
  const ImageConfigKeys none = Parse("[translator]\npartitions = 12\n");
  EXPECT_EQ(none.partitions, 0);
  EXPECT_EQ(none.path, "");
  // A value of the wrong type reads like a missing key, whereas malformed TOML gives no keys
  // object at all.
  EXPECT_EQ(Parse("[xbe]\npath = 7\n").path, "");
  EXPECT_FALSE(ParseImageConfigText("this is not = = toml").has_value());
  EXPECT_FALSE(ParseImageConfigText("[xbe\n").has_value());
}

TEST(ImageConfig, PartitionCountRejectsValuesOutsideACount) {
  EXPECT_EQ(PartitionCountOf(Parse("[xbe]\npartitions = 12")), 12u);
  // A negative count must become 0 instead of wrapping to a huge unsigned number; 4294967296 is
  // 2^32, one past the 32-bit range.
  EXPECT_EQ(PartitionCountOf(Parse("[xbe]\npartitions = -1")), 0u);
  EXPECT_EQ(PartitionCountOf(Parse("[xbe]\npartitions = 4294967296")), 0u);
}

TEST(ImageConfig, FileNameMatchesExactly) {
  EXPECT_EQ(ConfigFileName("media\\default.xbe"), "default.xbe");
  EXPECT_EQ(ConfigFileName("d:/game/default.xbe"), "default.xbe");
  EXPECT_EQ(ConfigFileName("default.xbe"), "default.xbe");
  const std::vector<ImageConfigKeys> configs = {{"DEFAULT.XBE", 0x11000, 3}, {"media\\default.xbe", 0, 3}};
  // The name decides before the entry point: index 0 has the matching entry but differs in case,
  // so index 1 wins.
  EXPECT_EQ(ChooseImageConfig(configs, "default.xbe", 0x11000u), 1);
}

TEST(ImageConfig, EntryPointDecidesBetweenConfigsOfOneFile) {
  const std::vector<ImageConfigKeys> configs = {
      {"other.xbe", 0x11000, 1}, {"default.xbe", 0x20000, 2}, {"default.xbe", 0x11000, 3}};
  EXPECT_EQ(ChooseImageConfig(configs, "default.xbe", 0x11000u), 2);  // whatever the order
  EXPECT_EQ(ChooseImageConfig(configs, "default.xbe", 0x30000u), 1);  // no entry matches: the first by name
  EXPECT_EQ(ChooseImageConfig(configs, "default.xbe", std::nullopt), 1);
  EXPECT_EQ(ChooseImageConfig(configs, "attract.xbe", 0x11000u), -1);
  // entry = true reads 1, which no real entry point is.
  const std::vector<ImageConfigKeys> boolean = {{"default.xbe", 0x20000, 0}, {"default.xbe", 1, 0}};
  EXPECT_EQ(ChooseImageConfig(boolean, "default.xbe", 0x11000u), 0);
}

}  // namespace
