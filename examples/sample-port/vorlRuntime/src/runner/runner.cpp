// ps2EntryRunner: the game. Runs the code elfmill translated from the boot
// program frame by frame, and the VU1 microprograms it asks for: compiled
// when the registry holds them, else interpreted and recorded for the VU1
// compiler.
//
//   ps2EntryRunner [BOOT.ELF]
//
// With BOOT.ELF (as the learn passes pass it), the runner first checks that it
// is the boot program it was translated from.
//
// Environment: VORL_PAD_SCRIPT (buttons per frame: "12:start,30-45:down+a"),
// VORL_EXIT_AFTER_FRAME (stop after that frame), VORL_VU1_LEARN (record into
// this folder; otherwise into config/vu_learn beside the runner, with a
// PENDING marker), VORL_VU1_NO_COMPILED=1 (interpret everything),
// VORL_HIDDEN_WINDOW=1, VORL_NO_AUDIO=1, VORL_NO_LAUNCH_MENU=1.
#if !__has_include("vorl_game.h")
#error \
    "the game's code is not installed yet: vorl_build --prepare translates the boot program and installs it here"
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "vorl/isa.h"
#include "vorl/runtime.h"
#include "vorl_game.h"

namespace fs = std::filesystem;

namespace {

// Hosts the translated game. The main function fills the one global State from the environment and
// then calls game::entry; the functions in namespace vorl serve the game's calls and share that
// State, so it must be ready first. The game ends by throwing GameEnd, from a halt, a frame limit
// or a fault, which unwinds through the translated code to main and becomes the exit status: 0 for
// a normal end, 2 for a fault, 3 for a boot program that cannot be opened or does not match.
struct GameEnd {
  int status;
};

// Both ends are included, and a single frame has first equal to last.
struct PadEntry {
  unsigned long first = 0, last = 0;
  std::uint32_t buttons = 0;
};

struct Met {
  bool compiled = false;
};

struct State {
  std::vector<PadEntry> pad;
  unsigned long frame = 1;      // the frame being played, counted from 1
  unsigned long exitAfter = 0;  // 0: play to the end
  bool noCompiled = false;
  std::string recordDir;
  bool markPending = false;  // play, not a learn pass
  // Keyed by name and hash, so two programs that share a name but differ in bytes are announced
  // and counted separately.
  std::map<std::pair<std::string, std::uint64_t>, Met> met;
  std::map<std::uint32_t, vorl::Microprogram> programs;  // by address
  unsigned compiledCount = 0, interpretedCount = 0;
};

State state;

// Unset and empty look the same to callers, and the result can go straight to strcmp.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Flushed line by line, so whoever reads the output through a pipe sees each line as it happens.
void say(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Every real button has a nonzero bit, which leaves 0 free to mean an unknown name.
std::uint32_t buttonBit(const std::string& name) {
  static const std::pair<const char*, std::uint32_t> names[] = {
      {"start", vorl::buttonStart}, {"a", vorl::buttonA},          {"b", vorl::buttonB},
      {"up", vorl::buttonUp},       {"down", vorl::buttonDown},    {"left", vorl::buttonLeft},
      {"right", vorl::buttonRight}, {"select", vorl::buttonSelect}};
  for (const auto& [n, bit] : names)
    if (name == n) return bit;
  return 0;
}

// Nine digits at most stay below the 32-bit limit, so stoul cannot throw; the digit test also
// refuses the signs and blanks stoul would accept. On failure out is left as it was.
bool parseNumber(const std::string& text, unsigned long& out) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return false;
  out = std::stoul(text);
  return true;
}

// "F:buttons" presses for frame F, "F-G:buttons" holds from F to G;
// buttons joined by "+"; entries separated by commas or blanks.
void readPadScript(const std::string& script) {
  std::string text = script;
  for (char& ch : text)
    if (ch == ',' || ch == ';' || ch == '\n' || ch == '\r' || ch == '\t') ch = ' ';
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    PadEntry e;
    const auto colon = word.find(':');
    const std::string frames = word.substr(0, colon);
    const auto dash = frames.find('-');
    // "30-45:down+a" gives first 30, last 45 and buttons 16 | 2 = 18. A word without a colon fails
    // here, and "45-30" fails the order test below.
    bool ok = colon != std::string::npos && parseNumber(frames.substr(0, dash), e.first);
    e.last = e.first;
    if (ok && dash != std::string::npos)
      ok = parseNumber(frames.substr(dash + 1), e.last) && e.last >= e.first;
    if (ok) {
      std::istringstream buttons(word.substr(colon + 1));
      for (std::string b; ok && std::getline(buttons, b, '+');) {
        const auto bit = buttonBit(b);
        // One unknown button rejects the whole entry, even if the others are good.
        ok = bit != 0;
        e.buttons |= bit;
      }
    }
    // "12:" names no button, so ok is still true and only the zero mask rejects it.
    if (ok && e.buttons)
      state.pad.push_back(e);
    else
      say("pad script: ignoring \"" + word + "\" (write frame:buttons, such as 30:start or 40-60:down+a)");
  }
}

