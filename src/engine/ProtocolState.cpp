// CZimbler's protocol state: the one snapshot copy and the named writes. The other writes sit with
// what they belong to: the settings' doors, Enable and Disable, and the handshake answer's
// challenge, interval and submit address.
#include "core/Dates.h"
#include "engine/Zimbler.h"

ProtocolState CZimbler::Snapshot() {
    CLockGuard protocol(m_protocolLock);
    CLockGuard hold(m_settingsLock);
    return m_state;
}

bool CZimbler::ClaimHandshake(std::string& username) {
    CLockGuard protocol(m_protocolLock);
    CLockGuard hold(m_settingsLock);
    const double due = Dates::Add(m_state.lastHandshakeAttempt,
                                  Dates::Span(0, 0, m_state.handshakeWaitMinutes, 0));
    const double now = Dates::Now();
    if (m_state.handshakeComplete || !m_state.settings.enabled || m_state.handshakeInProgress ||
        m_state.settings.username.empty() || m_state.settings.password.empty() ||
        (Dates::IsValid(due) && Dates::MillisecondsBetween(now, due) <= 0)) {
        return false;
    }
    m_state.lastHandshakeAttempt = now;
    username = m_state.settings.username;
    return true;
}

void CZimbler::MarkHandshakeSent() {
    CLockGuard hold(m_protocolLock);
    m_state.submitPath.clear();
    {
        // A whole address in the Server box is where each handshake goes, path and all.
        CLockGuard settings(m_settingsLock);
        if (m_state.settings.submitHost.find("://") != std::string::npos) {
            AimAtServer();
        }
    }
    // Set before the thread exists, so the answer (which clears it) always comes after.
    m_state.handshakeInProgress = 1;
}

void CZimbler::MarkHandshakeComplete() {
    CLockGuard hold(m_protocolLock);
    m_state.handshakeComplete = 1;
}

void CZimbler::EndHandshake() {
    CLockGuard hold(m_protocolLock);
    const double now = Dates::Now();
    m_state.handshakeInProgress = 0;
    m_state.lastServerContact = now;
    m_state.handshakeWaitMinutes = m_state.handshakeComplete ? 1 : 2;
    m_state.lastHandshakeAttempt = now;
}

void CZimbler::AimAtServer() {
    const WebAddress address = ServerAddress(m_state.settings.submitHost);
    m_state.submitHost = address.host;
    m_state.submitPath = address.path;
    m_state.submitSecure = address.secure;
    m_state.submitPort = address.port;
}

bool CZimbler::DropOvertakenHandshake(const RequestParams& params) {
    // A handshake goes to the current submit address, which only its own answer or the Server
    // box changes while it is in flight.
    CLockGuard hold(m_protocolLock);
    if (m_state.submitHost == params.host && m_state.submitSecure == params.secure &&
        m_state.submitPort == params.port) {
        return false;
    }
    m_state.handshakeInProgress = 0;
    return true;
}

void CZimbler::ResetHandshake() {
    CLockGuard hold(m_protocolLock);
    m_state.handshakeComplete = 0;
    m_state.lastHandshakeAttempt = kLongAgoDate;
    m_state.handshakeWaitMinutes = 1;
}

void CZimbler::SetUpgradeUrl(const std::string& url) {
    CLockGuard hold(m_protocolLock);
    m_state.upgradeUrl = url;
}

void CZimbler::NoteResponse(const std::string& firstLine) {
    CLockGuard hold(m_protocolLock);
    m_state.lastResponse = firstLine;
}

void CZimbler::NoteServerContact() {
    CLockGuard hold(m_protocolLock);
    m_state.lastServerContact = Dates::Now();
    m_state.disconnectReason.clear();
    m_state.certificateWarning.clear();
}

void CZimbler::NoteCertificateError(const std::string& host, uint32_t code) {
    const char* reason = CertificateErrorReason(code);
    if (!reason) {
        return;
    }
    CLockGuard hold(m_protocolLock);
    m_state.certificateWarning =
        "\r\nWarning\tThe certificate of " + host + " was refused: " + reason;
}

void CZimbler::NoteServerMoved(const std::string& location) {
    CLockGuard hold(m_protocolLock);
    m_state.disconnectReason = "Server says it has moved to " + location;
}

void CZimbler::CheckServerStatus(int status) {
    if (status == 401 || status == 503) {
        CLockGuard hold(m_protocolLock);
        m_state.disconnectReason = "Server is currently unavailable";
    }
}

bool CZimbler::BeginCacheSend(std::vector<CSubmission>& batch, ProtocolState& claimed) {
    CLockGuard protocol(m_protocolLock);
    // The claimed copy carries the settings (the account the batch goes out under), which
    // SetSettings and Enable write under their own lock alone.
    CLockGuard hold(m_settingsLock);
    if (m_state.cacheSendInProgress) {
        return false;
    }
    m_cacheBatch.swap(batch);
    // Set before the thread exists, so the answer (which clears it) always comes after.
    m_state.cacheSendInProgress = 1;
    claimed = m_state;
    return true;
}

void CZimbler::EndCacheSend() {
    CLockGuard hold(m_protocolLock);
    m_state.cacheSendInProgress = 0;
    m_state.lastCacheSend = Dates::Now();
}

void CZimbler::ClearInFlight(RequestType type) {
    CLockGuard hold(m_protocolLock);
    if (type == Handshake) {
        m_state.handshakeInProgress = 0;
    } else {
        m_state.cacheSendInProgress = 0;
    }
}

void CZimbler::AddressRequest(RequestParams& params) {
    CLockGuard hold(m_protocolLock);
    params.host = m_state.submitHost;
    params.path = m_state.submitPath;
    params.secure = m_state.submitSecure;
    params.port = m_state.submitPort;
    params.requestId = m_state.nextRequestId++;
}
