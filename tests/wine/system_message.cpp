// A Windows program for the end-to-end tests run under Wine: prints the
// system's message for the Win32 or Winsock error code given as its argument,
// as FormatMessageW gives it, in UTF-8 and without the trailing line break.
// It prints nothing when the system has no message for the code. Built by
// scripts/test-windows-e2e.sh with MinGW-w64; not part of the product.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: system_message CODE\n", stderr);
        return 2;
    }
    const DWORD code = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
    wchar_t* text = nullptr;
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
        code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message;
    if (length != 0) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
        message.resize(static_cast<std::size_t>(size));
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), message.data(), size, nullptr, nullptr);
        LocalFree(text);
    }
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    std::fwrite(message.data(), 1, message.size(), stdout);
    return 0;
}