// On Linux the link names the running executable however it was started; elsewhere argv[0] is
// resolved against the current folder.
fs::path runnerFolder(const char* argv0) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return self.parent_path();
  return fs::absolute(argv0, ec).parent_path();
}

// Writes beside the target and renames over it, so a reader finds the old file or the complete new
// one. A folder that could not be created shows up as a failed write.
bool writeAtomically(const fs::path& path, const unsigned char* data, std::size_t size, std::string& error) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const fs::path partial = path.string() + ".part";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out.flush()) {
      error = "cannot write " + partial.string();
      return false;
    }
  }
  fs::rename(partial, path, ec);
  if (ec) {
    // Taken before the clean-up, because remove overwrites ec.
    error = ec.message();
    fs::remove(partial, ec);
    return false;
  }
  return true;
}

// Returns a phrase for the log line in vu1 instead of failing, so a full disk does not stop the
// game. The name has passed validVuName, so it can be part of a file name.
std::string record(const vorl::Microprogram& m, const unsigned char* bytes) {
  const fs::path file = fs::path(state.recordDir) / ("vu1_learn_" + m.name + ".bin");
  std::string error;
  if (!writeAtomically(file, bytes, m.size, error)) return "could not record it: " + error;
  // The marker follows the recording, so it is not written for one that failed.
  if (state.markPending) {
    static const char note[] = "VU1 programs recorded during play wait here for vorl_build --optimize\n";
    if (!writeAtomically(fs::path(state.recordDir) / "PENDING", reinterpret_cast<const unsigned char*>(note),
                         sizeof note - 1, error))
      return "recorded, but could not mark it pending: " + error;
  }
  return "recorded for the VU1 compiler";
}

// Name and hash must both match: a program whose bytes changed since it was compiled falls back to
// the interpreter. With an empty registry the loop does not run and the null table is not touched.
const vorl::VuCompiled* compiledFor(const vorl::Microprogram& m) {
  if (state.noCompiled) return nullptr;
  for (std::size_t i = 0; i < vorl_vu1_count; ++i)
    if (vorl_vu1_table[i].hash == m.hash && m.name == vorl_vu1_table[i].name) return &vorl_vu1_table[i];
  return nullptr;
}

[[noreturn]] void fault(const std::string& why) {
  say("ps2EntryRunner: the game stopped: " + why);
  throw GameEnd{2};
}

void checkBootProgram(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    say("ps2EntryRunner: cannot open the boot program " + path);
    throw GameEnd{3};
  }
  std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() != game::bootSize || vorl::fnv1a(bytes.data(), bytes.size()) != game::bootHash) {
    say("ps2EntryRunner: " + path +
        " is not the boot program this game was built from; build it again from your disc");
    throw GameEnd{3};
  }
}

}  // namespace

