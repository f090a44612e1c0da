// The handshake answer, shared by the handshake and the request threads.
#pragma once

#include <string>
#include <vector>

class CZimbler;

// `text` after its first `count` characters; empty when it is not longer.
std::string TextAfter(const std::string& text, size_t count);
// True when `word` occurs anywhere in `text`.
bool Contains(const std::string& text, const char* word);
