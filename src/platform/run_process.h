// Starting a program from a command line, optionally until it ends. Used by `start` and by
// the persistent environment on systems that delegate it to an external program.
#pragma once

namespace karvo {

// Answers 1 when the process was created, else 0 (the last error then tells why).
// `command_line` is copied before the call: CreateProcessA may write into it.
[[nodiscard]] int run_process(const char* command_line, int wait) noexcept;

}  // namespace karvo