namespace vorl {

void print(Cpu& cpu, std::uint32_t address) {
  const char* text = reinterpret_cast<const char*>(game::memory) + (address - game::memoryBase);
  std::string line;
  for (const char* p = text; *p; ++p) {
    unsigned r = 0;
    // sscanf reports 1 once the number is read, even with no closing brace, hence the strchr.
    // "{r16}" fails the range test and is printed as written.
    if (*p == '{' && std::sscanf(p, "{r%u}", &r) == 1 && r < 16 && std::strchr(p, '}')) {
      line += std::to_string(cpu.r[r]);
      p = std::strchr(p, '}');
    } else if (std::strncmp(p, "{frame}", 7) == 0) {
      line += std::to_string(state.frame);
      // Six, because the loop's own step covers the seventh character.
      p += 6;
    } else {
      line.push_back(*p);
    }
  }
  say(line);
}

// Overlapping entries add up: "10-20:a" and "12:start" give 2 | 1 = 3 on frame 12.
std::uint32_t pad(Cpu&) {
  std::uint32_t buttons = 0;
  for (const auto& e : state.pad)
    if (state.frame >= e.first && state.frame <= e.last) buttons |= e.buttons;
  return buttons;
}

void frame(Cpu& cpu) {
  cpu.backJumps = 0;
  // Tested before the count goes up, so with a limit of 5 the game ends when frame 5 is done and
  // the closing summary still says 5.
  if (state.exitAfter && state.frame >= state.exitAfter) {
    say("ps2EntryRunner: stopping after frame " + std::to_string(state.frame) + " as asked");
    throw GameEnd{0};
  }
  ++state.frame;
}

void vu1(Cpu& cpu, std::uint32_t address) {
  auto known = state.programs.find(address);
  if (known == state.programs.end()) {
    Microprogram m;
    std::string error;
    const std::size_t offset = address - game::memoryBase;
    // The range tests come first and short-circuit, so parsing starts only from an offset inside
    // memory. They leave error empty, which selects the "outside memory" text.
    if (address < game::memoryBase || offset >= game::memorySize ||
        !parseMicroprogram(game::memory + offset, game::memorySize - offset, m, error))
      fault("VU1 was handed a broken microprogram (" + (error.empty() ? "outside memory" : error) + ")");
    known = state.programs.emplace(address, std::move(m)).first;
  }
  const Microprogram& m = known->second;
  const VuCompiled* compiled = compiledFor(m);
  // This is new only in the call that has just parsed the program, so the bytes handed to record
  // are the ones that were hashed.
  auto [entry, first] = state.met.try_emplace({m.name, m.hash});
  if (first) {
    entry->second.compiled = compiled != nullptr;
    if (compiled) {
      ++state.compiledCount;
      say("vu1: '" + m.name + "' runs compiled");
    } else {
      ++state.interpretedCount;
      say("vu1: '" + m.name + "' runs interpreted (" +
          record(m, game::memory + (address - game::memoryBase)) + ")");
    }
  }
  // All registers start at zero on each call; only v[0] carries values in from r8..r11 and back
  // out.
  VuRegs v = {};
  for (int i = 0; i < 4; ++i) v[0][i] = cpu.r[8 + i];
  if (compiled)
    compiled->run(v);
  else
    runMicroprogram(m, v);
  for (int i = 0; i < 4; ++i) cpu.r[8 + i] = v[0][i];
}

void halt(Cpu&) { throw GameEnd{0}; }

// A game that loops this long without drawing a frame is stuck; saying so
// beats hanging a learn pass until its time limit.
void backJump(Cpu& cpu) {
  // The count restarts in frame, so the limit applies to each frame, not to the whole game.
  if (++cpu.backJumps > 50'000'000) fault("it ran 50,000,000 loops without drawing a frame");
}

}  // namespace vorl

int main(int argc, char** argv) {
  std::vector<std::string> notes;
  if (std::strcmp(env("VORL_HIDDEN_WINDOW"), "1") == 0) notes.push_back("window hidden");
  if (std::strcmp(env("VORL_NO_AUDIO"), "1") == 0) notes.push_back("audio off");
  state.noCompiled = std::strcmp(env("VORL_VU1_NO_COMPILED"), "1") == 0;
  std::string linked = std::to_string(vorl_vu1_count) + " compiled VU1 program(s)";
  if (state.noCompiled && vorl_vu1_count) linked += " left unused";
  notes.insert(notes.begin(), linked);

  if (*env("VORL_VU1_LEARN")) {
    state.recordDir = env("VORL_VU1_LEARN");
  } else {
    state.recordDir = (runnerFolder(argv[0]) / "config" / "vu_learn").string();
    state.markPending = true;
  }
  const std::string exitAfter = env("VORL_EXIT_AFTER_FRAME");
  // A failed parse or a zero both end as 0, which means no limit.
  if (!exitAfter.empty() && (!parseNumber(exitAfter, state.exitAfter) || state.exitAfter == 0)) {
    say("ps2EntryRunner: ignoring VORL_EXIT_AFTER_FRAME=" + exitAfter + " (not a frame number)");
    state.exitAfter = 0;
  }
  readPadScript(env("VORL_PAD_SCRIPT"));

  std::string line = std::string("ps2EntryRunner: ") + game::title + " (";
  for (std::size_t i = 0; i < notes.size(); ++i) line += (i ? ", " : "") + notes[i];
  say(line + ")");

  int status = 0;
  vorl::Cpu cpu;
  try {
    // Inside the try block because a mismatch is reported by throwing GameEnd.
    if (argc > 1) checkBootProgram(argv[1]);
    if (std::strcmp(env("VORL_NO_LAUNCH_MENU"), "1") != 0)
      say("launch menu: " + std::string(game::title) + " - start");
    game::entry(cpu);
    // A game is expected to end through halt, so a plain return counts as a failure.
    say("ps2EntryRunner: the game returned without ending");
    status = 2;
  } catch (const GameEnd& end) {
    status = end.status;
  }
  // Status 3 means the game never started, so there is nothing to sum up.
  if (status != 3)
    say("ps2EntryRunner: ended after frame " + std::to_string(state.frame) +
        "; VU1 programs: " + std::to_string(state.compiledCount) + " compiled, " +
        std::to_string(state.interpretedCount) + " interpreted");
  return status;
}
