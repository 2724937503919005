// elfmill: translates the game's boot program into C++.
//
//   elfmill CONFIG
//
// CONFIG names the ELF ("input"), the folder for the generated sources
// ("output") and, optionally, a function map ("ghidra_output": lines
// "<address> <name>" that name the functions). Relative paths are taken from
// the working folder. Writes vorl_game.h, vorl_game_code.cpp (and, for a game
// with more code than fits one file, vorl_game_code_1.cpp and on) and
// vorl_game_data.cpp; the same ELF always gives the same bytes, so a rebuild
// of an unchanged game compiles nothing.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "vorl/elf.h"
#include "vorl/isa.h"

namespace fs = std::filesystem;

namespace {

struct Failure {
  std::string message;
};

std::string trim(const std::string& s) {
  const char* blanks = " \t\r\n";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::string hex(std::uint64_t value, int digits = 8) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "0x%0*llx", digits, static_cast<unsigned long long>(value));
  return buf;
}

bool readText(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  text = s.str();
  return !in.bad();
}

// The first value of each key, quotes removed; sections do not matter.
std::map<std::string, std::string> readConfig(const std::string& text) {
  std::map<std::string, std::string> values;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == '[') continue;
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = trim(line.substr(0, eq)), value = trim(line.substr(eq + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    values.emplace(key, value);
  }
  return values;
}

bool identifier(const std::string& s) {
  if (s.empty() || s.size() > 64 || (s[0] >= '0' && s[0] <= '9')) return false;
  return std::all_of(s.begin(), s.end(), [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
  });
}

std::map<std::uint32_t, std::string> readFunctionMap(const std::string& path) {
  std::map<std::uint32_t, std::string> names;
  if (path.empty()) return names;
  std::string text;
  if (!readText(path, text)) throw Failure{"cannot read the function map " + path};
  std::istringstream lines(text);
  int number = 0;
  for (std::string line; std::getline(lines, line);) {
    ++number;
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string address, name;
    words >> address >> name;
    char* end = nullptr;
    const unsigned long value = std::strtoul(address.c_str(), &end, 0);
    if (address.empty() || *end || !identifier(name))
      throw Failure{path + " line " + std::to_string(number) + ": expected \"<address> <name>\""};
    names[static_cast<std::uint32_t>(value)] = name;
  }
  return names;
}

struct Function {
  std::string name;
  std::uint32_t start = 0, size = 0;
};

struct Memory {
  std::uint32_t base = 0;
  std::vector<unsigned char> bytes;

  bool holdsString(std::uint32_t address) const {
    if (address < base) return false;
    for (std::size_t i = address - base; i < bytes.size(); ++i)
      if (bytes[i] == 0) return true;
    return false;
  }
  bool holds(std::uint32_t address, std::size_t size) const {
    return address >= base && address - base <= bytes.size() && size <= bytes.size() - (address - base);
  }
};

// Every allocated section at its address: what the game sees in memory.
Memory memoryImage(const vorl::ElfFile& elf) {
  Memory m;
  std::uint64_t low = UINT64_MAX, high = 0;
  for (const auto& s : elf.sections)
    if ((s.flags & vorl::kShfAlloc) && s.type == vorl::kShtProgbits && s.size) {
      low = std::min<std::uint64_t>(low, s.addr);
      high = std::max<std::uint64_t>(high, std::uint64_t(s.addr) + s.size);
    }
  if (low == UINT64_MAX) return m;
  if (high - low > (64u << 20)) throw Failure{"the game's sections span more than 64 MiB"};
  m.base = static_cast<std::uint32_t>(low);
  m.bytes.assign(static_cast<std::size_t>(high - low), 0);
  for (const auto& s : elf.sections)
    if ((s.flags & vorl::kShfAlloc) && s.type == vorl::kShtProgbits && s.size)
      std::copy_n(elf.bytes.begin() + s.offset, s.size, m.bytes.begin() + (s.addr - m.base));
  return m;
}

