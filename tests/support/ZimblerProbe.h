// The tests' one probe into the engine: it sets up protocol states and settings that no door
// leads to in a unit test (a completed handshake, a wait already running, a switch set by hand).
// Tests read the engine through its doors (Snapshot, GetSettings, the status texts).
#pragma once

#include "engine/Zimbler.h"

class CZimblerProbe {
  public:
    // Only while no other thread uses the engine: nothing is locked.
    static ProtocolState& State(CZimbler& engine) { return engine.m_state; }
    // Under the engine's locks (as settings are written), while its threads may read the state.
    template <typename Edit>
    static void EditLocked(CZimbler& engine, Edit edit) {
        CLockGuard protocol(engine.m_protocolLock);
        CLockGuard track(engine.m_lock);
        edit(engine.m_state);
    }
    // The records of a batch in flight, as the engine keeps them until the answer comes.
    static void SetCacheBatch(CZimbler& engine, std::vector<CSubmission> batch) {
        CLockGuard hold(engine.m_protocolLock);
        engine.m_cacheBatch = std::move(batch);
    }
};

inline ProtocolState& ProbeState(CZimbler& engine) {
    return CZimblerProbe::State(engine);
}

// Changes the engine's settings through its doors, as the configuration dialog does.
template <typename Edit>
void EditSettings(CZimbler& engine, Edit edit) {
    ZimblerSettings settings = engine.GetSettings();
    edit(settings);
    engine.SetSettings(settings);
}
