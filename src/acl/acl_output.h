// The ACL tool's output sink: the installed writer, the pending line and the writers of
// whole lines. Process-wide, one run of the tool at a time.
#pragma once

#include <windows.h>

#include "core/output.h"  // KARVO_PRINTF

namespace karvo::acl {

// Receives each line (without a terminator) and whether it is an error line.
using ToolWriter = void (*)(const char* line, int is_error, void* context);

void install_writer(ToolWriter writer, void* context) noexcept;

// A writer calls this when it can no longer deliver lines (the script's print failed):
// later lines are dropped and the runs stop at their next step.
void cancel_output() noexcept;
[[nodiscard]] bool output_cancelled() noexcept;
// Clears the cancellation and the pending line; the tool's entry does it before a run.
void reset_output() noexcept;

// Keeps the whole sink (writer, context, cancellation, pending line) aside for a run that
// starts while another one is writing (a script's print that runs the tool again), and
// puts it back afterwards, so the outer run goes on with its own writer and line.
class OutputScope {
 public:
  OutputScope() noexcept;
  ~OutputScope();
  OutputScope(const OutputScope&) = delete;
  OutputScope& operator=(const OutputScope&) = delete;

 private:
  ToolWriter writer_;
  void* context_;
  bool cancelled_;
  UINT code_page_;
  char* heap_;
  size_t capacity_;
  size_t length_;
  bool pending_;
  char fixed_[512];
};

// The code page in which names are formatted into lines (the runtime locale's).
void set_name_code_page(UINT code_page) noexcept;
[[nodiscard]] UINT name_code_page() noexcept;
// A UTF-16 name in that code page, for the formats of out_part; answers into buf (cut
// at its size, always terminated) or into a heap block it owns for longer names.
class NarrowName {
 public:
  explicit NarrowName(const wchar_t* name) noexcept;
  ~NarrowName();
  NarrowName(const NarrowName&) = delete;
  NarrowName& operator=(const NarrowName&) = delete;
  [[nodiscard]] const char* c_str() const noexcept { return text_; }

 private:
  char buf_[256];
  char* heap_ = nullptr;
  const char* text_ = buf_;
};

// Appends formatted text to the pending line.
void out_part(const char* format, ...) noexcept KARVO_PRINTF(1, 2);
// Writes the pending line followed by the formatted text (or just the text) as a line.
void out_line(const char* format, ...) noexcept KARVO_PRINTF(1, 2);
// Writes a UTF-16 text, converted to the ANSI code page, as one line; the pending line
// is not touched.
void out_wide_line(int is_error, const wchar_t* text) noexcept;
// Writes a fixed line directly.
void out_error_line(const char* text) noexcept;

// The pending text, for the tests.
[[nodiscard]] const char* pending_text() noexcept;
[[nodiscard]] bool pending_flag() noexcept;

}  // namespace karvo::acl