std::vector<Function> findFunctions(const vorl::ElfFile& elf, const vorl::ElfSection& text,
                                    std::size_t textIndex,
                                    const std::map<std::uint32_t, std::string>& names) {
  std::vector<Function> out;
  for (const auto& sym : elf.symbols) {
    if ((sym.info & 0xf) != vorl::kSttFunc || sym.shndx != textIndex) continue;
    const auto found = names.find(sym.value);
    Function f{found != names.end() ? found->second : sym.name, sym.value, sym.size};
    if (!identifier(f.name)) throw Failure{"function at " + hex(f.start) + " has no usable name"};
    if (f.size == 0 || f.size % vorl::kInstructionSize || f.start < text.addr ||
        f.start % vorl::kInstructionSize ||
        std::uint64_t(f.start) + f.size > std::uint64_t(text.addr) + text.size)
      throw Failure{"function " + f.name + " does not lie within the code"};
    out.push_back(f);
  }
  std::sort(out.begin(), out.end(), [](const Function& a, const Function& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i - 1].start + out[i - 1].size > out[i].start)
      throw Failure{"functions " + out[i - 1].name + " and " + out[i].name + " overlap"};
    if (out[i - 1].name == out[i].name) throw Failure{"two functions are named " + out[i].name};
  }
  if (out.empty()) throw Failure{"the code holds no function symbols"};
  return out;
}

std::string reg(unsigned r) { return "c.r[" + std::to_string(r) + "]"; }

std::string translate(const Function& f, const vorl::ElfFile& elf, const vorl::ElfSection& text,
                      const std::map<std::uint32_t, std::string>& byStart, const Memory& memory) {
  const unsigned char* code = elf.bytes.data() + text.offset + (f.start - text.addr);
  const std::uint32_t count = f.size / vorl::kInstructionSize;
  std::vector<vorl::Instruction> ins(count);
  for (std::uint32_t i = 0; i < count; ++i) ins[i] = vorl::decode(code + i * vorl::kInstructionSize);

  const auto where = [&](std::uint32_t i) {
    return f.name + " at " + hex(f.start + i * vorl::kInstructionSize);
  };
  // Branch targets first, so that only used labels are written.
  std::vector<bool> target(count, false);
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto op = ins[i].op;
    if (op != vorl::opBeq && op != vorl::opBne && op != vorl::opBlt && op != vorl::opJmp) continue;
    const auto dest = static_cast<std::uint32_t>(ins[i].imm);
    if (dest < f.start || dest >= f.start + f.size || (dest - f.start) % vorl::kInstructionSize)
      throw Failure{"a jump leaves function " + where(i)};
    target[(dest - f.start) / vorl::kInstructionSize] = true;
  }

  std::ostringstream out;
  out << "void fn_" << f.name << "(vorl::Cpu& c) {\n";
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto& in = ins[i];
    const std::uint32_t address = f.start + i * vorl::kInstructionSize;
    if (target[i]) out << "L_" << hex(address).substr(2) << ":\n";
    for (unsigned r : {unsigned(in.a), unsigned(in.b), unsigned(in.c)})
      if (r >= vorl::kRegisterCount) throw Failure{"no such register in " + where(i)};
    const std::string imm = hex(static_cast<std::uint32_t>(in.imm)) + "u";
    const auto dest = static_cast<std::uint32_t>(in.imm);
    const std::string jump =
        (dest <= address ? "{ vorl::backJump(c); goto L_" : "{ goto L_") + hex(dest).substr(2) + "; }";
    std::string line;
    switch (in.op) {
      case vorl::opNop:
        continue;
      case vorl::opLi:
        line = reg(in.a) + " = " + imm + ";";
        break;
      case vorl::opAdd:
        line = reg(in.a) + " = " + reg(in.b) + " + " + reg(in.c) + ";";
        break;
      case vorl::opSub:
        line = reg(in.a) + " = " + reg(in.b) + " - " + reg(in.c) + ";";
        break;
      case vorl::opMul:
        line = reg(in.a) + " = " + reg(in.b) + " * " + reg(in.c) + ";";
        break;
      case vorl::opXor:
        line = reg(in.a) + " = " + reg(in.b) + " ^ " + reg(in.c) + ";";
        break;
      case vorl::opAddi:
        line = reg(in.a) + " = " + reg(in.b) + " + " + imm + ";";
        break;
      case vorl::opShr:
        line = reg(in.a) + " = " + reg(in.b) + " >> " + std::to_string(in.imm & 31) + ";";
        break;
      case vorl::opAndi:
        line = reg(in.a) + " = " + reg(in.b) + " & " + imm + ";";
        break;
      case vorl::opBeq:
        line = "if (" + reg(in.a) + " == " + reg(in.b) + ") " + jump;
        break;
      case vorl::opBne:
        line = "if (" + reg(in.a) + " != " + reg(in.b) + ") " + jump;
        break;
      case vorl::opBlt:
        line = "if (static_cast<std::int32_t>(" + reg(in.a) + ") < static_cast<std::int32_t>(" + reg(in.b) +
               ")) " + jump;
        break;
      case vorl::opJmp:
        line = jump;
        break;
      case vorl::opCall: {
        const auto callee = byStart.find(dest);
        if (callee == byStart.end())
          throw Failure{"a call to " + hex(dest) + " reaches no function start in " + where(i)};
        line = "fn_" + callee->second + "(c);";
        break;
      }
      case vorl::opRet:
        line = "return;";
        break;
      case vorl::opPad:
        line = reg(in.a) + " = vorl::pad(c);";
        break;
      case vorl::opFrame:
        line = "vorl::frame(c);";
        break;
      case vorl::opPrint:
        if (!memory.holdsString(dest)) throw Failure{"a text outside the game's memory in " + where(i)};
        line = "vorl::print(c, " + imm + ");";
        break;
      case vorl::opVu1:
        if (!memory.holds(dest, vorl::kVuHeaderSize))
          throw Failure{"a microprogram outside the game's memory in " + where(i)};
        line = "vorl::vu1(c, " + imm + ");";
        break;
      case vorl::opHalt:
        line = "vorl::halt(c);";
        break;
      default:
        throw Failure{"unknown instruction " + hex(in.op, 2) + " in " + where(i)};
    }
    out << "  " << line << "  // " << hex(address) << "\n";
  }
  const auto last = ins.back().op;
  if (last != vorl::opRet && last != vorl::opJmp && last != vorl::opHalt)
    throw Failure{"function " + f.name + " runs off its end"};
  out << "}\n\n";
  return out.str();
}

