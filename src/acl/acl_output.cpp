/*
 * Formatted text gathers in one process-wide sink until a whole line can go to the installed
 * writer. out_part formats through Piece and appends; out_line joins its text to whatever is
 * pending, delivers the result and empties the buffer. out_wide_line and out_error_line deliver at
 * once and leave the pending text alone. An OutputScope takes the sink's state for a nested run
 * and its destructor restores it, so scopes must end in reverse order of creation.
 */
#include "acl/acl_output.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace karvo::acl {

namespace {

constexpr size_t kPendingSize = 512;
constexpr size_t kPieceSize = 1024;

struct Sink {
  ToolWriter writer = nullptr;
  void* context = nullptr;
  bool cancelled = false;
  UINT code_page = CP_ACP;
  // The pending line lives in its fixed 512 bytes and moves to the heap when a longer
  // run of text (long names, many special rights) would not fit: lines stay whole.
  char fixed[kPendingSize] = {};
  char* heap = nullptr;
  size_t capacity = kPendingSize;
  // Counts bytes without the terminator; text()[length] is kept at zero, so capacity must stay at
  // least length + 1.
  size_t length = 0;
  bool pending = false;

  char* text() noexcept { return heap ? heap : fixed; }
};

Sink g_sink;

void deliver(const char* line, int is_error) noexcept {
  if (g_sink.cancelled || !g_sink.writer) return;
  g_sink.writer(line, is_error, g_sink.context);
}

void clear_pending() noexcept {
  std::free(g_sink.heap);
  g_sink.heap = nullptr;
  g_sink.capacity = kPendingSize;
  g_sink.length = 0;
  g_sink.fixed[0] = '\0';
  g_sink.pending = false;
}

// Appends n bytes; without memory for a longer line the text is cut at the capacity.
void append_pending(const char* s, size_t n) noexcept {
  // The extra byte is for the terminator: with 500 bytes pending, 20 more need 521, so the
  // capacity doubles from 512 to 1024.
  if (g_sink.length + n + 1 > g_sink.capacity) {
    size_t want = g_sink.capacity;
    while (want < g_sink.length + n + 1) want *= 2;
    auto* bigger = static_cast<char*>(std::malloc(want));
    if (bigger) {
      std::memcpy(bigger, g_sink.text(), g_sink.length + 1);
      // Only after the copy, since text() may still point at this old heap block.
      std::free(g_sink.heap);
      g_sink.heap = bigger;
      g_sink.capacity = want;
    } else {
      n = g_sink.capacity - g_sink.length - 1;
    }
  }
  char* t = g_sink.text();
  std::memcpy(t + g_sink.length, s, n);
  g_sink.length += n;
  t[g_sink.length] = '\0';
}

// Formats into the 1024-byte piece, or into a heap block when the text is longer.
class Piece {
 public:
  Piece(const char* format, va_list args) noexcept {
    // The first vsnprintf uses up args, so the second pass over a long text needs its own copy.
    va_list again;
    va_copy(again, args);
    const int n = std::vsnprintf(buf_, sizeof buf_, format, args);
    if (n < 0) {
      buf_[0] = '\0';
    } else if (static_cast<size_t>(n) >= sizeof buf_) {
      // n leaves out the terminator: a text of exactly 1024 bytes does not fit buf_ and gets a
      // block of 1025.
      heap_ = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
      if (heap_) {
        std::vsnprintf(heap_, static_cast<size_t>(n) + 1, format, again);
        length_ = static_cast<size_t>(n);
      } else {
        length_ = sizeof buf_ - 1;  // cut, never past the buffer
      }
    } else {
      length_ = static_cast<size_t>(n);
    }
    va_end(again);
  }
  ~Piece() { std::free(heap_); }
  Piece(const Piece&) = delete;
  Piece& operator=(const Piece&) = delete;
  [[nodiscard]] const char* text() const noexcept { return heap_ ? heap_ : buf_; }
  [[nodiscard]] size_t length() const noexcept { return length_; }

 private:
  char buf_[kPieceSize];
  char* heap_ = nullptr;
  size_t length_ = 0;
};

}  // namespace

