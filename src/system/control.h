// Acting on the machine and on the person in front of it: message boxes, beeps,
// shutdown, log-off and event-log entries, as plain functions with a status.
#pragma once

#include <cstddef>

namespace karvo {

constexpr unsigned int kTaskModal = 0x2000;  // MB_TASKMODAL

// The longest machine name handed to the system: two optional leading backslashes, then a
// DNS name of at most 255 characters. No computer has a longer name, and an A-function that
// converts one can overflow (Wine's RegisterEventSourceA ends the process).
constexpr size_t kLongestServerName = 255;
[[nodiscard]] bool server_name_fits(const char* machine) noexcept;

// A script's code (a Lua number) as style bits: truncated toward zero; a value that no
// 64-bit integer holds (NaN, infinities, beyond 2^63) gives no bits.
[[nodiscard]] unsigned int style_bits(double code) noexcept;

// The style word of a box: button code | icon code | MB_TASKMODAL.
[[nodiscard]] unsigned int msgbox_style(double button, double icon) noexcept;

// The word for a box's result: "ok" .. "no" for 1..7, "tryagain" and "continue" for the
// buttons of a Cancel/Try Again/Continue box; null for anything else.
[[nodiscard]] const char* button_word(int result) noexcept;

// Shows a box without owner and answers the system's result once it is closed; 0 (no box)
// for a text or caption longer than kLongestCountedText bytes.
[[nodiscard]] int show_msgbox(const char* text, const char* caption, unsigned int style) noexcept;

// The system's simple beep.
void simple_beep() noexcept;

// Each answers 0 on success, else the system's error code; a machine name that does not
// fit (server_name_fits) answers ERROR_INVALID_COMPUTERNAME before any call.
[[nodiscard]] unsigned long start_shutdown(const char* machine, const char* message, unsigned long timeout,
                                           bool force, bool restart) noexcept;
[[nodiscard]] unsigned long exit_windows(unsigned int flags) noexcept;
// One entry under the source "Application" of the machine (null: this one): category 0,
// event 0, no user, the message as its one string and `data` (size bytes) as its data. A
// message longer than kLongestCountedText bytes answers ERROR_INVALID_PARAMETER before any
// call.
[[nodiscard]] unsigned long write_event(const char* machine, unsigned short type, const char* message,
                                        const void* data, unsigned long size) noexcept;

}  // namespace karvo