// Written whole and moved into place, so a file is never left half-written.
void writeOutput(const fs::path& folder, const std::string& name, const std::string& text) {
  const fs::path target = folder / name, partial = folder / (name + ".part");
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw Failure{"cannot write " + partial.string()};
  }
  std::error_code ec;
  fs::rename(partial, target, ec);
  if (ec) throw Failure{"cannot write " + target.string() + ": " + ec.message()};
}

std::string escape(const std::string& s) {
  std::string out;
  for (char ch : s) {
    if (ch == '"' || ch == '\\') out.push_back('\\');
    if (static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f) out.push_back(ch);
  }
  return out;
}

int run(const std::string& configPath) {
  std::string text;
  if (!readText(configPath, text) || text.empty())
    throw Failure{"cannot read the configuration " + configPath};
  const auto config = readConfig(text);
  const auto get = [&](const char* key) {
    const auto it = config.find(key);
    return it == config.end() ? std::string() : it->second;
  };
  const std::string input = get("input"), output = get("output");
  if (input.empty() || output.empty())
    throw Failure{configPath + " must name the game's ELF (input) and a folder (output)"};
  const auto names = readFunctionMap(get("ghidra_output"));

  vorl::ElfFile elf;
  std::string error;
  if (!vorl::readElf(input, elf, error)) throw Failure{error};
  std::size_t textIndex = 0;
  for (; textIndex < elf.sections.size(); ++textIndex)
    if (elf.sections[textIndex].name == ".text") break;
  if (textIndex == elf.sections.size() || elf.sections[textIndex].type != vorl::kShtProgbits)
    throw Failure{input + " has no code section"};
  const auto& textSection = elf.sections[textIndex];
  const Memory memory = memoryImage(elf);
  const auto functions = findFunctions(elf, textSection, textIndex, names);
  std::map<std::uint32_t, std::string> byStart;
  for (const auto& f : functions) byStart[f.start] = f.name;
  const auto entry = byStart.find(elf.entry);
  if (entry == byStart.end())
    throw Failure{"the entry point " + hex(elf.entry) + " is not the start of a function"};

  std::string title = get("title");
  if (title.empty()) title = fs::path(input).filename().string();
  const std::string fileName = escape(fs::path(input).filename().string());

  const std::uint64_t bootHash = vorl::fnv1a(elf.bytes.data(), elf.bytes.size());
  std::ostringstream header;
  header << "// Generated by elfmill from " << fileName << ". Do not edit.\n#pragma once\n\n"
         << "#include <cstddef>\n#include <cstdint>\n\n#include \"vorl/runtime.h\"\n\nnamespace game {\n\n"
         << "inline constexpr const char* title = \"" << escape(title) << "\";\n"
         << "inline constexpr std::uint32_t memoryBase = " << hex(memory.base) << "u;\n"
         << "inline constexpr std::size_t memorySize = " << memory.bytes.size() << ";\n"
         << "extern const unsigned char memory[memorySize + 1];\n"
         << "// The boot program this was made from, so the runner can tell it from another.\n"
         << "inline constexpr std::uint64_t bootSize = " << elf.bytes.size() << ";\n"
         << "inline constexpr std::uint64_t bootHash = " << hex(bootHash, 16) << "ull;\n"
         << "#define VORL_GAME_BOOT " << hex(bootHash, 16) << "ull\n\n";
  for (const auto& f : functions) header << "void fn_" << f.name << "(vorl::Cpu& c);\n";
  header << "\ninline void entry(vorl::Cpu& c) { fn_" << entry->second << "(c); }\n\n}  // namespace game\n";

  // The functions are gathered, in address order, into files of about
  // kLinesPerFile lines, so that a large game compiles in parallel and in
  // pieces a compiler handles well. The first file keeps its name. A numbered
  // file compiles to nothing against another game's header, so the files of a
  // larger game left in the runner's folder do no harm to the next.
  constexpr std::size_t kLinesPerFile = 200;
  const std::string opening =
      "// Generated by elfmill from " + fileName + ". Do not edit.\n#include \"vorl_game.h\"\n";
  const std::string guard = "#if VORL_GAME_BOOT == " + hex(bootHash, 16) + "ull\n";
  std::vector<std::string> codeFiles;
  std::string current;
  std::size_t lines = 0, instructions = 0;
  const auto close = [&] {
    const bool first = codeFiles.empty();
    codeFiles.push_back(opening + (first ? "" : guard) + "\nnamespace game {\n\n" + current +
                        "}  // namespace game\n" + (first ? "" : "#endif\n"));
    current.clear();
    lines = 0;
  };
  for (const auto& f : functions) {
    const std::string body = translate(f, elf, textSection, byStart, memory);
    const auto bodyLines = static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n'));
    if (lines && lines + bodyLines > kLinesPerFile) close();
    current += body;
    lines += bodyLines;
    instructions += f.size / vorl::kInstructionSize;
  }
  close();

  std::ostringstream data;
  data << "// Generated by elfmill from " << fileName << ". Do not edit.\n#include \"vorl_game.h\"\n\n"
       << "namespace game {\n\nconst unsigned char memory[memorySize + 1] = {\n";
  for (std::size_t i = 0; i < memory.bytes.size(); ++i) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%u,", memory.bytes[i]);
    data << (i % 24 == 0 ? "  " : "") << buf << (i % 24 == 23 ? "\n" : "");
  }
  data << (memory.bytes.size() % 24 ? "\n" : "") << "  0};\n\n}  // namespace game\n";

  std::error_code ec;
  fs::create_directories(output, ec);
  writeOutput(output, "vorl_game.h", header.str());
  for (std::size_t i = 0; i < codeFiles.size(); ++i)
    writeOutput(output, i ? "vorl_game_code_" + std::to_string(i) + ".cpp" : "vorl_game_code.cpp",
                codeFiles[i]);
  writeOutput(output, "vorl_game_data.cpp", data.str());
  std::printf("elfmill: %s: %zu function(s), %zu instruction(s), %zu bytes of data\n", fileName.c_str(),
              functions.size(), instructions, memory.bytes.size());
  if (codeFiles.size() == 1)
    std::printf("elfmill: wrote vorl_game.h, vorl_game_code.cpp and vorl_game_data.cpp\n");
  else
    std::printf("elfmill: wrote vorl_game.h, %zu code files (vorl_game_code*.cpp) and vorl_game_data.cpp\n",
                codeFiles.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: elfmill CONFIG\n");
    return 2;
  }
  try {
    return run(argv[1]);
  } catch (const Failure& f) {
    std::fprintf(stderr, "elfmill: %s\n", f.message.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "elfmill: %s\n", e.what());
  }
  return 1;
}
