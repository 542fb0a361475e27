// xbewriter: writes an XBE from a TOML description.
//
//   xbewriter DESCRIPTION.toml OUTPUT.xbe [--damage KIND]
//   xbewriter --damage-list
//
// Description (all numbers may be written in hex; files are relative to the
// description's folder):
//
//   base = 0x10000              # optional, default 0x10000
//   entry = 0x11000             # required, must lie in the image
//   kernel_imports = [1, 156]   # kernel ordinals of the thunk table
//   kernel_thunk = 0x12000      # optional: address of the table
//   title_id = 0x56580001       # optional; also stack_commit, heap_reserve,
//                               # heap_commit, init_flags, image_size
//   debug_keys = false          # optional: mask with the debug keys
//
//   [[section]]
//   name = ".text"
//   file = "text.bin"           # optional raw data
//   size = 0x800                # optional: raw data padded with zeros to this
//   address = 0x11000           # optional: next free page
//   virtual_size = 0x1000       # optional: the raw size
//   flags = 6                   # optional, default 2 (loaded at boot)
//
//   [[library]]
//   name = "XAPILIB"
//   major = 1
//   minor = 0
//   build = 5849
//   flags = 0                   # optional
//
//   [tls]                       # optional
//   raw_start = 0x13000
//   raw_end = 0x13010
//   index_address = 0x13020
//   callbacks_address = 0
//   zero_fill = 0
//   characteristics = 0
//   address = 0x13040           # optional: inside a section; default in the headers
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <toml++/toml.h>

#include "tests/sample/xbe_writer.h"

namespace {

// Checked access to the values of a TOML table. On failure a method puts the reason in `error` and
// returns false, so calls can be chained with || and the first fault is the one reported. An
// absent optional key returns true and leaves the output as it was, which is how the defaults of
// the description structs survive.
struct Reader {
  std::string error;

  // Refuses any key outside `allowed`, so a misspelt optional key is an error instead of silently
  // leaving its default in force. Just this table's own keys are compared; nested tables need a
  // call of their own.
  bool Keys(const toml::table& table, const char* where, std::initializer_list<std::string_view> allowed) {
    for (const auto& [key, value] : table) {
      bool known = false;
      for (std::string_view name : allowed) known |= key.str() == name;
      if (!known) {
        error = std::string("unknown key '") + std::string(key.str()) + "' in " + where;
        return false;
      }
    }
    return true;
  }

  // `max` must fit in T, because the final cast would cut a larger value without notice. With max
  // 0xFFFF for a uint16_t field, 65535 is stored and 65536 is refused rather than becoming 0.
  template <typename T>
  bool Number(const toml::table& table, std::string_view key, T& out, uint64_t max, bool required = false) {
    const toml::node* node = table.get(key);
    if (!node) {
      if (required) error = "missing '" + std::string(key) + "'";
      return !required;
    }
    const auto value = node->value<int64_t>();
    if (!value || *value < 0 || uint64_t(*value) > max) {
      error = "'" + std::string(key) + "' must be a number from 0 to " + std::to_string(max);
      return false;
    }
    out = T(*value);
    return true;
  }

  bool U32(const toml::table& table, std::string_view key, uint32_t& out, bool required = false) {
    return Number(table, key, out, 0xFFFFFFFFu, required);
  }

  // Keeps "absent" apart from 0: without the key `out` stays empty and the writer picks its
  // default, while `address = 0` gives a filled optional holding 0.
  bool Optional(const toml::table& table, std::string_view key, std::optional<uint32_t>& out) {
    if (!table.get(key)) return true;
    uint32_t value = 0;
    if (!U32(table, key, value)) return false;
    out = value;
    return true;
  }

  bool Text(const toml::table& table, std::string_view key, std::string& out, bool required) {
    const toml::node* node = table.get(key);
    if (!node) {
      if (required) error = "missing '" + std::string(key) + "'";
      return !required;
    }
    if (!node->is_string()) {
      error = "'" + std::string(key) + "' must be a string";
      return false;
    }
    out = *node->value<std::string>();
    return true;
  }
};

// An empty file gives true and an empty vector; false means the file could not be opened. Binary
// mode and the unformatted iterators keep line ends and blanks as they are.
bool ReadFileBytes(const std::string& path, std::vector<uint8_t>& out) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  out.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  return true;
}

