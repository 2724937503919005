// vu1_recomp: compiles VU1 microprograms into C++ for the runner.
//
//   vu1_recomp OUT [--elf ELF --layout LAYOUT] [RECORDING...]
//
// Each recording is a microprogram the runner met and wrote down
// ("vu1_learn_<name>.bin"); with --elf and --layout, the microprograms the
// layout names are read from the game's ELF as well. Writes "vu1p_<name>.cpp"
// for each distinct program and the registry "vu1_programs.cpp" into OUT. A
// recording that is not a microprogram is skipped with a warning; a damaged
// ELF or layout fails the run. The registry includes every program's file,
// so the port compiles it alone and finds each program's changes through it.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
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

struct Program {
  vorl::Microprogram code;
  std::string symbol;  // vu1p_<name>, or vu1p_<name>_<hash> when two differ under one name
};

std::string hex64(std::uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%016llxull", static_cast<unsigned long long>(v));
  return buf;
}

void addProgram(std::vector<Program>& programs, const vorl::Microprogram& m) {
  for (const Program& p : programs)
    if (p.code.hash == m.hash && p.code.name == m.name) return;  // recorded twice
  programs.push_back({m, {}});
}

void readRecording(const std::string& path, std::vector<Program>& programs) {
  std::ifstream in(path, std::ios::binary);
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  vorl::Microprogram m;
  std::string error;
  if (!in.is_open() || !vorl::parseMicroprogram(bytes.data(), bytes.size(), m, error) ||
      bytes.size() != m.size) {
    std::printf("vu1_recomp: warning: skipping %s: %s\n", path.c_str(),
                !in.is_open()   ? "cannot be read"
                : error.empty() ? "trailing bytes"
                                : error.c_str());
    return;
  }
  addProgram(programs, m);
}

// Layout lines: "section NAME" once, then "program NAME OFFSET" per
// microprogram, OFFSET counted from the section's start.
void readFromElf(const std::string& elfPath, const std::string& layoutPath, std::vector<Program>& programs) {
  vorl::ElfFile elf;
  std::string error;
  if (!vorl::readElf(elfPath, elf, error)) throw Failure{error};
  std::ifstream in(layoutPath);
  if (!in) throw Failure{"cannot read the layout " + layoutPath};
  const vorl::ElfSection* section = nullptr;
  int number = 0, found = 0;
  for (std::string line; std::getline(in, line);) {
    ++number;
    std::istringstream words(line);
    std::string word, name, offsetText;
    words >> word;
    if (word.empty() || word[0] == '#') continue;
    const std::string where = layoutPath + " line " + std::to_string(number) + ": ";
    if (word == "section" && (words >> name)) {
      section = elf.section(name);
      if (!section || section->type != vorl::kShtProgbits)
        throw Failure{where + "the ELF has no section " + name};
      continue;
    }
    if (word != "program" || !(words >> name >> offsetText) || !section)
      throw Failure{where + "expected \"section NAME\" and then \"program NAME OFFSET\""};
    char* end = nullptr;
    const unsigned long offset = std::strtoul(offsetText.c_str(), &end, 0);
    if (*end || offset >= section->size)
      throw Failure{where + "offset " + offsetText + " lies outside " + section->name};
    vorl::Microprogram m;
    if (!vorl::parseMicroprogram(elf.bytes.data() + section->offset + offset, section->size - offset, m,
                                 error))
      throw Failure{where + error};
    if (m.name != name) throw Failure{where + "the program there is " + m.name + ", not " + name};
    addProgram(programs, m);
    ++found;
  }
  std::printf("vu1_recomp: %d microprogram(s) from %s\n", found, fs::path(elfPath).filename().c_str());
}

std::string lane(const char* reg, unsigned r, int i) {
  return std::string(reg) + "[" + std::to_string(r) + "][" + std::to_string(i) + "]";
}

