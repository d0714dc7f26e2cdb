// Passwords a script can hand out: characters drawn without bias from the chosen classes,
// from the system's cryptographic generator, with the characters people misread left out.
#include <windows.h>
#include <wincrypt.h>

#include <cstring>

#include "core/raii.h"
#include "system/who.h"

namespace karvo {
namespace {

// No I, O (read as l, 1, 0), no l, o; no 0, 1. The symbols leave out the quotes, the
// backquote and the bar (read as l or I) and those cmd.exe treats specially (% ^ & < > |),
// so a password handed to a person or a command line reads and types as it is.
constexpr const char kUpper[] = "ABCDEFGHJKLMNPQRSTUVWXYZ";
constexpr const char kLower[] = "abcdefghijkmnpqrstuvwxyz";
constexpr const char kDigit[] = "23456789";
constexpr const char kSymbol[] = "!#$*+-=?@_~";

constexpr unsigned kClassBits[] = {kPasswordUpper, kPasswordLower, kPasswordDigit, kPasswordSymbol};

struct crypt_provider {
  using type = HCRYPTPROV;
  static type invalid() noexcept { return 0; }
  static void close(type p) noexcept { CryptReleaseContext(p, 0); }
};

unsigned long crypt_random(void* context, unsigned char* out, size_t size) {
  const HCRYPTPROV provider = *static_cast<HCRYPTPROV*>(context);
  if (!CryptGenRandom(provider, static_cast<DWORD>(size), out)) return GetLastError();
  return 0;
}

// Random bytes taken in blocks; the block is wiped when done.
class ByteSource {
 public:
  ByteSource(RandomBytes source, void* context) noexcept : source_(source), context_(context) {}
  ~ByteSource() { SecureZeroMemory(block_, sizeof block_); }
  ByteSource(const ByteSource&) = delete;
  ByteSource& operator=(const ByteSource&) = delete;

  // An index below `size` (at most 256), each equally likely; answers the source's code.
  unsigned long index(unsigned size, unsigned& out) noexcept {
    const unsigned limit = 256 - 256 % size;
    for (;;) {
      if (next_ == sizeof block_) {
        if (const unsigned long code = source_(context_, block_, sizeof block_)) return code;
        next_ = 0;
      }
      const unsigned b = block_[next_];
      block_[next_++] = 0;
      if (b < limit) {
        out = b % size;
        return 0;
      }
    }
  }

 private:
  RandomBytes source_;
  void* context_;
  unsigned char block_[256] = {};
  size_t next_ = sizeof block_;
};

}  // namespace

unsigned password_class_bit(const char* name) noexcept {
  if (!name) return 0;
  if (std::strcmp(name, "upper") == 0) return kPasswordUpper;
  if (std::strcmp(name, "lower") == 0) return kPasswordLower;
  if (std::strcmp(name, "digit") == 0) return kPasswordDigit;
  if (std::strcmp(name, "symbol") == 0) return kPasswordSymbol;
  return 0;
}

size_t password_class_count(unsigned classes) noexcept {
  size_t n = 0;
  for (unsigned bit : kClassBits) n += (classes & bit) != 0;
  return n;
}

const char* password_alphabet(unsigned class_bit) noexcept {
  switch (class_bit) {
    case kPasswordUpper: return kUpper;
    case kPasswordLower: return kLower;
    case kPasswordDigit: return kDigit;
    case kPasswordSymbol: return kSymbol;
    default: return nullptr;
  }
}

unsigned long make_password_from(char* out, size_t length, unsigned classes, RandomBytes source,
                                 void* context) noexcept {
  classes &= kPasswordAllClasses;
  if (classes == 0 || length == 0 || length > kPasswordMaxLength || password_class_count(classes) > length)
    return ERROR_INVALID_PARAMETER;
  char alphabet[96];
  size_t size = 0;
  for (unsigned bit : kClassBits) {
    if ((classes & bit) == 0) continue;
    const char* a = password_alphabet(bit);
    const size_t n = std::strlen(a);
    std::memcpy(alphabet + size, a, n);
    size += n;
  }
  ByteSource bytes(source, context);
  // Drawn whole and drawn again until every class appears: each password that has all of
  // them is then equally likely (placing one of each first would favour some).
  for (;;) {
    unsigned seen = 0;
    for (size_t i = 0; i < length; ++i) {
      unsigned k = 0;
      if (const unsigned long code = bytes.index(static_cast<unsigned>(size), k)) {
        SecureZeroMemory(out, length);
        return code;
      }
      out[i] = alphabet[k];
      for (unsigned bit : kClassBits)
        if ((classes & bit) && std::strchr(password_alphabet(bit), alphabet[k])) seen |= bit;
    }
    if (seen == classes) return 0;
  }
}

unsigned long make_password(char* out, size_t length, unsigned classes) noexcept {
  unique_resource<crypt_provider> provider;
  if (!CryptAcquireContextW(provider.put(), nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT | CRYPT_SILENT))
    return GetLastError();
  HCRYPTPROV p = provider.get();
  return make_password_from(out, length, classes, crypt_random, &p);
}

}  // namespace karvo
