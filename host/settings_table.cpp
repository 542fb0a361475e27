// The rules by which settings.toml becomes the settings record and back.
// Bad values never stop the start: each one keeps the field as it was and
// leaves one sentence for the log.
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <set>
#include <sstream>

#include "host/settings.h"

// The position in each list is the stored number: Named writes the index it finds and
// BuildSettingsTable indexes with the field, so the order must follow the enums in settings.h.
const char* const DisplayModeNames[3] = {"fullscreen", "borderless", "windowed"};
const char* const RendererKindNames[3] = {"d3d11", "d3d12", "vulkan"};

namespace {

// The out parameter of a rule is written only with Taken; Missing stays silent in the callers,
// Refused makes them add a problem.
enum class Rule { Missing, Taken, Refused };

std::string Printf(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
// Text past 511 bytes is cut by vsnprintf, never written beyond the buffer.
std::string Printf(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// The value as the file wrote it, short enough for one log line.
std::string Shown(const toml::node& node) {
  std::ostringstream out;
  if (node.is_table())
    out << "a table";
  else if (node.is_array())
    out << "an array";
  else
    node.visit([&](const auto& v) { out << v; });
  std::string text = out.str();
  // A text of 81 bytes becomes 77 bytes and three dots, 80 in all.
  if (text.size() > 80) text = text.substr(0, 77) + "...";
  return text;
}

// Tries each TOML type in turn, without conversion between them: 60 and 60.0 give 60, true gives
// 1, while 60.5, -1 and the quoted "60" are refused.
Rule U32Rule(const toml::node* node, uint32_t& out) {
  if (!node) return Rule::Missing;
  if (auto i = node->value_exact<int64_t>()) {
    if (*i < 0 || *i > 4294967295LL) return Rule::Refused;
    out = uint32_t(*i);
    return Rule::Taken;
  }
  if (auto f = node->value_exact<double>()) {
    const double d = *f;
    // The range is tested before the cast below, because converting a double that does not fit a
    // uint32_t is undefined.
    if (!std::isfinite(d) || d != std::trunc(d) || d < 0 || d > 4294967295.0) return Rule::Refused;
    out = uint32_t(d);
    return Rule::Taken;
  }
  if (auto b = node->value_exact<bool>()) {
    out = *b ? 1 : 0;
    return Rule::Taken;
  }
  return Rule::Refused;
}

// Takes whole numbers as well, any but 0 meaning true; unlike U32Rule it refuses 1.0.
Rule BoolRule(const toml::node* node, bool& out) {
  if (!node) return Rule::Missing;
  if (auto b = node->value_exact<bool>()) {
    out = *b;
    return Rule::Taken;
  }
  if (auto i = node->value_exact<int64_t>()) {
    out = *i != 0;
    return Rule::Taken;
  }
  return Rule::Refused;
}

class Reader {
 public:
  Reader(const toml::table& table, std::vector<std::string>& problems) : table_(table), problems_(problems) {}

  void U32(const char* key, uint32_t& field) {
    const toml::node* node = table_.get(key);
    // Refused implies that the node exists, so Shown may dereference it; the field still holds its
    // old value for the message.
    if (U32Rule(node, field) == Rule::Refused)
      problems_.push_back(Printf("settings: %s = %s is not a whole number from 0 to 4294967295; keeping %u",
                                 key, Shown(*node).c_str(), field));
  }

  // Only what the int holds: a larger number would wrap negative, be saved
  // so, and be refused by the next start.
  void Int(const char* key, int32_t& field) {
    // Read into a local first: 3000000000 passes U32Rule but not the test against INT32_MAX, and
    // must not reach the field.
    uint32_t value = 0;
    const toml::node* node = table_.get(key);
    const Rule rule = U32Rule(node, value);
    if (rule == Rule::Missing) return;
    if (rule == Rule::Taken && value <= uint32_t(INT32_MAX)) {
      field = int32_t(value);
      return;
    }
    problems_.push_back(Printf("settings: %s = %s is not a whole number from 0 to 2147483647; keeping %d", key,
                               Shown(*node).c_str(), field));
  }

  // A whole number that indexes a table or divides: outside [minimum,
  // maximum] it takes the key's default, with one line.
  void U32InRange(const char* key, uint32_t& field, uint32_t minimum, uint32_t maximum, uint32_t fallback) {
    const toml::node* node = table_.get(key);
    // A missing key passes both branches below, so the field stays as it was and is not
    // range-checked. A number out of range takes the fallback, not the nearest limit:
    // render_percent = 500 gives 100, not 400.
    uint32_t value = field;
    const Rule rule = U32Rule(node, value);
    if (rule == Rule::Refused) {
      problems_.push_back(Printf("settings: %s = %s is not a whole number from %u to %u; using %u", key,
                                 Shown(*node).c_str(), minimum, maximum, fallback));
      field = fallback;
    } else if (rule == Rule::Taken) {
      field = value;
      if (value < minimum || value > maximum) {
        problems_.push_back(Printf("settings: %s = %s is not from %u to %u; using %u", key, Shown(*node).c_str(),
                                   minimum, maximum, fallback));
        field = fallback;
      }
    }
  }

  void TitleInt(const TitleSettingKey& key) {
    // A key with the full int range has no limits to enforce and goes through Int, which keeps the
    // old value on a bad entry; a key with narrower limits takes its fallback instead.
    if (key.minimum == INT32_MIN && key.maximum == INT32_MAX) return Int(key.name, *key.value);
    const toml::node* node = table_.get(key.name);
    uint32_t value = 0;
    const Rule rule = U32Rule(node, value);
    if (rule == Rule::Missing) return;
    // The test against INT32_MAX comes first, so that the casts after it cannot turn a large
    // number negative and slip it past the limits.
    if (rule == Rule::Taken && value <= uint32_t(INT32_MAX) && int32_t(value) >= key.minimum &&
        int32_t(value) <= key.maximum) {
      *key.value = int32_t(value);
      return;
    }
    problems_.push_back(Printf("settings: %s = %s is not a whole number from %d to %d; using %d", key.name,
                               Shown(*node).c_str(), key.minimum, key.maximum, key.fallback));
    *key.value = key.fallback;
  }

  void Bool(const char* key, bool& field) {
    const toml::node* node = table_.get(key);
    if (BoolRule(node, field) == Rule::Refused)
      problems_.push_back(Printf("settings: %s = %s is not true or false; keeping %s", key,
                                 Shown(*node).c_str(), field ? "true" : "false"));
  }

  void String(const char* key, std::string& field) {
    const toml::node* node = table_.get(key);
    if (!node) return;
    if (auto s = node->value_exact<std::string>())
      field = *s;
    else
      problems_.push_back(Printf("settings: %s = %s is not a text in quotes; keeping \"%s\"", key,
                                 Shown(*node).c_str(), field.c_str()));
  }

  // A name out of a table of three; returns false when the key is missing.
  bool Named(const char* key, const char* const (&names)[3], uint32_t& field, std::string* refused) {
    const toml::node* node = table_.get(key);
    if (!node) return false;
    if (auto s = node->value_exact<std::string>()) {
      // The match is exact, case included: "Vulkan" is refused where "vulkan" gives 2.
      for (uint32_t i = 0; i < 3; ++i)
        if (*s == names[i]) {
          field = i;
          return true;
        }
    }
    *refused = Printf("settings: %s = %s is not \"%s\", \"%s\" or \"%s\"", key, Shown(*node).c_str(), names[0],
                      names[1], names[2]);
    // True here means only that the key was present. Callers recognise a refusal by the non-empty
    // text in refused, and the field is unchanged.
    return true;
  }

  const toml::table& table() const { return table_; }
  std::vector<std::string>& problems() { return problems_; }

 private:
  const toml::table& table_;
  std::vector<std::string>& problems_;
};

// The older key "direct3d" chose between Direct3D 11 and 12 only.
void ReadLegacyRenderer(Reader& r, Settings& s, const std::string& refused_renderer) {
  const toml::node* node = r.table().get("direct3d");
  // Named leaves the field alone when it refuses a name, so this is still the value from before
  // the file was read, as the messages need it.
  const uint32_t before = s.renderer;
  bool decided = false;
  if (node) {
    if (auto i = node->value_exact<int64_t>()) {
      // Only 11 selects Direct3D 11; every other whole number, and either boolean below, selects
      // Direct3D 12.
      s.renderer = *i == 11 ? RendererD3D11 : RendererD3D12;
      decided = true;
    } else if (node->is_boolean()) {
      s.renderer = RendererD3D12;
      decided = true;
    } else if (auto f = node->value_exact<double>()) {
      if (std::isfinite(*f) && *f == std::trunc(*f)) {
        s.renderer = *f == 11.0 ? RendererD3D11 : RendererD3D12;
        decided = true;
      }
    }
  }
  // The refused renderer name is reported together with its outcome: with renderer = "gl" and
  // direct3d = 11 the sentence ends by saying that direct3d chose "d3d11".
  if (!refused_renderer.empty()) {
    r.problems().push_back(decided ? refused_renderer + "; the older key direct3d chose \"" +
                                         RendererKindNames[s.renderer] + "\""
                                   : refused_renderer + "; keeping \"" + RendererKindNames[before] + "\"");
  }
  // An unusable direct3d adds its own sentence, even when a refused renderer has just added one.
  if (node && !decided)
    r.problems().push_back(Printf("settings: direct3d = %s is not a whole number or true/false; keeping \"%s\"",
                                  Shown(*node).c_str(), RendererKindNames[before]));
}

// Names that are not reported as unknown. A new host key belongs here as well as in
// ReadSettingsTable and BuildSettingsTable; direct3d is only read, never written back.
const char* const HostKeys[] = {"display_mode",   "width",           "height",         "render_percent",
                                "fps_cap",        "vsync",           "anisotropic_filtering",
                                "renderer",       "custom_textures", "dump_textures",  "texture_dump_format",
                                "join_ip",        "audio_output",    "direct3d"};

}  // namespace

void ReadSettingsTable(const toml::table& table, Settings& s, std::span<const TitleSettingKey> title_keys,
                       std::vector<std::string>& problems) {
  Reader r(table, problems);

  std::string refused;
  const uint32_t mode_before = s.display_mode;
  if (r.Named("display_mode", DisplayModeNames, s.display_mode, &refused) && !refused.empty())
    problems.push_back(refused + "; keeping \"" + DisplayModeNames[mode_before] + "\"");

  r.U32("width", s.width);
  r.U32("height", s.height);
  r.U32InRange("render_percent", s.render_percent, 10, 400, 100);
  r.U32("fps_cap", s.fps_cap);
  r.Bool("vsync", s.vsync);
  r.U32InRange("anisotropic_filtering", s.anisotropic_filtering, 0, 16, 0);

  // Named does not clear the text itself: a refused display_mode left in it would make a good
  // renderer look refused and bring in the older key.
  refused.clear();
  const bool renderer_given = r.Named("renderer", RendererKindNames, s.renderer, &refused);
  // A valid renderer wins, and direct3d is then not even examined.
  if (!renderer_given || !refused.empty()) ReadLegacyRenderer(r, s, refused);

  r.Bool("custom_textures", s.custom_textures);
  r.Bool("dump_textures", s.dump_textures);

  r.U32InRange("texture_dump_format", s.texture_dump_format, 0, 1, 0);  // 0 PNG, 1 DDS

  r.String("join_ip", s.join_ip);

  r.U32InRange("audio_output", s.audio_output, 0, 3, 0);  // 0 automatic, 1 stereo, 2 5.1, 3 mono

  for (const TitleSettingKey& key : title_keys) {
    // An entry with neither pointer is not read, yet its name still counts as known below.
    if (key.flag)
      r.Bool(key.name, *key.flag);
    else if (key.value)
      r.TitleInt(key);
  }

  // The views point into the literals above and the title's key names, both of which outlive this
  // local set.
  std::set<std::string_view> known(std::begin(HostKeys), std::end(HostKeys));
  for (const TitleSettingKey& key : title_keys) known.insert(key.name);
  for (const auto& [key, node] : table)
    if (!known.count(key.str())) problems.push_back(Printf("settings: %s is not a known key; ignored", std::string(key.str()).c_str()));
}

// Starts from an empty table, so unknown keys and direct3d from the old file are not carried over;
// a choice made by direct3d comes out as renderer.
toml::table BuildSettingsTable(const Settings& s, std::span<const TitleSettingKey> title_keys) {
  toml::table t;
  // The field is a plain uint32_t, so a value past the end of the names is written as the
  // borderless default instead of indexing outside the array; renderer below is guarded alike.
  t.insert_or_assign("display_mode", DisplayModeNames[s.display_mode < 3 ? s.display_mode : DisplayBorderless]);
  t.insert_or_assign("width", int64_t(s.width));
  t.insert_or_assign("height", int64_t(s.height));
  t.insert_or_assign("render_percent", int64_t(s.render_percent));
  t.insert_or_assign("fps_cap", int64_t(s.fps_cap));
  t.insert_or_assign("vsync", s.vsync);
  t.insert_or_assign("anisotropic_filtering", int64_t(s.anisotropic_filtering));
  t.insert_or_assign("renderer", RendererKindNames[s.renderer < 3 ? s.renderer : RendererD3D12]);
  t.insert_or_assign("custom_textures", s.custom_textures);
  t.insert_or_assign("dump_textures", s.dump_textures);
  t.insert_or_assign("texture_dump_format", int64_t(s.texture_dump_format));
  t.insert_or_assign("join_ip", s.join_ip);
  t.insert_or_assign("audio_output", int64_t(s.audio_output));
  // The same flag-before-value choice as in ReadSettingsTable, so each title key is written in the
  // type it is read as.
  for (const TitleSettingKey& key : title_keys) {
    if (key.flag)
      t.insert_or_assign(key.name, *key.flag);
    else if (key.value)
      t.insert_or_assign(key.name, int64_t(*key.value));
  }
  return t;
}

// Both the save and the log use this text; SaveSettings adds the final line end and the CRs
// itself.
std::string FormatSettingsText(const toml::table& table) {
  std::ostringstream out;
  out << table;
  return out.str();
}
