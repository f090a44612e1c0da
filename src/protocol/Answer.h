// The service's answer: its lines, and whether it accepts what was sent.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

// No answer of the service comes near this; a longer one is not read further, nor parsed.
constexpr size_t kMaxAnswerBytes = 65536;

// Splits `response` into its non-empty lines at line feeds (a carriage return stays on its
// line); a page of markup is read from its first "<script>" block on. 0, with no lines, when
// the answer is empty, too long or unreadable.
int ParseReponse(std::string response, std::vector<std::string>& lines);
// True when one of the lines, trimmed, is "OK".
bool IsAccepted(const std::vector<std::string>& lines);
// True when the answer came with status 200 and its lines accept.
bool IsAcceptedAnswer(const std::string& response, int status);