// Straight-line code: four statements per instruction into a scratch vector,
// then the copy, so an instruction may read the register it writes.
std::string compile(const Program& p) {
  std::ostringstream out;
  out << "// Compiled by vu1_recomp from microprogram " << p.code.name << ". Do not edit.\n"
      << "#include \"vorl/isa.h\"\n\nvoid " << p.symbol << "(vorl::VuRegs& v) {\n  std::uint32_t t[4];\n";
  for (const auto& in : p.code.code) {
    for (int i = 0; i < 4; ++i) {
      const std::string x = lane("v", in.a, i), y = lane("v", in.b, i);
      std::string e;
      switch (in.op) {
        case vorl::vuAdd:
          e = x + " + " + y;
          break;
        case vorl::vuSub:
          e = x + " - " + y;
          break;
        case vorl::vuMul:
          e = x + " * " + y;
          break;
        case vorl::vuXor:
          e = x + " ^ " + y;
          break;
        case vorl::vuSwz:
          e = lane("v", in.a, (in.b >> (2 * i)) & 3);
          break;
        case vorl::vuRot: {
          const unsigned k = in.b & 31u;
          e = k ? "(" + x + " << " + std::to_string(k) + ") | (" + x + " >> " + std::to_string(32 - k) + ")"
                : x;
          break;
        }
        case vorl::vuSpl:
          e = std::to_string(unsigned(in.a) | unsigned(in.b) << 8) + "u";
          break;
        case vorl::vuMax:
          e = x + " > " + y + " ? " + x + " : " + y;
          break;
        case vorl::vuSum:
          e = lane("v", in.a, 0) + " + " + lane("v", in.a, 1) + " + " + lane("v", in.a, 2) + " + " +
              lane("v", in.a, 3);
          break;
      }
      out << "  t[" << i << "] = " << e << ";\n";
    }
    for (int i = 0; i < 4; ++i) out << "  v[" << unsigned(in.d) << "][" << i << "] = t[" << i << "];\n";
  }
  out << "}\n";
  return out.str();
}

void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw Failure{"cannot write " + path.string()};
}

int run(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fprintf(stderr, "usage: vu1_recomp OUT [--elf ELF --layout LAYOUT] [RECORDING...]\n");
    return 2;
  }
  const fs::path outDir = args[0];
  std::vector<Program> programs;
  std::size_t i = 1;
  if (args.size() >= 5 && args[1] == "--elf" && args[3] == "--layout") {
    readFromElf(args[2], args[4], programs);
    i = 5;
  }
  for (; i < args.size(); ++i) readRecording(args[i], programs);

  // One order on every machine and every run, so an unchanged set compiles to
  // the same bytes.
  std::sort(programs.begin(), programs.end(), [](const Program& a, const Program& b) {
    return a.code.name != b.code.name ? a.code.name < b.code.name : a.code.hash < b.code.hash;
  });
  for (std::size_t k = 0; k < programs.size(); ++k) {
    const bool shared = (k > 0 && programs[k - 1].code.name == programs[k].code.name) ||
                        (k + 1 < programs.size() && programs[k + 1].code.name == programs[k].code.name);
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, "_%016llx", static_cast<unsigned long long>(programs[k].code.hash));
    programs[k].symbol = "vu1p_" + programs[k].code.name + (shared ? suffix : "");
  }

  std::error_code ec;
  fs::create_directories(outDir, ec);
  std::ostringstream registry;
  registry << "// The microprograms compiled into the runner. Generated by vu1_recomp. Do not edit.\n"
           << "#include \"vorl/isa.h\"\n\n";
  for (const Program& p : programs) {
    writeFile(outDir / (p.symbol + ".cpp"), compile(p));
    registry << "#include \"" << p.symbol << ".cpp\"\n";
  }
  if (programs.empty()) {
    registry << "\nconst vorl::VuCompiled* const vorl_vu1_table = nullptr;\n";
  } else {
    registry << "\nstatic const vorl::VuCompiled table[] = {\n";
    for (const Program& p : programs)
      registry << "    {\"" << p.code.name << "\", " << hex64(p.code.hash) << ", &" << p.symbol << "},\n";
    registry << "};\nconst vorl::VuCompiled* const vorl_vu1_table = table;\n";
  }
  registry << "const std::size_t vorl_vu1_count = " << programs.size() << ";\n";
  writeFile(outDir / "vu1_programs.cpp", registry.str());
  std::printf("vu1_recomp: compiled %zu microprogram(s)\n", programs.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const Failure& f) {
    std::fprintf(stderr, "vu1_recomp: %s\n", f.message.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vu1_recomp: %s\n", e.what());
  }
  return 1;
}