// Fills `d` from the parsed file. `folder` must be empty or end in '/', since file names are
// appended to it directly. After a false return `d` may be half filled and must not be used.
// Values are checked here one by one; whether they can be laid out together is left to WriteXbe.
bool Describe(const toml::table& root, const std::string& folder, sample::XbeDescription& d, Reader& r) {
  if (!r.Keys(root, "the description",
              {"base", "entry", "kernel_imports", "kernel_thunk", "title_id", "stack_commit", "heap_reserve",
               "heap_commit", "init_flags", "image_size", "debug_keys", "section", "library", "tls"}))
    return false;
  // The fields passed in already hold their defaults, so a file without `base` keeps 0x10000. Only
  // `entry` is required.
  if (!r.U32(root, "base", d.baseAddress) || !r.U32(root, "entry", d.entry, true) ||
      !r.Optional(root, "kernel_thunk", d.kernelThunkAddress) || !r.U32(root, "title_id", d.titleId) ||
      !r.U32(root, "stack_commit", d.stackCommit) || !r.U32(root, "heap_reserve", d.heapReserve) ||
      !r.U32(root, "heap_commit", d.heapCommit) || !r.U32(root, "init_flags", d.initFlags) ||
      !r.Optional(root, "image_size", d.imageSize))
    return false;
  if (const toml::node* keys = root.get("debug_keys")) {
    // The comma expression assigns the message first and then returns false; the same form is used
    // for the other errors below.
    if (!keys->is_boolean()) return r.error = "'debug_keys' must be true or false", false;
    d.debugKeys = *keys->value<bool>();
  }
  if (const toml::node* imports = root.get("kernel_imports")) {
    const toml::array* list = imports->as_array();
    if (!list) return r.error = "'kernel_imports' must be a list of ordinals", false;
    for (const toml::node& item : *list) {
      const auto ordinal = item.value<int64_t>();
      // The thunk table stores ordinal | 0x80000000 and ends with 0, so an ordinal must leave the
      // top bit free: 156 (0x9C) becomes 0x8000009C.
      if (!ordinal || *ordinal < 1 || *ordinal > 0x7FFFFFFF)
        return r.error = "'kernel_imports' must hold ordinals from 1 to 0x7FFFFFFF", false;
      d.kernelImports.push_back(uint32_t(*ordinal));
    }
  }

  // Calls `each` for the tables of an [[key]] array in file order and stops at the first failure;
  // `each` must have set r.error by then. An absent key counts as success, and a single-bracket
  // [key] is refused because it parses as a table, not an array.
  auto tables = [&](const char* key, auto&& each) {
    const toml::node* node = root.get(key);
    if (!node) return true;
    const toml::array* list = node->as_array();
    if (!list) return r.error = std::string("'") + key + "' must be written [[" + key + "]]", false;
    for (const toml::node& item : *list) {
      const toml::table* table = item.as_table();
      // An array can still hold other things: `section = [1, 2]` passes the array test and fails
      // here.
      if (!table) return r.error = std::string("'") + key + "' must be written [[" + key + "]]", false;
      if (!each(*table)) return false;
    }
    return true;
  };

  const bool sectionsRead = tables("section", [&](const toml::table& t) {
    sample::XbeSectionDescription s;
    std::string file;
    std::optional<uint32_t> size;
    if (!r.Keys(t, "a [[section]]", {"name", "file", "size", "address", "virtual_size", "flags"}) ||
        !r.Text(t, "name", s.name, true) || !r.Text(t, "file", file, false) || !r.Optional(t, "size", size) ||
        !r.Optional(t, "address", s.address) || !r.Optional(t, "virtual_size", s.virtualSize) ||
        !r.U32(t, "flags", s.flags))
      return false;
    if (!file.empty()) {
      // With the description at "disc/title.toml", `folder` is "disc/" and "text.bin" is read from
      // "disc/text.bin".
      const std::string path = file.front() == '/' ? file : folder + file;
      if (!ReadFileBytes(path, s.data)) return r.error = "cannot read " + path, false;
    }
    // `size` pads but does not cut: a 0x300-byte file with size 0x800 gains 0x500 zero bytes.
    // Without a file, `size` alone gives a zeroed section.
    if (size) {
      if (s.data.size() > *size) return r.error = "section '" + s.name + "': the file is larger than 'size'", false;
      s.data.resize(*size, 0);
    }
    d.sections.push_back(std::move(s));
    return true;
  });
  if (!sectionsRead) return false;

  const bool librariesRead = tables("library", [&](const toml::table& t) {
    sample::XbeLibraryDescription l;
    // The version numbers are required here although the struct has defaults for them; `flags`
    // alone may be left out.
    if (!r.Keys(t, "a [[library]]", {"name", "major", "minor", "build", "flags"}) || !r.Text(t, "name", l.name, true) ||
        !r.Number(t, "major", l.major, 0xFFFF, true) || !r.Number(t, "minor", l.minor, 0xFFFF, true) ||
        !r.Number(t, "build", l.build, 0xFFFF, true) || !r.Number(t, "flags", l.flags, 0xFFFF))
      return false;
    d.libraries.push_back(std::move(l));
    return true;
  });
  if (!librariesRead) return false;

  if (const toml::node* node = root.get("tls")) {
    const toml::table* t = node->as_table();
    if (!t) return r.error = "'tls' must be a table [tls]", false;
    sample::XbeTlsDescription tls;
    if (!r.Keys(*t, "[tls]", {"raw_start", "raw_end", "index_address", "callbacks_address", "zero_fill",
                              "characteristics", "address"}) ||
        !r.U32(*t, "raw_start", tls.rawStart, true) || !r.U32(*t, "raw_end", tls.rawEnd, true) ||
        !r.U32(*t, "index_address", tls.indexAddress) || !r.U32(*t, "callbacks_address", tls.callbacksAddress) ||
        !r.U32(*t, "zero_fill", tls.zeroFillSize) || !r.U32(*t, "characteristics", tls.characteristics) ||
        !r.Optional(*t, "address", tls.address))
      return false;
    // Set only after all keys have passed, so an absent [tls] table leaves the optional empty,
    // which is different from a directory full of zeros.
    d.tls = tls;
  }
  return true;
}

