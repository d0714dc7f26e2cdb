/*
 * Wraps the system calls for message boxes, beeps, shutdown, log-off and event-log entries. Script
 * numbers become style bits, show_msgbox hands a style to the system, and button_word turns the
 * result into a word. Shutdown and event writing test the machine name before they call the
 * system. When a call fails, failure_code is read at once, before another call can replace the
 * last error.
 */
#include "system/control.h"

#include <winsock2.h>
#include <windows.h>

#include <cstring>

#include "core/args.h"
#include "core/raii.h"
#include "system/status.h"

namespace karvo {

bool server_name_fits(const char* machine) noexcept {
  if (!machine) return true;
  // At most two backslashes are skipped, so a third counts toward the length: two of them before
  // 255 characters pass, three do not.
  for (int i = 0; i < 2 && *machine == '\\'; ++i) ++machine;
  return std::strlen(machine) <= kLongestServerName;
}

unsigned int style_bits(double code) noexcept {
  // The comparisons are false for NaN; converting a value outside the range is undefined.
  if (!(code > -9.2e18 && code < 9.2e18)) return 0;
  // Going through 64 bits keeps the low 32 bits of a large or negative code: -1 gives 0xFFFFFFFF,
  // 4294967297 gives 1 and 4.9 gives 4.
  return static_cast<unsigned int>(static_cast<unsigned long long>(static_cast<long long>(code)));
}

unsigned int msgbox_style(double button, double icon) noexcept {
  return style_bits(button) | style_bits(icon) | kTaskModal;
}

const char* button_word(int result) noexcept {
  static const char* const kWords[] = {nullptr, "ok", "cancel", "abort", "retry", "ignore", "yes", "no"};
  if (result >= 1 && result <= 7) return kWords[result];
  if (result == 10) return "tryagain";  // IDTRYAGAIN
  if (result == 11) return "continue";  // IDCONTINUE
  return nullptr;
}

int show_msgbox(const char* text, const char* caption, unsigned int style) noexcept {
  // 0 is no button's result, so button_word answers null for this refusal, just as it does when
  // MessageBoxA itself fails.
  if (std::strlen(text) > kLongestCountedText || std::strlen(caption) > kLongestCountedText) return 0;
  return MessageBoxA(nullptr, text, caption, style);
}

void simple_beep() noexcept { (void)MessageBeep(0xFFFFFFFF); }

unsigned long start_shutdown(const char* machine, const char* message, unsigned long timeout, bool force,
                             bool restart) noexcept {
  if (!server_name_fits(machine)) return ERROR_INVALID_COMPUTERNAME;
  // The API takes writable strings but does not write to them.
  if (InitiateSystemShutdownA(const_cast<char*>(machine), const_cast<char*>(message), timeout, force ? TRUE : FALSE,
                              restart ? TRUE : FALSE))
    return 0;
  return failure_code();
}

unsigned long exit_windows(unsigned int flags) noexcept {
  if (ExitWindowsEx(flags, 0)) return 0;
  return failure_code();
}

unsigned long write_event(const char* machine, unsigned short type, const char* message, const void* data,
                          unsigned long size) noexcept {
  if (!server_name_fits(machine)) return ERROR_INVALID_COMPUTERNAME;
  // The message is converted into a counted string too; Wine's ReportEventA frees an unset
  // pointer when that conversion fails.
  if (std::strlen(message) > kLongestCountedText) return ERROR_INVALID_PARAMETER;
  unique_event_source source(RegisterEventSourceA(machine, "Application"));
  if (!source) return failure_code();
  const char* strings[1] = {message};
  if (!ReportEventA(source.get(), type, 0, 0, nullptr, 1, size, strings, const_cast<void*>(data))) {
    return failure_code();
  }
  return 0;
}

}  // namespace karvo
