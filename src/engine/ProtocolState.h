// ProtocolState: the handshake and connection state, which the engine keeps under its protocol
// lock, and the settings, under a lock of their own (see CZimbler); read through one snapshot
// copy and written through a few named operations.
#pragma once

#include <string>

#include "engine/Settings.h"

// 1 January 2003 00:00:00 as an OLE automation date: "long ago" for the handshake and send times.
constexpr double kLongAgoDate = 37622.0;

struct ProtocolState {
    // The handshake.
    double lastHandshakeAttempt = kLongAgoDate;
    int handshakeWaitMinutes = 1;
    int handshakeInProgress = 0;
    int handshakeComplete = 0;
    std::string challengeResponse;
    std::string submitHost;
    std::string submitPath;
    // TLS (1) or plain HTTP, and the port, of the address requests now go to.
    int submitSecure = 0;
    int submitPort = 80;
    // Seconds the service asked to wait between submissions.
    int submitInterval = 0;
    std::string upgradeUrl;
    // Minutes the computer's clock is ahead of the service's (behind when negative), as the
    // last handshake that could tell found it; 0 while it is within five minutes.
    int clockAheadMinutes = 0;

    // The connection.
    std::string lastResponse;
    std::string disconnectReason;
    // The status's warning line about a certificate the last request refused; empty after a
    // request that got an answer.
    std::string certificateWarning;
    double lastServerContact = kLongAgoDate;
    double lastCacheSend = kLongAgoDate;
    int nextRequestId = 0;
    int cacheSendInProgress = 0;

    ZimblerSettings settings;
};
