/*
 * Turns HLSL text into SPIR-V in a fixed order: matrix swizzles are expanded, glslang parses,
 * links and translates, the entry point is renamed in the finished words, and SPIRV-Tools
 * legalises and then validates the module. ParseArguments fills the Options that Compile reads. A
 * step that fails returns early with a message and ok still false; ok is set once, after
 * validation. Calls share only constant tables and glslang's process-wide setup, which
 * InitializeOnce guards.
 */
#include "tools/dxcompiler/hlsl_compiler.h"

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#include <glslang/SPIRV/Logger.h>
#include <spirv-tools/libspirv.hpp>
#include <spirv-tools/optimizer.hpp>

#include <climits>
#include <cstring>
#include <mutex>

#include "tools/dxcompiler/matrix_swizzle.h"

namespace dxcompiler {
namespace {

// Each UTF-16 unit outside ASCII becomes '?', so a surrogate pair gives two. No option or
// identifier contains '?', so such text is refused later and can still be shown in a message.
std::string Narrow(const std::u16string& text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

bool ParseUnsigned(const std::string& text, unsigned& value) {
  // Nine digits reach at most 999999999, which fits 32 bits, so the sum below cannot overflow. A
  // sign, a space or a tenth digit makes the value malformed.
  if (text.empty() || text.size() > 9) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

bool IsIdentifier(const std::string& text) {
  if (text.empty() || (text[0] >= '0' && text[0] <= '9')) return false;
  for (char c : text) {
    if (!(c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

// "vs_6_0" and the like: shader model 6.0 to 6.8.
bool StageOfProfile(const std::string& profile, EShLanguage& stage) {
  // The fixed length and letters are checked before the stage, so `vs_5_0` and `lib_6_3` are both
  // refused here.
  if (profile.size() != 6 || profile[1] != 's' || profile[2] != '_' || profile[3] != '6' || profile[4] != '_' ||
      profile[5] < '0' || profile[5] > '8') {
    return false;
  }
  // HLSL's hull and domain stages are what glslang calls tessellation control and evaluation.
  switch (profile[0]) {
    case 'v': stage = EShLangVertex; return true;
    case 'p': stage = EShLangFragment; return true;
    case 'g': stage = EShLangGeometry; return true;
    case 'h': stage = EShLangTessControl; return true;
    case 'd': stage = EShLangTessEvaluation; return true;
    case 'c': stage = EShLangCompute; return true;
    default: return false;
  }
}

// Gives the module's entry point the name the SPIR-V consumer asks for; false
// when it has none. glslang is told the HLSL function as the entry point: told
// to rename one, it silently takes another function when the HLSL entry is
// missing but one of the new name exists.
bool RenameEntryPoint(std::vector<uint32_t>& words, const std::string& name) {
  // A SPIR-V module opens with a header of five words, and the instructions follow.
  for (size_t at = 5; at < words.size();) {
    // The first word of an instruction holds the opcode in its low half and the length in words,
    // itself included, in its high half.
    const uint32_t opcode = words[at] & 0xFFFF, length = words[at] >> 16;
    // A zero length would keep the loop on the same word for ever, and one that is too large would
    // read past the module.
    if (length == 0 || at + length > words.size()) return false;
    if (opcode == 15 && length > 3) {  // OpEntryPoint model id "name" interface...
      size_t nameWords = 0;
      while (3 + nameWords < length && (words[at + 3 + nameWords] >> 24) != 0) ++nameWords;
      ++nameWords;  // the word that holds the terminating NUL
      // Room for the name and its NUL, rounded up to whole words: `main` needs (4 + 4) / 4 = 2,
      // `vs` needs (2 + 4) / 4 = 1. The words start as zero, which supplies the NUL and the
      // padding.
      std::vector<uint32_t> literal((name.size() + 4) / 4, 0);
      std::memcpy(literal.data(), name.data(), name.size());
      std::vector<uint32_t> rebuilt(words.begin() + at, words.begin() + at + 3);
      rebuilt.insert(rebuilt.end(), literal.begin(), literal.end());
      rebuilt.insert(rebuilt.end(), words.begin() + at + 3 + nameWords, words.begin() + at + length);
      // The new name may take more or fewer words than the old one, so the length is computed
      // again; a stale one would put every later instruction out of step.
      rebuilt[0] = static_cast<uint32_t>(rebuilt.size()) << 16 | 15;
      words.erase(words.begin() + at, words.begin() + at + length);
      words.insert(words.begin() + at, rebuilt.begin(), rebuilt.end());
      return true;
    }
    at += length;
  }
  return false;
}

// Threads that arrive during the first call wait until the setup is complete, so none of them uses
// glslang half prepared.
void InitializeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { glslang::InitializeProcess(); });
}

}  // namespace

// Reads the options in order, and a repeated one overwrites the earlier value, except that shifts
// add up. The first argument it does not know ends the reading with a message instead of being
// skipped, and options may then be partly filled.
bool ParseArguments(const std::vector<std::u16string>& arguments, Options& options, std::string& error) {
  std::vector<std::string> args;
  for (const std::u16string& a : arguments) args.push_back(Narrow(a));
  // Takes the argument after the option and moves i onto it, so the loop does not read the value
  // as an option of its own.
  auto value = [&](size_t& i, const char* name, std::string& out) {
    if (i + 1 >= args.size()) {
      error = std::string("missing value after ") + name;
      return false;
    }
    out = args[++i];
    return true;
  };
  bool sawProfile = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-spirv") {
      options.spirv = true;
    } else if (a == "-T") {
      if (!value(i, "-T", options.profile)) return false;
      sawProfile = true;
    } else if (a == "-E") {
      if (!value(i, "-E", options.entry)) return false;
      if (!IsIdentifier(options.entry)) {
        error = "entry point '" + options.entry + "' is not an identifier";
        return false;
      }
    } else if (a == "-HV") {
      std::string version;
      if (!value(i, "-HV", version)) return false;
      // glslang reads HLSL of the 2016 to 2018 versions alike.
      if (version != "2016" && version != "2017" && version != "2018") {
        error = "HLSL version " + version + " is not supported";
        return false;
      }
    } else if (a.rfind("-fspv-target-env=", 0) == 0) {
      const std::string env = a.substr(std::strlen("-fspv-target-env="));
      if (env == "vulkan1.0") options.vulkanMinor = 0;
      else if (env == "vulkan1.1") options.vulkanMinor = 1;
      else if (env == "vulkan1.2") options.vulkanMinor = 2;
      else if (env == "vulkan1.3") options.vulkanMinor = 3;
      else {
        error = "target environment " + env + " is not supported";
        return false;
      }
    } else if (a.rfind("-fspv-entrypoint-name=", 0) == 0) {
      options.spirvEntry = a.substr(std::strlen("-fspv-entrypoint-name="));
      if (!IsIdentifier(options.spirvEntry)) {
        error = "SPIR-V entry point name '" + options.spirvEntry + "' is not an identifier";
        return false;
      }
    } else if (a == "-fvk-use-dx-position-w") {
      options.dxPositionW = true;
    } else if (a.size() == 12 && a.rfind("-fvk-", 0) == 0 && a.compare(6, 6, "-shift") == 0 &&
               std::strchr("btsu", a[5])) {
      std::string shift, set;
      BindingShift s{a[5], 0, 0};
      // Two values follow, so `-fvk-t-shift 16 0` moves i on by two. The reference a still names
      // the option itself, which the message below relies on.
      if (!value(i, a.c_str(), shift) || !value(i, a.c_str(), set)) return false;
      if (!ParseUnsigned(shift, s.shift) || !ParseUnsigned(set, s.set)) {
        error = a + " takes a binding shift and a set, not '" + shift + "' '" + set + "'";
        return false;
      }
      options.shifts.push_back(s);
    } else {
      error = "argument '" + a + "' is not supported";
      return false;
    }
  }
  // Checked after the loop, so the option may stand anywhere among the arguments.
  if (!options.spirv) {
    error = "only SPIR-V output (-spirv) is supported";
    return false;
  }
  EShLanguage stage;
  if (!sawProfile || !StageOfProfile(options.profile, stage)) {
    error = "unknown target profile '" + options.profile + "'";
    return false;
  }
  return true;
}

Output Compile(const std::string& rawSource, const Options& options) {
  Output out;
  EShLanguage stage = EShLangVertex;
  // Checked again because Compile can be called with Options that did not come from
  // ParseArguments.
  if (!StageOfProfile(options.profile, stage)) {
    out.messages = "unknown target profile '" + options.profile + "'";
    return out;
  }
  const size_t nul = rawSource.find('\0');
  if (nul != std::string::npos) {
    out.messages = "the source holds a NUL byte at offset " + std::to_string(nul);
    return out;
  }
  InitializeOnce();
  const std::string source = ExpandMatrixSwizzles(rawSource);
  // Measured after the expansion, which can make the text longer.
  if (source.size() > static_cast<size_t>(INT_MAX)) {  // glslang takes an int length
    out.messages = "the source is larger than 2 GB";
    return out;
  }

  // These three tables are read with the same index and must stay in step: minor 1 picks Vulkan
  // 1.1, SPIR-V 1.3 and the Vulkan 1.1 validation rules.
  static const glslang::EShTargetClientVersion kClient[] = {
      glslang::EShTargetVulkan_1_0, glslang::EShTargetVulkan_1_1, glslang::EShTargetVulkan_1_2,
      glslang::EShTargetVulkan_1_3};
  static const glslang::EShTargetLanguageVersion kSpirv[] = {
      glslang::EShTargetSpv_1_0, glslang::EShTargetSpv_1_3, glslang::EShTargetSpv_1_5, glslang::EShTargetSpv_1_6};
  static const spv_target_env kValidatorEnv[] = {SPV_ENV_VULKAN_1_0, SPV_ENV_VULKAN_1_1, SPV_ENV_VULKAN_1_2,
                                                 SPV_ENV_VULKAN_1_3};
  // Keeps the index inside the tables; a larger value falls back to 1.
  const unsigned minor = options.vulkanMinor <= 3 ? options.vulkanMinor : 1;

  glslang::TShader shader(stage);
  const char* text = source.c_str();
  const int length = static_cast<int>(source.size());
  const char* name = "shader.hlsl";
  // glslang keeps these pointers and does not copy the text, so source, text, length and name must
  // live until parse is done. The settings below must also come before parse.
  shader.setStringsWithLengthsAndNames(&text, &length, &name, 1);
  shader.setEntryPoint(options.entry.c_str());
  shader.setEnvInput(glslang::EShSourceHlsl, stage, glslang::EShClientVulkan, 100);
  shader.setEnvClient(glslang::EShClientVulkan, kClient[minor]);
  shader.setEnvTarget(glslang::EShTargetSpv, kSpirv[minor]);
  shader.setDxPositionW(options.dxPositionW);
  // A shift is added to the register number when bindings are mapped: with shift 16 for class t in
  // set 0, register t3 of space0 gets binding 19.
  for (const BindingShift& s : options.shifts) {
    // A t register may hold a texture or a read-only buffer; a u register a
    // storage image or a read-write buffer.
    switch (s.registerClass) {
      case 'b': shader.setShiftBindingForSet(glslang::EResUbo, s.shift, s.set); break;
      case 't':
        shader.setShiftBindingForSet(glslang::EResTexture, s.shift, s.set);
        shader.setShiftBindingForSet(glslang::EResSsbo, s.shift, s.set);
        break;
      case 's': shader.setShiftBindingForSet(glslang::EResSampler, s.shift, s.set); break;
      case 'u':
        shader.setShiftBindingForSet(glslang::EResUav, s.shift, s.set);
        shader.setShiftBindingForSet(glslang::EResImage, s.shift, s.set);
        break;
    }
  }
  const EShMessages messages =
      static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules | EShMsgReadHlsl);
  if (!shader.parse(GetDefaultResources(), 100, false, messages)) {
    out.messages = shader.getInfoLog();
    return out;
  }
  // Declared after shader and so destroyed before it, as glslang requires of a program and its
  // shaders.
  glslang::TProgram program;
  program.addShader(&shader);
  // mapIO needs the linked program, and it is the step that applies the binding shifts set above.
  if (!program.link(messages) || !program.mapIO()) {
    out.messages = std::string(shader.getInfoLog()) + program.getInfoLog();
    if (out.messages.find("Entry point not found") != std::string::npos) {
      // Puts the name the caller asked for first, ahead of glslang's own wording.
      out.messages = "entry point '" + options.entry + "' not found\n" + out.messages;
    }
    return out;
  }

  spv::SpvBuildLogger logger;
  glslang::SpvOptions spvOptions;
  std::vector<uint32_t> raw;
  glslang::GlslangToSpv(*program.getIntermediate(stage), raw, &logger, &spvOptions);
  std::string log = logger.getAllMessages();
  // Without a separate SPIR-V name the HLSL entry's name is written. False means the module has no
  // entry point, which is reported as a failed compile.
  if (!RenameEntryPoint(raw, options.spirvEntry.empty() ? options.entry : options.spirvEntry)) {
    out.messages = "entry point '" + options.entry + "' not found\n" + shader.getInfoLog() + program.getInfoLog();
    return out;
  }
  // glslang emits something for a construct it cannot translate, but not
  // what the source means: that is a failed compile, whatever the validator says.
  if (log.find("Missing functionality") != std::string::npos || log.find("TBD functionality") != std::string::npos) {
    out.messages = log;
    return out;
  }

  std::string tools;
  // Makes a message callback that adds to tools under the name of its step. It holds tools by
  // reference, so tools must outlive the optimizer and the validator.
  auto collect = [&](const char* stepName) {
    return [&tools, stepName](spv_message_level_t level, const char*, const spv_position_t& position,
                              const char* message) {
      // Levels count up from fatal, so a greater number is a milder message.
      if (level > SPV_MSG_ERROR) return;  // warnings and notes
      tools += std::string(stepName) + " (word " + std::to_string(position.index) + "): " + message + "\n";
    };
  };
  // HLSL as glslang translates it passes textures and samplers through
  // function parameters and locals, which Vulkan does not allow until the
  // legalisation passes inline and propagate them away (as the platform's
  // compiler does). The shader's interface stays as declared.
  spvtools::Optimizer legaliser(kValidatorEnv[minor]);
  legaliser.SetMessageConsumer(collect("legalisation"));
  legaliser.RegisterLegalizationPasses(true);
  spvtools::OptimizerOptions legaliserOptions;
  // The optimizer would otherwise validate its input first and refuse the very constructs that
  // these passes are there to remove. The result is validated below.
  legaliserOptions.set_run_validator(false);
  if (!legaliser.Run(raw.data(), raw.size(), &out.spirv, legaliserOptions)) {
    // Cleared so that a failed compile carries no words, even if the optimizer has written some.
    out.spirv.clear();
    out.messages = log + (tools.empty() ? "legalisation failed\n" : tools);
    return out;
  }

  spvtools::SpirvTools validator(kValidatorEnv[minor]);
  validator.SetMessageConsumer(collect("invalid SPIR-V"));
  if (!validator.Validate(out.spirv)) {
    out.spirv.clear();
    out.messages = log + (tools.empty() ? "invalid SPIR-V\n" : tools);
    return out;
  }
  // Messages of a success are glslang's remarks; the caller must look at ok, not at whether this
  // is empty.
  out.messages = std::string(shader.getInfoLog()) + log;
  out.ok = true;
  return out;
}

}  // namespace dxcompiler