OutputScope::OutputScope() noexcept
    : writer_(g_sink.writer),
      context_(g_sink.context),
      cancelled_(g_sink.cancelled),
      code_page_(g_sink.code_page),
      heap_(g_sink.heap),
      capacity_(g_sink.capacity),
      length_(g_sink.length),
      pending_(g_sink.pending) {
  std::memcpy(fixed_, g_sink.fixed, sizeof fixed_);
  g_sink.heap = nullptr;  // the pending line now belongs to the scope
  // The heap pointer was nulled first, so this frees nothing and just empties the line. Writer,
  // cancellation and code page stay in force until the nested run changes them.
  clear_pending();
}

OutputScope::~OutputScope() {
  // Frees whatever line the nested run left unfinished, before its heap pointer is overwritten
  // with the saved one.
  clear_pending();
  g_sink.writer = writer_;
  g_sink.context = context_;
  g_sink.cancelled = cancelled_;
  g_sink.code_page = code_page_;
  g_sink.heap = heap_;
  g_sink.capacity = capacity_;
  g_sink.length = length_;
  g_sink.pending = pending_;
  std::memcpy(g_sink.fixed, fixed_, sizeof fixed_);
}

void install_writer(ToolWriter writer, void* context) noexcept {
  g_sink.writer = writer;
  g_sink.context = context;
}

void cancel_output() noexcept { g_sink.cancelled = true; }
bool output_cancelled() noexcept { return g_sink.cancelled; }

void reset_output() noexcept {
  g_sink.cancelled = false;
  clear_pending();
}

void set_name_code_page(UINT code_page) noexcept { g_sink.code_page = code_page; }
UINT name_code_page() noexcept { return g_sink.code_page; }

NarrowName::NarrowName(const wchar_t* name) noexcept {
  buf_[0] = '\0';
  if (!name) return;
  const UINT cp = g_sink.code_page;
  int n = WideCharToMultiByte(cp, 0, name, -1, buf_, sizeof buf_, nullptr, nullptr);
  // The count includes the terminator, so even an empty name gives 1; a result too long for the
  // 256 bytes gives 0 and goes on to the heap.
  if (n > 0) return;
  n = WideCharToMultiByte(cp, 0, name, -1, nullptr, 0, nullptr, nullptr);
  if (n > 0) {
    heap_ = static_cast<char*>(std::malloc(static_cast<size_t>(n)));
    if (heap_ && WideCharToMultiByte(cp, 0, name, -1, heap_, n, nullptr, nullptr) > 0) {
      text_ = heap_;
      return;
    }
  }
  // A failed conversion may have left partial bytes here; text_ still points at buf_, so the name
  // comes out empty.
  buf_[0] = '\0';
}

NarrowName::~NarrowName() { std::free(heap_); }

void out_part(const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  Piece piece(format, args);
  va_end(args);
  append_pending(piece.text(), piece.length());
  g_sink.pending = true;
}

void out_line(const char* format, ...) noexcept {
  va_list args;
  va_start(args, format);
  Piece piece(format, args);
  va_end(args);
  if (g_sink.pending) {
    append_pending(piece.text(), piece.length());
    deliver(g_sink.text(), 0);
    // Must follow the delivery, because it frees or blanks the very buffer the writer is handed.
    clear_pending();
  } else {
    deliver(piece.text(), 0);
  }
}

void out_wide_line(int is_error, const wchar_t* text) noexcept {
  char buf[kPieceSize];
  buf[0] = '\0';
  if (text) {
    int n = WideCharToMultiByte(CP_ACP, 0, text, -1, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) {
      // Longer than the piece: convert on the heap rather than cut the line.
      n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
      char* heap = n > 0 ? static_cast<char*>(std::malloc(static_cast<size_t>(n))) : nullptr;
      if (heap && WideCharToMultiByte(CP_ACP, 0, text, -1, heap, n, nullptr, nullptr) > 0) {
        deliver(heap, is_error ? 1 : 0);
        std::free(heap);
        return;
      }
      std::free(heap);
      buf[0] = '\0';
    }
  }
  // A null text, or one that could not be converted, still produces a line, an empty one.
  deliver(buf, is_error ? 1 : 0);
}

void out_error_line(const char* text) noexcept { deliver(text, 1); }

const char* pending_text() noexcept { return g_sink.text(); }
bool pending_flag() noexcept { return g_sink.pending; }

}  // namespace karvo::acl
