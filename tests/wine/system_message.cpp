// A Windows program for the end-to-end tests run under Wine: prints the
// system's message for the Win32 or Winsock error code given as its argument,
// as FormatMessageW gives it, in UTF-8 and without trailing white space. For
// a code the system has no message for it prints the stand-in text
// "OS Error N (FormatMessageW() returned error F)". Built by
// scripts/test-windows-e2e.sh with MinGW-w64; not part of the product.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: system_message CODE\n", stderr);
        return 2;
    }
    const DWORD code = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
    wchar_t text[2048];
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                       text, static_cast<DWORD>(std::size(text)), nullptr);
    std::string message;
    if (length == 0) {
        message = "OS Error " + std::to_string(code) + " (FormatMessageW() returned error " +
                  std::to_string(GetLastError()) + ")";
    } else {
        const int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0,
                                             nullptr, nullptr);
        message.resize(static_cast<std::size_t>(size));
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), message.data(), size,
                            nullptr, nullptr);
    }
    while (!message.empty() &&
           std::string_view("\r\n\t ").find(message.back()) != std::string_view::npos) {
        message.pop_back();
    }
    std::fwrite(message.data(), 1, message.size(), stdout);
    return 0;
}