// Returns 2 for a wrong command line; failures after that point exit with 1.
int Usage() {
  std::fprintf(stderr,
               "usage: xbewriter DESCRIPTION.toml OUTPUT.xbe [--damage KIND]\n"
               "       xbewriter --damage-list\n");
  return 2;
}

}  // namespace

// Runs parse, Describe, WriteXbe and DamageXbe in that order and opens the output only when all
// have succeeded, so a bad description leaves an existing output file untouched.
int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--damage-list") {
    for (const sample::XbeDamage& damage : sample::XbeDamages()) std::printf("%-26s %s\n", damage.name, damage.what);
    return 0;
  }
  std::string damage;
  // Five arguments without "--damage" in third place fall through to the second test and end in
  // the usage text.
  if (argc == 5 && std::string(argv[3]) == "--damage") {
    damage = argv[4];
  } else if (argc != 3) {
    return Usage();
  }
  const std::string descriptionPath = argv[1], outputPath = argv[2];

  toml::table root;
  // toml++ reports a file it cannot open through the same exception as a syntax error.
  try {
    root = toml::parse_file(descriptionPath);
  } catch (const toml::parse_error& e) {
    std::fprintf(stderr, "xbewriter: %s: %s (line %u)\n", descriptionPath.c_str(), std::string(e.description()).c_str(),
                 unsigned(e.source().begin.line));
    return 1;
  }
  // The slash is kept so that names can be appended as they are. A path without a slash gives "",
  // which makes section files relative to the working directory.
  const size_t slash = descriptionPath.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "" : descriptionPath.substr(0, slash + 1);

  sample::XbeDescription description;
  Reader reader;
  if (!Describe(root, folder, description, reader)) {
    std::fprintf(stderr, "xbewriter: %s: %s\n", descriptionPath.c_str(), reader.error.c_str());
    return 1;
  }
  sample::XbeFile xbe;
  std::string error;
  if (!sample::WriteXbe(description, xbe, error)) {
    std::fprintf(stderr, "xbewriter: %s: %s\n", descriptionPath.c_str(), error.c_str());
    return 1;
  }
  // Damage is done to the finished image, since it needs the bytes and the layout that WriteXbe
  // produced.
  if (!damage.empty() && !sample::DamageXbe(xbe, damage)) {
    std::fprintf(stderr, "xbewriter: damage '%s' is unknown or does not apply to this image\n", damage.c_str());
    return 1;
  }
  std::ofstream out(outputPath, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(xbe.bytes.data()), std::streamsize(xbe.bytes.size()));
  out.close();
  // Tested after close(), because buffered bytes may reach the disk only there; a failed open or
  // write also leaves the stream in a failed state.
  if (!out) {
    std::fprintf(stderr, "xbewriter: cannot write %s\n", outputPath.c_str());
    return 1;
  }

  // Base and entry are printed from the description and the rest from the layout, so none of these
  // figures is read back from the image bytes.
  const sample::XbeLayout& layout = xbe.layout;
  std::printf("xbewriter: %s: base 0x%08X, entry 0x%08X, kernel thunk 0x%08X, image 0x%X bytes, headers 0x%X bytes%s%s\n",
              outputPath.c_str(), description.baseAddress, description.entry, layout.kernelThunkAddress,
              layout.imageSize, layout.headerSize, damage.empty() ? "" : ", damaged: ", damage.c_str());
  for (const sample::XbeLayout::Section& s : layout.sections)
    std::printf("xbewriter: section %-8s at 0x%08X, 0x%X bytes, data 0x%X bytes at file 0x%X\n", s.name.c_str(),
                s.virtualAddress, s.virtualSize, s.rawSize, s.rawAddress);
  return 0;
}
