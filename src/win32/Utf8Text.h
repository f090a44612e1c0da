// The portable code carries paths as UTF-8; the Windows calls that take them are the wide ones,
// so a path the ANSI code page cannot spell (a user named in Cyrillic on a Western system) works.
#pragma once

#include <cstddef>
#include <string>

// `text` (UTF-8) as UTF-16 for a wide Windows call; empty for an empty text.
std::wstring Utf8ToWide(const std::string& text);
// The first `length` units of `text` (UTF-16) as UTF-8; empty for an empty text.
std::string WideToUtf8(const wchar_t* text, std::size_t length);
