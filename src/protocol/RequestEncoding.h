// The wire texts of requests: field encoding, body prefix, a record's fields, handshake query,
// user agent, header.
#pragma once

#include <string>

class CSubmission;

// The protocol version the client speaks.
constexpr const char* kProtocolVersion = "1.1";

// ANSI text as UTF-8.
std::string AnsiToUtf8(const std::string& text);
// UTF-8 as ANSI text ('?' for what the code page cannot spell).
std::string Utf8ToAnsi(const std::string& utf8);
// A record field as it goes on the wire: ANSI text to UTF-8, then every byte except ASCII
// letters and digits as "%xx" with lowercase hex digits.
std::string EncodeField(const std::string& text);
// "u=<username>&s=<challengeResponse>", both sent exactly as stored.
std::string GetBodyPrefix(const std::string& username, const std::string& challengeResponse);
// The six form fields of `record` under entry number `entry`, each "&<key>[<entry>]=" followed
// by the encoded value, in the order a, t, b, m, l, i.
std::string GetPostFragment(const CSubmission& record, int entry);
// "?hs=true&p=1.1&v=<fileVersion>&c=<clientId>&u=<username>", nothing percent-encoded.
std::string GetHandshakeQuery(const std::string& fileVersion, const std::string& clientId,
                              const std::string& username);
// "<pluginName>/<clientId>/<fileVersion>".
std::string GetUserAgent(const std::string& pluginName, const std::string& clientId,
                         const std::string& fileVersion);
// The two header lines of a POST, separated by a single line feed, no line end after the last.
std::string GetPostHeader(const std::string& host);
// `text` with every value of the key s (the challenge response) replaced by asterisks, for
// the log.
std::string MaskChallengeResponse(const std::string& text);
