// The handshake answer, shared by the handshake and the request threads.
#pragma once

#include <string>
#include <vector>

class CZimbler;

// The answer of a handshake that could be split into lines: 3 or 4 lines complete it.
void HandleHandshakeAnswer(CZimbler& engine, int requestId, const std::vector<std::string>& lines,
                           const std::string& response);
