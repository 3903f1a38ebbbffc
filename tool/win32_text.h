// Text of the tool (paths and messages, which come from the configuration
// as bytes) as the UTF-16 that Windows' wide functions take.

#ifndef IDXMERGE_TOOL_WIN32_TEXT_H_
#define IDXMERGE_TOOL_WIN32_TEXT_H_

#if defined(_WIN32)

#include <windows.h>

#include <string>

// Bytes that are valid UTF-8 (as Notepad saves them, and as a UTF-16
// configuration decodes) are read as UTF-8; any other bytes in the ANSI
// code page, as the system's own narrow functions would read them. ASCII is
// the same either way.
inline std::wstring widen(const std::string& text) {
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  UINT code_page = CP_UTF8;
  DWORD flags = MB_ERR_INVALID_CHARS;
  int n = MultiByteToWideChar(code_page, flags, text.data(), size, nullptr, 0);
  if (n == 0) {
    code_page = CP_ACP;
    flags = 0;
    n = MultiByteToWideChar(code_page, flags, text.data(), size, nullptr, 0);
  }
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(code_page, flags, text.data(), size, &wide[0], n);
  return wide;
}

// UTF-16 from the system as the tool's bytes: UTF-8, which widen() reads
// back as the same characters.
inline std::string to_utf8(const std::wstring& wide) {
  if (wide.empty()) return std::string();
  const int size = static_cast<int>(wide.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, &text[0], n, nullptr, nullptr);
  return text;
}

#endif  // _WIN32

#endif  // IDXMERGE_TOOL_WIN32_TEXT_H_
