// A stand-in for the external winset program: records how it was called, so that a test can
// see the arguments a Windows program really receives from the command line it was given.
// It writes the argument count and then each argument, each followed by a zero byte, to the
// file named by KARVO_WINSET_LOG, and ends with exit code 0 (nothing to record: 1).
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

int main() {
  char log_path[MAX_PATH];
  const DWORD n = GetEnvironmentVariableA("KARVO_WINSET_LOG", log_path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return 1;
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv) return 1;
  std::string out = std::to_string(argc);
  out.push_back('\0');
  for (int i = 0; i < argc; ++i) {
    const int size = WideCharToMultiByte(CP_ACP, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
    std::string arg(size > 0 ? static_cast<size_t>(size) : 1u, '\0');
    if (size > 0) WideCharToMultiByte(CP_ACP, 0, argv[i], -1, &arg[0], size, nullptr, nullptr);
    out += arg.c_str();
    out.push_back('\0');
  }
  LocalFree(argv);
  std::FILE* f = std::fopen(log_path, "wb");
  if (!f) return 1;
  std::fwrite(out.data(), 1, out.size(), f);
  std::fclose(f);
  return 0;
}
