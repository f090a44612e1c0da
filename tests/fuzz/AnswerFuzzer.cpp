// The service's answer, as a request thread hands it over: parsed into lines and acted on for a
// handshake, a single play or a batch from the cache. The first byte picks the request and its
// HTTP status, the rest is the body.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>

#include "diagnostics/Debug.h"
#include "fuzz/MemoryFileSystem.h"
#include "support/ProtocolEngine.h"
#include "support/ZimblerProbe.h"

namespace {

CSubmission Play(const char* title) {
    CSubmission record;
    record.Set("Artist", title, "Album", "215", "c:\\music\\song.mp3", "");
    record.SetPlayedNow();
    return record;
}

void Require(bool condition) {
    if (!condition) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static CMemoryFileSystem files;
    static CInstalledFileSystem installed(files);
    if (size < 1) {
        return 0;
    }
    static const RequestType kTypes[] = {Handshake, Submission, CacheSubmission};
    static const int kStatuses[] = {200, 200, 200, 200, 401, 404, 500, 503};
    const RequestType type = kTypes[data[0] % 3];
    const int status = kStatuses[(data[0] >> 2) % 8];
    const std::string response(reinterpret_cast<const char*>(data) + 1, size - 1);

    Debug().Close();  // its file is about to go
    files.files.clear();
    Debug().Open("C:\\fuzz\\Harkvale.log.txt");
    Debug().m_threshold = 1;

    CProtocolFixture fixture;
    fixture.questions.answer = kIdYes;
    CProtocolEngine engine(fixture.Platform());
    CZimblerProbe::Cache(engine).Load("C:\\fuzz", "");
    for (const char* title : {"One", "Two", "Three"}) {
        CZimblerProbe::Cache(engine).AddSubmission(Play(title));
    }
    engine.Handshaken();
    CZimblerProbe::EditLocked(engine, [&](ProtocolState& state) {
        state.handshakeInProgress = type == Handshake;
        state.cacheSendInProgress = type == CacheSubmission;
    });
    CZimblerProbe::SetCacheBatch(
        engine, {CZimblerProbe::Cache(engine).GetAt(0), CZimblerProbe::Cache(engine).GetAt(1)});

    CZimblerProbe::ThreadCallback(engine, type, response,
                                  type == Submission ? Play("New") : CSubmission(), 7, status);

    // Whatever the answer, no request stays in flight and no play is lost or doubled: a play
    // leaves the cache, or stays out of it, only on an answer that can be an acceptance (status
    // 200 and an "OK" in it); a batch leaves whole.
    const ProtocolState state = engine.Snapshot();
    Require(!state.handshakeInProgress && !state.cacheSendInProgress);
    const bool mayAccept = status == 200 && response.find("OK") != std::string::npos;
    std::map<std::string, int> cached;
    for (int i = 0; i < CZimblerProbe::Cache(engine).GetCount(); ++i) {
        ++cached[CZimblerProbe::Cache(engine).GetAt(i).GetTitle()];
    }
    const bool batchSent = type == CacheSubmission && mayAccept && cached["One"] == 0;
    Require(cached["One"] == (batchSent ? 0 : 1) && cached["Two"] == cached["One"]);
    Require(cached["Three"] == 1);
    Require(type == Submission ? cached["New"] == 1 || (cached["New"] == 0 && mayAccept)
                               : cached["New"] == 0);
    Require(CZimblerProbe::Cache(engine).GetCount() ==
            cached["One"] + cached["Two"] + 1 + cached["New"]);
    Require(state.submitHost.find_first_of("\r\n") == std::string::npos &&
            state.submitPath.find_first_of("\r\n") == std::string::npos);
    return 0;
}
