// A console window on standard output: GetConsoleMode, virtual-terminal
// processing, UTF-8 output, WriteConsoleW.
#include <windows.h>

#include <climits>
#include <system_error>

#include "platform/terminal.h"
#include "platform/utf16_win32.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace platform {

struct Terminal::State {
  HANDLE out = INVALID_HANDLE_VALUE;
  bool present = false;
  bool escapes = false;
  DWORD oldMode = 0;
  UINT oldCodePage = 0;
};

Terminal::Terminal() : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD mode = 0;
  if (s.out == nullptr || s.out == INVALID_HANDLE_VALUE || !GetConsoleMode(s.out, &mode)) return;
  s.present = true;
  s.oldMode = mode;
  // Windows 10 and later consoles (and Windows Terminal) take escape
  // sequences once asked; the classic console before that refuses the flag.
  if (SetConsoleMode(s.out, mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
    DWORD now = 0;
    s.escapes = GetConsoleMode(s.out, &now) && (now & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  }
  // Error lines go through the C runtime as UTF-8 bytes.
  s.oldCodePage = GetConsoleOutputCP();
  SetConsoleOutputCP(CP_UTF8);
}

Terminal::~Terminal() {
  if (!state_->present) return;
  SetConsoleMode(state_->out, state_->oldMode);
  if (state_->oldCodePage != 0) SetConsoleOutputCP(state_->oldCodePage);
}

bool Terminal::present() const { return state_->present; }
bool Terminal::escapes() const { return state_->escapes; }

int Terminal::columns() const {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!state_->present || !GetConsoleScreenBufferInfo(state_->out, &info)) return 0;
  return info.srWindow.Right - info.srWindow.Left + 1;
}

int Terminal::rows() const {
  CONSOLE_SCREEN_BUFFER_INFO info{};
  if (!state_->present || !GetConsoleScreenBufferInfo(state_->out, &info)) return 0;
  return info.srWindow.Bottom - info.srWindow.Top + 1;
}

std::error_code Terminal::write(std::string_view text) const {
  if (!state_->present) return std::error_code(ERROR_INVALID_HANDLE, std::system_category());
  // Wide output shows every character whatever the console's code page.
  const std::wstring wide = widen(text);
  const wchar_t* data = wide.data();
  std::size_t left = wide.size();
  while (left > 0) {
    DWORD chunk = left > 16384 ? 16384 : static_cast<DWORD>(left);
    if (chunk < left && data[chunk - 1] >= 0xD800 && data[chunk - 1] <= 0xDBFF) --chunk;  // keep pairs whole
    DWORD written = 0;
    if (!WriteConsoleW(state_->out, data, chunk, &written, nullptr))
      return std::error_code(static_cast<int>(GetLastError()), std::system_category());
    if (written == 0) return std::error_code(ERROR_WRITE_FAULT, std::system_category());
    data += written;
    left -= written;
  }
  return {};
}

}  // namespace platform
